#pragma once
// The viewer window on a demo desktop, live and after the host has ended the session.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

QWidget* makeViewerShot(std::optional<AgentLang> lang, bool ended);
