#pragma once
// OpenSSH keeps known_hosts under the passwd home, whatever HOME says: this puts `folder`
// over that home for this process and its children only (a mount namespace of their
// own). False where no private mount namespace can be made.
#include <QString>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

inline bool mountPrivateSshHome(const QString& folder) {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return false;
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(folder.toLocal8Bit().constData(), pw->pw_dir, nullptr, MS_BIND, nullptr) == 0;
}
