#pragma once
// The host control panel from one demo state: the host page (window layout) and the
// menu-bar panel.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

QWidget* makeHostPageShot(std::optional<AgentLang> lang);
QWidget* makeMenuBarShot(std::optional<AgentLang> lang);
class AgentState;
struct PanelServices;

// The main window at its default size, on home ("home"), the account pane ("account",
// signed out) or the about pane ("about").
QWidget* makeMainWindowShot(std::optional<AgentLang> lang, const char* destination);
// The same over another state and its panel services.
QWidget* makeMainWindowShot(AgentState& state, const PanelServices& panel, std::optional<AgentLang> lang,
                            const char* destination);
