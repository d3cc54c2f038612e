// Writers of keychains, signature blocks, key files and compact certificates for the report and
// analyser tests, in the formats of platform/proglib/bitstream/. They depend on nothing but the
// standard library, so a small sanitized test can compile them directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using REPORT_BYTES = std::vector<unsigned char>;

struct REPORT_KEY_ENTRY
{
    uint32_t curve = 2; // 1 secp256r1, 2 secp384r1
    uint32_t permission = 0xFFFFFFFF;
    uint32_t cancel_id = 0xFFFFFFFF; // none
    unsigned char x_fill = 0xA1;     // every byte of X; every byte of Y is x_fill + 1
};

struct REPORT_KEYCHAIN
{
    REPORT_BYTES root_hash; // 32 or 48 bytes
    std::vector<REPORT_KEY_ENTRY> entries;
};

// A root key and one signing key on secp384r1: the signing key permits 0x6 and has the cancellation
// ID 7; the root hash counts 0x00, 0x01, ... 0x2F.
REPORT_KEYCHAIN report_sample_keychain();

REPORT_BYTES report_keychain_bytes(const REPORT_KEYCHAIN& keychain);
REPORT_BYTES report_signature_block_bytes(const REPORT_KEYCHAIN& keychain, uint32_t signature_cancel_id);
REPORT_BYTES report_key_file_bytes(const REPORT_KEYCHAIN& keychain);
REPORT_BYTES report_ccert_bytes(uint32_t type, uint32_t subtype, const REPORT_BYTES& payload,
                                const std::vector<REPORT_BYTES>& signature_blocks);

// Coordinate size in bytes of a curve code (48 for anything but 1).
uint32_t report_coordinate_size(uint32_t curve);
// Overwrites the little-endian word at offset.
void report_put_u32(REPORT_BYTES& bytes, std::size_t offset, uint32_t value);
void report_write_file(const std::string& path, const REPORT_BYTES& bytes);
