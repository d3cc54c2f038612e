/*
 * Serializes keychains, and the signature blocks, key files and certificates built around them,
 * into little-endian bytes that can be written to a file. report_keychain_bytes is the shared
 * core: signature blocks and key files embed its output behind their own headers, and a
 * certificate takes finished signature blocks after its payload. Each size word counts its whole
 * structure, header included, so inner parts are built before the headers around them. Keys and
 * signatures are plain filler; nothing is computed cryptographically.
 */
#include "support/report_signature_builder.h"

#include <fstream>
#include <stdexcept>

namespace {

// Appends the low byte first: 0x01020304 becomes 04 03 02 01.
void append_u32(REPORT_BYTES& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<unsigned char>(value >> shift));
}

void append(REPORT_BYTES& bytes, const REPORT_BYTES& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

} // namespace

uint32_t report_coordinate_size(uint32_t curve) { return curve == 1 ? 32 : 48; }

// Overwrites in place and does not grow the vector: at() throws std::out_of_range when the word
// runs past the end.
void report_put_u32(REPORT_BYTES& bytes, std::size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
}

REPORT_KEYCHAIN report_sample_keychain()
{
    REPORT_KEYCHAIN keychain;
    for (unsigned char i = 0; i < 48; ++i)
        keychain.root_hash.push_back(i);
    keychain.entries.push_back({2, 0xFFFFFFFF, 0xFFFFFFFF, 0xA1});
    // As the last entry, this key decides the signature length in report_signature_block_bytes.
    keychain.entries.push_back({2, 0x6, 7, 0xB1});
    return keychain;
}

REPORT_BYTES report_keychain_bytes(const REPORT_KEYCHAIN& keychain)
{
    REPORT_BYTES entries;
    for (const REPORT_KEY_ENTRY& entry : keychain.entries) {
        const uint32_t size = report_coordinate_size(entry.curve);
        // Four header words and two coordinates: 16 + 2 * 48 = 112 bytes, or 80 for curve 1.
        append_u32(entries, 16 + 2 * size);
        append_u32(entries, entry.curve);
        append_u32(entries, entry.permission);
        append_u32(entries, entry.cancel_id);
        entries.insert(entries.end(), size, entry.x_fill);
        entries.insert(entries.end(), size, static_cast<unsigned char>(entry.x_fill + 1));
    }
    REPORT_BYTES bytes;
    append_u32(bytes, 0x4E48434B);
    // The sample keychain takes 16 + 48 + 2 * 112 = 288 bytes.
    append_u32(bytes, uint32_t(16 + keychain.root_hash.size() + entries.size()));
    append_u32(bytes, uint32_t(keychain.entries.size()));
    append_u32(bytes, uint32_t(keychain.root_hash.size()));
    append(bytes, keychain.root_hash);
    append(bytes, entries);
    return bytes;
}

REPORT_BYTES report_signature_block_bytes(const REPORT_KEYCHAIN& keychain, uint32_t signature_cancel_id)
{
    const REPORT_BYTES chain = report_keychain_bytes(keychain);
    // The signature holds two numbers of the last key's coordinate size, 96 bytes on secp384r1.
    // The keychain must have at least one entry, since back() on an empty vector is undefined.
    const uint32_t signature_size = 2 * report_coordinate_size(keychain.entries.back().curve);
    REPORT_BYTES bytes;
    append_u32(bytes, 0x42474953);
    // For the sample keychain this is 16 + 288 + 96 = 400.
    append_u32(bytes, uint32_t(16 + chain.size() + signature_size));
    append_u32(bytes, signature_cancel_id);
    append_u32(bytes, 0);
    append(bytes, chain);
    bytes.insert(bytes.end(), signature_size, 0x5A);
    return bytes;
}

REPORT_BYTES report_key_file_bytes(const REPORT_KEYCHAIN& keychain)
{
    const REPORT_BYTES chain = report_keychain_bytes(keychain);
    REPORT_BYTES bytes;
    append_u32(bytes, 0x31464B41);
    append_u32(bytes, uint32_t(8 + chain.size()));
    append(bytes, chain);
    return bytes;
}

REPORT_BYTES report_ccert_bytes(uint32_t type, uint32_t subtype, const REPORT_BYTES& payload,
                                const std::vector<REPORT_BYTES>& signature_blocks)
{
    REPORT_BYTES signatures;
    for (const REPORT_BYTES& block : signature_blocks)
        append(signatures, block);
    REPORT_BYTES bytes;
    append_u32(bytes, 0x54524343);
    // The 20 bytes are the five header words. The signature blocks get no count or size here; they
    // start where the payload size says the payload ends.
    append_u32(bytes, uint32_t(20 + payload.size() + signatures.size()));
    append_u32(bytes, type);
    append_u32(bytes, subtype);
    append_u32(bytes, uint32_t(payload.size()));
    append(bytes, payload);
    append(bytes, signatures);
    return bytes;
}

void report_write_file(const std::string& path, const REPORT_BYTES& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both, and a
    // fixture error stops the test through the exception.
    if (!out)
        throw std::runtime_error("cannot write fixture " + path);
}
