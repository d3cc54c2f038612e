// The bitstream analyser: what programming files, key files and certificates say about how they are
// signed. Its formats are described in bitasm_signature_chain.h, bitasm_key_file.h and
// pgmio_compact_cert_reader.h.
#pragma once

#include "platform/proglib/bitstream/bitasm_records.h"

#include <cstdint>
#include <string>
#include <vector>

class BITASM_MGR
{
public:
    // Reads the key file at path into chain. Returns an empty text, or what is wrong with the file;
    // on failure the chain is left as it was.
    static std::string analyze_keychain(const std::string& path, BITASM_SIGNATURE_CHAIN_INFO& chain);

    // Appends the signature chains of a compact certificate, one per signature block. Returns an
    // empty text, or what is wrong; on failure nothing is appended.
    static std::string analyze_ccert_signature(const unsigned char* bytes, uint32_t count,
                                               std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);
};
