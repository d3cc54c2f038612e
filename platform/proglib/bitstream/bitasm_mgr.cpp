#include "platform/proglib/bitstream/bitasm_mgr.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/bitstream/bitasm_key_file.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"

std::string BITASM_MGR::analyze_keychain(const std::string& path, BITASM_SIGNATURE_CHAIN_INFO& chain)
{
    std::vector<unsigned char> bytes;
    std::string reason;
    if (!fio_read_file(path, &bytes, &reason))
        return "The file cannot be read: " + reason;
    BITASM_KEYCHAIN_LAYOUT layout;
    return bitasm_parse_key_file(BITASM_BYTE_READER(bytes.data(), bytes.size()), chain, layout);
}

std::string BITASM_MGR::analyze_ccert_signature(const unsigned char* bytes, uint32_t count,
                                                std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    PGMIO_COMPACT_CERT_LAYOUT layout;
    std::string error = PGMIO_COMPACT_CERT_READER::locate(bytes, count, layout);
    if (!error.empty())
        return error;
    const BITASM_BYTE_READER certificate(bytes, count);
    return bitasm_parse_signature_blocks(
        certificate.sub(layout.signatures_offset, count - layout.signatures_offset), layout.signatures_offset, chains);
}
