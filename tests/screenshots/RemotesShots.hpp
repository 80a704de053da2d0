#pragma once
// The remote desktops view from demo states: the account's desktops listed, an account
// with no other desktop, and signed out.
#include <QWidget>
#include <optional>

#include "ui/Localization.hpp"

enum class RemotesShot { list, empty, signedOut };

// Shown and settled (its listing done).
QWidget* makeRemotesShot(RemotesShot shot, std::optional<AgentLang> lang);
