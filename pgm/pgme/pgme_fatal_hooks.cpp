// The engine library's load hook for fatal events. Signal dispositions and the terminate handler
// are process-wide here, so one installation at load serves every thread of the process.
#include "h/pgm_fatal_hooks.h"

namespace {
const bool s_fatal_hooks_installed = (pgm_install_fatal_hooks_if_enabled(), true);
}
