// Report on a compact certificate: its own fields, then how it is signed.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser.h"

class PGMTCL_FILE_PARSER_CCERT : public PGMTCL_FILE_PARSER
{
public:
    PGMTCL_FILE_PARSER_CCERT(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_CCERT() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;
};
