// The reports that read option records (SOF, PMSF) need protobuf, so they live in libpgmtcloptions,
// which exports an entry for each. How the report factory reaches them is chosen when a program is
// linked: the shared report library loads that library beside itself with the first such report, so
// that the other reports start without protobuf (pgmtcl_option_reports_loaded.cpp); pgmrun carries
// the reports in itself and calls their entries (pgmtcl_option_reports_linked.cpp).
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser.h"

// The factory's creators, owned by the caller; null when the report cannot be had.
PGMTCL_FILE_PARSER* pgmtcl_new_sof_report(const FIO_PATH& path, Tcl_Interp* tcl_interp);
PGMTCL_FILE_PARSER* pgmtcl_new_pmsf_report(const FIO_PATH& path, Tcl_Interp* tcl_interp);

// The option reports' entries (pgmtcl_file_parser_options.cpp).
extern "C" {
PGMTCL_FILE_PARSER* pgmtcl_new_sof_file_parser(const FIO_PATH& path, Tcl_Interp* tcl_interp);
PGMTCL_FILE_PARSER* pgmtcl_new_pmsf_file_parser(const FIO_PATH& path, Tcl_Interp* tcl_interp);
}
