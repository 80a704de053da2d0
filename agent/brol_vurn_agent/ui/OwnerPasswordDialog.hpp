#pragma once
// The in-app password question of the owner check (what the application gives
// SystemOwnerCheck as Options::askPassword): a window-modal dialog with the title, the
// reason and a masked field. It stays open while a password is checked and after one
// that was not taken, saying why (a wrong password, an expired one, an account that may
// not be used, a failing authentication service); it answers once: the outcome of an
// accepted password, or `cancelled` when the owner closes it.
#include <QString>
#include <functional>

#include "platform/owner/SystemOwnerCheck.hpp"

void askOwnerPassword(const QString& reason, SystemOwnerCheck::PasswordCheck check,
                      std::function<void(OwnerCheck::Outcome)> answer);
