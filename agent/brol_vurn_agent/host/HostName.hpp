#pragma once
// This machine's display name: hostnamed's PrettyHostname (system bus, 2 s at most), else
// the kernel's host name. Blocks: call it off the main thread.
#include <QString>

QString machineDisplayName();
