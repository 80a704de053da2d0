#pragma once
// The share-link sheet (list, creation form, created link), the booking sheet and the
// signed-in account pane, from a demo account on a fake cloud of this process.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

QWidget* makeShareListShot(std::optional<AgentLang> lang);
QWidget* makeShareFormShot(std::optional<AgentLang> lang);
QWidget* makeShareCreatedShot(std::optional<AgentLang> lang);
QWidget* makeBookingShot(std::optional<AgentLang> lang);
// The main window's account pane of the signed-in demo account, after a configuration
// sync with its cloud.
QWidget* makeSignedInAccountShot(std::optional<AgentLang> lang);
