#pragma once
// The host control panel from one demo state: the host page (window layout) and the
// menu-bar panel.
#include <QWidget>
#include <optional>

#include "panel/PanelPages.hpp"
#include "ui/Localization.hpp"

QWidget* makeHostPageShot(std::optional<AgentLang> lang);
// The host page with the microphone switched on where the running sound server did not
// take its source.
QWidget* makeMicSourceShot(std::optional<AgentLang> lang);
// The host page on one of its sub-pages.
QWidget* makeHostSubPageShot(std::optional<AgentLang> lang, PanelPage page);
QWidget* makeMenuBarShot(std::optional<AgentLang> lang);
// The host page and the menu-bar panel of a service that is on but does not serve: the
// listen port is taken, and lock-screen mode could not be switched on.
QWidget* makeFailedHostPageShot(std::optional<AgentLang> lang);
QWidget* makeFailedMenuBarShot(std::optional<AgentLang> lang);
// The host page of a signed-in host whose relay connections are all refused: no relay
// code, but why.
QWidget* makeRelayDownHostPageShot(std::optional<AgentLang> lang);
// The menu-bar panel's custom key editor (the owner allowed).
QWidget* makeKeyEditorShot(std::optional<AgentLang> lang);
// The owner's password question after a wrong password.
QWidget* makeOwnerPasswordShot(std::optional<AgentLang> lang);
class AgentState;
struct PanelServices;

// The main window at its default size, on home ("home"), the account pane ("account",
// signed out) or the about pane ("about").
QWidget* makeMainWindowShot(std::optional<AgentLang> lang, const char* destination);
// The same over another state and its panel services.
QWidget* makeMainWindowShot(AgentState& state, const PanelServices& panel, std::optional<AgentLang> lang,
                            const char* destination);
