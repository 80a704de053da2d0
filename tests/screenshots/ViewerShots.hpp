#pragma once
// The viewer window on a demo desktop: live, after the host has ended the session, asking
// for the desktop's connection key, and after every route has failed.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

enum class ViewerShot { live, ended, keyPrompt, failed };
QWidget* makeViewerShot(std::optional<AgentLang> lang, ViewerShot what);
