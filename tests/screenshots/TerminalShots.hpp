#pragma once
// Screenshots of the terminal client: the new connection sheet over demo hosts and
// scripts.
#include <optional>

#include "ui/Localization.hpp"

class QWidget;

// The sheet in `lang` (none: the Chinese source texts), a script chosen.
QWidget* makeNewConnectionShot(std::optional<AgentLang> lang);
// The sheets over it: the host editor, the script editor and the forwarding rules.
QWidget* makeHostEditorShot(std::optional<AgentLang> lang);
QWidget* makeScriptEditorShot(std::optional<AgentLang> lang);
QWidget* makeTunnelsShot(std::optional<AgentLang> lang);
