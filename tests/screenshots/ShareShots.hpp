#pragma once
// The share-link sheet (list, creation form, created link) and the booking sheet, from
// a demo account on a fake cloud of this process.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

QWidget* makeShareListShot(std::optional<AgentLang> lang);
QWidget* makeShareFormShot(std::optional<AgentLang> lang);
QWidget* makeShareCreatedShot(std::optional<AgentLang> lang);
QWidget* makeBookingShot(std::optional<AgentLang> lang);
