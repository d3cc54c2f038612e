#include "pgm/pgmtcl/pgmtcl_commands.h"

#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "pgm/pgmtcl/pgmtcl_tcl_args_auto.h"

namespace {

using PROCESS_ARGUMENTS = int (*)(XTCL_ARGS*, bool&, int, const char*[]);

// Parses the call; a help request or a parse error ends the command with the binding's status.
// The commands work on the interpreter's device session; without one a well-formed call is
// refused rather than answered with a made-up result.
int run_command(PROCESS_ARGUMENTS process, Tcl_Interp* interp, int argc, const char* argv[])
{
    XTCL_ARGS args(interp);
    bool help = false;
    const int status = process(&args, help, argc, argv);
    if (status != TCL_OK || help) {
        return status;
    }
    if (!PGMTCL_MGR::get_manager().get_device(interp)) {
        return xtcl_error_msg_impl(interp, "%s: the device session is not available yet.", argv[0]);
    }
    return TCL_OK;
}

}  // namespace

int pgmtcl_start_pct_handler(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    return run_command(&pgmtcl_process_start_pct_arguments, interp, argc, argv);
}

int pgmtcl_end_pct_handler(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    return run_command(&pgmtcl_process_end_pct_arguments, interp, argc, argv);
}

int pgmtcl_send_command_handler(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    return run_command(&pgmtcl_process_send_command_arguments, interp, argc, argv);
}
