/*
 * Checks a compact certificate in stages: existence, header against file size, then the full read,
 * the certificate's fields and last its signature chains. Fields and chains share one item list,
 * which becomes the "General" group. Each stage that fails posts its own message and returns
 * false, and sections is touched only after the last stage, so a refused file leaves no partial
 * report.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"

#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"

PGMTCL_FILE_PARSER_CCERT::PGMTCL_FILE_PARSER_CCERT(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_CCERT::~PGMTCL_FILE_PARSER_CCERT() = default;

bool PGMTCL_FILE_PARSER_CCERT::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    const std::string path = m_file_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        post_file_io_error();
        return false;
    }

    // Judged by its header first: a file whose size is not the length its header gives is refused
    // unread.
    FIO_FILE_READER file;
    unsigned char head[PGMIO_COMPACT_CERT_HEADER_SIZE] = {};
    if (!file.open(path) || file.size() == 0) {
        post_corrupted_file("corrupted", "The file is empty or cannot be opened.");
        return false;
    }
    // A short read leaves the rest of head zero; got tells header_fault how many bytes really came
    // from the file.
    const auto got = static_cast<uint32_t>(file.read_at(0, head, sizeof head));
    if (const std::string fault = PGMIO_COMPACT_CERT_READER::header_fault(head, got, file.size()); !fault.empty()) {
        post_corrupted_file("corrupted", fault);
        return false;
    }
    MEM_BYTES bytes;
    // This reads the file again by its path, so emptiness is tested again here.
    if (!fio_read_file(path, &bytes) || bytes.empty()) {
        post_corrupted_file("corrupted", "The file is empty or cannot be opened.");
        return false;
    }
    const uint32_t count = uint32_t(bytes.size()); // at most 1 GiB: fio_read_file reads no more

    ITEMS items;
    std::string error;
    if (!PGMIO_COMPACT_CERT_READER::read_compact_cert(bytes.data(), count, items, &error)) {
        post_corrupted_file("corrupted", error);
        return false;
    }
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    error = BITASM_MGR::analyze_ccert_signature(bytes.data(), count, chains);
    if (!error.empty()) {
        post_corrupted_file("corrupted", error);
        return false;
    }

    // The signature rows go into the list that already holds the certificate's fields, so they
    // share its group.
    read_signature_chain(std::move(chains), items);
    sections.push_back({"", {{"General", std::move(items)}}});
    return true;
}
