#pragma once
// Screenshots of the terminal client: the new connection sheet over demo hosts and
// scripts, the host editor of a key login with a chosen key file, and the question for
// a key's passphrase.
#include <optional>

#include "ui/Localization.hpp"

class QWidget;

// The sheet in `lang` (none: the Chinese source texts), a script chosen.
QWidget* makeNewConnectionShot(std::optional<AgentLang> lang);
// The sheets over it: the host editor, the script editor and the forwarding rules.
QWidget* makeHostEditorShot(std::optional<AgentLang> lang);
QWidget* makeScriptEditorShot(std::optional<AgentLang> lang);
QWidget* makeTunnelsShot(std::optional<AgentLang> lang);
// The host editor of a key login, and the passphrase question.
QWidget* makeKeyHostEditorShot(std::optional<AgentLang> lang);
QWidget* makePassphraseShot(std::optional<AgentLang> lang);
