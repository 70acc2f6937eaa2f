// Linked into every executable (the daemon, tests, benchmarks, fuzz targets) so that the hook
// tables are filled before main() runs: the tables are constant-initialized, so nothing here
// depends on the order of static initialization.
#include "or/app/app_hooks.h"

namespace {
const bool hooks_installed = (app_install_hooks(), true);
}
