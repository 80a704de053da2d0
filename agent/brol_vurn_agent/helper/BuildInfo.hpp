#pragma once
// The executable's build identifier (short commit, "-dirty" when the tree had changes,
// a point, then the build date and time as YYYYMMDD-HHMMSS, UTC) and version, fixed when
// the build was configured. The headless agent writes the identifier into every status
// record; the application compares it with its own.
namespace build_info {
const char* identifier();
const char* version();
}  // namespace build_info
