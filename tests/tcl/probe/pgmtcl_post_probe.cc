// A test-only Tcl extension that posts one of the package's messages, so that a real tclsh can
// show the posting rule: "pgmtcl_probe_post error|info|service TEXT".
#include "pgm/pgmtcl/pgmtcl_messages.h"

#include <tcl.h>

#include <cstring>

namespace {

int probe_post(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    if (argc != 3) {
        Tcl_SetResult(interp, const_cast<char*>("usage: pgmtcl_probe_post error|info|service TEXT"), TCL_STATIC);
        return TCL_ERROR;
    }
    if (std::strcmp(argv[1], "error") == 0) {
        pgmtcl_post_message(new_epgmtcl_file_io_error(argv[2]), interp);
        return TCL_ERROR;
    }
    if (std::strcmp(argv[1], "info") == 0) {
        pgmtcl_post_message(new_ipgmtcl_hardware_frequency_auto_adjusted(argv[2]), interp);
        return TCL_OK;
    }
    pgmtcl_post_message(new_epgmtcl_file_io_error(argv[2]), nullptr);
    return TCL_OK;
}

}  // namespace

extern "C" int Pgmtclprobe_Init(Tcl_Interp* interp)
{
    Tcl_CreateCommand(interp, "pgmtcl_probe_post", &probe_post, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "pgmtcl_probe", "1.0");
}
