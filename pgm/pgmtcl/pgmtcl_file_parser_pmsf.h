// Report on a partial-mask SRAM object file: the analyser's SOF reader gives its header record and
// its secondary option record, from which come the "Error", "General" and "Security" groups.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser.h"

class PGMTCL_FILE_PARSER_PMSF : public PGMTCL_FILE_PARSER
{
public:
    PGMTCL_FILE_PARSER_PMSF(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_PMSF() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;

private:
    bool add_security(std::vector<PGMTCL_FILE_INFO_GROUP>& groups, const BITASM_SOF_DEVICE_INFO* header,
                      const PB::OPTIONS* secondary) const;
};
