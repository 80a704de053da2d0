#pragma once
// The viewer window on a demo desktop: live, after the host has ended the session, asking
// for the desktop's connection key (and again after a key was not accepted), while the
// host asks its user to allow the session, after every route has failed (with the
// routes' failures shown), and saying that text typed could not be typed on the host's
// desktop. `picture`, when given, is the host's picture instead of the demo desktop.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

#include <QImage>

enum class ViewerShot { live, ended, keyPrompt, keyRefused, approval, failed, failedDetails, textNotTyped };
QWidget* makeViewerShot(std::optional<AgentLang> lang, ViewerShot what, const QImage& picture = {});
