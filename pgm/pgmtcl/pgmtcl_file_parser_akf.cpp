/*
 * Describes a key file in one pass: the file must exist, the bitstream library analyses its
 * keychain, and the resulting chain becomes the lines of a single "General" group. Each failure is
 * posted before false is returned, and sections gains an entry only on success.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"

#include "platform/proglib/bitstream/bitasm_mgr.h"

PGMTCL_FILE_PARSER_AKF::PGMTCL_FILE_PARSER_AKF(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_AKF::~PGMTCL_FILE_PARSER_AKF() = default;

bool PGMTCL_FILE_PARSER_AKF::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    const std::string path = m_file_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        post_file_io_error();
        return false;
    }

    BITASM_SIGNATURE_CHAIN_INFO chain;
    const std::string error = BITASM_MGR::analyze_keychain(path, chain);
    if (!error.empty()) {
        post_corrupted_file("corrupted", error);
        return false;
    }

    PGMTCL_FILE_INFO_GROUP group{"General", {}};
    read_signature_chain({chain}, group.items);
    sections.push_back({"", {std::move(group)}});
    return true;
}
