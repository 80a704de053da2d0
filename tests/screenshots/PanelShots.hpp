#pragma once
// The host control panel from one demo state: the host page (window layout) and the
// menu-bar panel.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

QWidget* makeHostPageShot(std::optional<AgentLang> lang);
QWidget* makeMenuBarShot(std::optional<AgentLang> lang);
