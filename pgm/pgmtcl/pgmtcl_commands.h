// Command procedures of the package's Tcl commands.
#pragma once

#include <tcl.h>

int pgmtcl_start_pct_handler(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
int pgmtcl_end_pct_handler(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
int pgmtcl_send_command_handler(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
