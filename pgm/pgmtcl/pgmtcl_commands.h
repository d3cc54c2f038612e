// Command procedures of the package's Tcl commands.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

int pgmtcl_start_pct_handler(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
int pgmtcl_end_pct_handler(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
int pgmtcl_send_command_handler(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);

// A new list of two-element lists, one per pair.
Tcl_Obj* pgmtcl_pairs_to_tcl_list(Tcl_Interp* interp, const std::vector<std::pair<std::string, std::string>>& pairs);
