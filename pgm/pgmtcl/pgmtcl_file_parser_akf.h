// Report on a key file: the keychain it holds, as signature-chain lines.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser.h"

class PGMTCL_FILE_PARSER_AKF : public PGMTCL_FILE_PARSER
{
public:
    PGMTCL_FILE_PARSER_AKF(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_AKF() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;
};
