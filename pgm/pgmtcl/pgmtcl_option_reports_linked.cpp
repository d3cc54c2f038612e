// The option reports of a program that links their objects in: no library to load.
#include "pgm/pgmtcl/pgmtcl_option_reports.h"

PGMTCL_FILE_PARSER* pgmtcl_new_sof_report(const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    return pgmtcl_new_sof_file_parser(path, tcl_interp);
}

PGMTCL_FILE_PARSER* pgmtcl_new_pmsf_report(const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    return pgmtcl_new_pmsf_file_parser(path, tcl_interp);
}
