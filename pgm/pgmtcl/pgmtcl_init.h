// Entry points of the package: set-up and removal in a Tcl interpreter.
#pragma once

#include <tcl.h>

extern "C" {
// Provides the package ::pellwin::pgmtcl 1.0 with its commands in the interpreter.
int Pgmtcl_Init(Tcl_Interp* interp);
// Removes the package's commands from the interpreter and forgets the package there.
int Pgmtcl_Unload(Tcl_Interp* interp, int flags);
// Set-up and removal in the binding's current interpreter.
int pgmtcl_pgmtcl_register_tcl();
void pgmtcl_pgmtcl_unregister_tcl();
}
