// Records the bitstream analyser fills for its callers. Every text is made by the analyser and is
// printed verbatim by the reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One key of a signature chain. Permission and cancellation are empty for the root key, and the
// cancellation is empty for a key that cannot be cancelled.
struct BITASM_SIGNATURE_ENTRY_INFO
{
    std::string curve;
    std::string x;
    std::string y;
    std::string permission;
    std::string cancellation;
};

// One signature chain: the keychain that signs a file or a section, from the root key down.
struct BITASM_SIGNATURE_CHAIN_INFO
{
    uint32_t block_offset = 0; // where the chain's block starts in the bytes analysed
    uint32_t block_length = 0; // its length in bytes
    std::string fuse;          // root key hash, the value of the owner fuses
    std::string keychain_permission;
    std::string keychain_cancel_id;
    std::string signature_cancel_id;
    std::vector<BITASM_SIGNATURE_ENTRY_INFO> entries;
};
