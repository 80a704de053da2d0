#pragma once
// The viewer window on a demo desktop: live, after the host has ended the session, asking
// for the desktop's connection key (and again after a key was not accepted), while the
// host asks its user to allow the session, and after every route has failed (with the
// routes' failures shown).
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

enum class ViewerShot { live, ended, keyPrompt, keyRefused, approval, failed, failedDetails };
QWidget* makeViewerShot(std::optional<AgentLang> lang, ViewerShot what);
