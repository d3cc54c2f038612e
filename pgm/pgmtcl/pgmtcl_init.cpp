#include "pgm/pgmtcl/pgmtcl_init.h"

#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "pgm/pgmtcl/pgmtcl_tcl_args_auto.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/tclbind/corelib_tclbind.h"

namespace {

const char* const PACKAGE = "::pellwin::pgmtcl";
const char* const VERSION = "1.0";
const char* const INIT_MODULE = "PGMTCL";
const char* const INIT_SOURCE = "pgm/pgmtcl/pgmtcl_init";

// Registers the library with Tcl as the static package "Pgmtcl" unless Tcl's load command is
// loading it; at unload it takes the package out of a graphical shell's interpreter.
class PGMTCL_STATIC_REGISTRATION {
public:
    PGMTCL_STATIC_REGISTRATION()
    {
        if (!xtcl_is_dynamically_loading()) {
            Tcl_StaticPackage(nullptr, "Pgmtcl", &Pgmtcl_Init, nullptr);
        }
    }
    ~PGMTCL_STATIC_REGISTRATION()
    {
        // Without a live interpreter there is nothing left to take the package out of.
        if (gen_get_is_qt() && xtcl_get_interpreter()) {
            pgmtcl_pgmtcl_unregister_tcl();
        }
    }
};

// Load order matters: the module, then the message numbers, then the package; unload reverses it.
const MEM_INITIALIZER s_module(INIT_MODULE);
const MSG_ID_REGISTRAR s_messages(pgmtcl_message_ids, pgmtcl_message_kinds, PGMTCL_MESSAGE_COUNT);
const PGMTCL_STATIC_REGISTRATION s_registration;

}  // namespace

extern "C" int Pgmtcl_Init(Tcl_Interp* interp)
{
    // The package goes into the interpreter that asks for it.
    xtcl_set_interpreter(interp);
    return pgmtcl_pgmtcl_register_tcl();
}

extern "C" int Pgmtcl_Unload(Tcl_Interp* interp, int flags)
{
    xtcl_set_interpreter(interp);
    pgmtcl_pgmtcl_unregister_tcl();
    PGMTCL_MGR::release_interpreter(interp);
    // The library may go away now; nothing of it may stay attached to the interpreter.
    xtcl_set_interpreter(nullptr);
    return TCL_OK;
}

extern "C" int pgmtcl_pgmtcl_register_tcl()
{
    xtcl_begin_package_setup(PACKAGE, VERSION, nullptr, nullptr, false);
    xtcl_register_callbacks(pgmtcl_callbacks);
    const int setup = xtcl_end_package_setup();
    Tcl_Interp* interp = xtcl_get_interpreter();
    if (!interp) {
        MSG_INTERNAL_ERROR::report("A Tcl interpreter must exist before registering ::pellwin::pgmtcl!", INIT_MODULE,
                                   INIT_SOURCE, __LINE__);
    }
    if (setup != TCL_OK) {
        return setup;
    }
    return Tcl_PkgProvideEx(interp, PACKAGE, VERSION, nullptr);
}

extern "C" void pgmtcl_pgmtcl_unregister_tcl()
{
    Tcl_Interp* interp = xtcl_get_interpreter();
    if (!interp) {
        MSG_INTERNAL_ERROR::report("A Tcl interpreter must exist before unregistering ::pellwin::pgmtcl!", INIT_MODULE,
                                   INIT_SOURCE, __LINE__);
    }
    xtcl_begin_package_setup(PACKAGE, VERSION, "chainshell", "pgmtcl_pgmtcl", true);
    xtcl_unregister_package(interp);
    xtcl_end_package_setup();
}
