/*
 * Checks a key file in two stages: the header against the file's size, then the keychain behind
 * it. The second stage repeats the first, so callers need not run the header check beforehand.
 */
#include "platform/proglib/bitstream/bitasm_key_file.h"

#include <fmt/format.h>

std::string bitasm_key_file_header_fault(const unsigned char* head, std::size_t got, uint64_t file_size)
{
    const BITASM_BYTE_READER bytes(head, got);
    if (file_size == 0)
        return "The file is empty";
    uint32_t magic = 0, length = 0;
    if (!bytes.read_u32(0, magic) || !bytes.read_u32(4, length))
        return "The key file header is cut short";
    if (magic != BITASM_KEY_FILE_MAGIC)
        return "The file does not start with the key file tag";
    if (length > BITASM_KEY_FILE_MOST)
        return fmt::format("The header gives {} bytes, more than a key file holds ({}: a keychain of {} keys)", length,
                           BITASM_KEY_FILE_MOST, BITASM_MAX_KEY_ENTRIES);
    if (length != file_size)
        return fmt::format("The header gives {} bytes but the file has {}", length, file_size);
    return {};
}

std::string bitasm_parse_key_file(const BITASM_BYTE_READER& bytes, BITASM_SIGNATURE_CHAIN_INFO& chain,
                                  BITASM_KEYCHAIN_LAYOUT& layout)
{
    if (std::string fault = bitasm_key_file_header_fault(bytes.data(), bytes.size(), bytes.size()); !fault.empty())
        return fault;
    uint32_t length = 0;
    bytes.read_u32(4, length);

    // The header check has shown that length equals the byte count and that both header words are
    // present, so length is at least 8 and the subtraction cannot wrap.
    const BITASM_BYTE_READER keychain = bytes.sub(BITASM_KEY_FILE_HEADER_SIZE, length - BITASM_KEY_FILE_HEADER_SIZE);
    // Parsing works on a copy, which replaces the caller's chain once nothing can fail any more.
    BITASM_SIGNATURE_CHAIN_INFO parsed = chain;
    BITASM_KEYCHAIN_LAYOUT parsed_layout;
    std::string error = bitasm_parse_keychain(keychain, parsed, parsed_layout);
    if (!error.empty())
        return error;
    if (parsed_layout.length != keychain.size())
        return fmt::format("The file has {} bytes after its keychain", keychain.size() - parsed_layout.length);

    // The parser saw the keychain alone; adding 8 makes its positions count from the file's start,
    // so hash offset 100 becomes 108.
    parsed.block_offset = BITASM_KEY_FILE_HEADER_SIZE;
    parsed.block_length = parsed_layout.length;
    parsed_layout.root_hash_offset += BITASM_KEY_FILE_HEADER_SIZE;
    chain = std::move(parsed);
    layout = parsed_layout;
    return {};
}
