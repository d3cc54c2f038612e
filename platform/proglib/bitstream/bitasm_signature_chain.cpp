/*
 * Decodes signature blocks and the keychains inside them into chain records made of text.
 * bitasm_parse_signature_blocks walks the blocks back to back and gives what follows each block
 * header to bitasm_parse_keychain, which reads the keys in order through parse_entry. The
 * keychain's length and the last key's coordinate size come back in the layout, and with them the
 * block parser checks that the signature fills the rest of the block. Only the structure is
 * examined: no hash is computed and no signature verified.
 */
#include "platform/proglib/bitstream/bitasm_signature_chain.h"

#include <fmt/format.h>

namespace {

struct CURVE_ROW
{
    uint32_t code;
    const char* name;
    uint32_t coordinate_size;
};

// A curve with wider coordinates would also need a larger BITASM_COORDINATE_MOST, since
// BITASM_KEYCHAIN_MOST is worked out from it.
constexpr CURVE_ROW CURVES[] = {
    {1, "secp256r1", 32},
    {2, "secp384r1", BITASM_COORDINATE_MOST},
};

// The pointer leads into the constant table and stays valid; it is null for an unknown code.
const CURVE_ROW* find_curve(uint32_t code)
{
    for (const CURVE_ROW& row : CURVES)
        if (row.code == code)
            return &row;
    return nullptr;
}

std::string cancel_id_text(uint32_t id)
{
    // Zero is an ordinary ID and gives "0"; only 0xFFFFFFFF gives the empty text.
    return id == BITASM_NO_CANCEL_ID ? std::string() : fmt::format("{}", id);
}

// Reads one key entry at offset; advances offset past it and returns its curve.
std::string parse_entry(const BITASM_BYTE_READER& block, uint32_t index, std::size_t& offset,
                        BITASM_SIGNATURE_ENTRY_INFO& entry, uint32_t& permission, uint32_t& cancel_id,
                        const CURVE_ROW*& curve)
{
    uint32_t length = 0, curve_code = 0;
    if (!block.read_u32(offset, length) || !block.read_u32(offset + 4, curve_code) ||
        !block.read_u32(offset + 8, permission) || !block.read_u32(offset + 12, cancel_id))
        return fmt::format("Key entry {} is cut short", index);
    curve = find_curve(curve_code);
    if (!curve)
        return fmt::format("Key entry {} names the unknown curve {}", index, curve_code);
    // The curve settles the length: 16 + 2 * 32 = 80 for secp256r1, 16 + 2 * 48 = 112 for
    // secp384r1. Checking it here lets the coordinates be read by the curve's size and offset move
    // on by the stated length.
    if (length != BITASM_KEY_ENTRY_HEADER_SIZE + 2 * curve->coordinate_size)
        return fmt::format("Key entry {} has the length {}, which does not fit its curve", index, length);
    // So far only the 16 header bytes are known to be there; the raw pointer reads below need the
    // whole entry inside the block.
    if (!block.contains(offset, length))
        return fmt::format("Key entry {} extends past the end of its keychain", index);

    const unsigned char* x = block.data() + offset + BITASM_KEY_ENTRY_HEADER_SIZE;
    entry.curve = curve->name;
    entry.x = bitasm_hex_text(x, curve->coordinate_size);
    entry.y = bitasm_hex_text(x + curve->coordinate_size, curve->coordinate_size);
    // The root key's texts stay empty, but its permission still goes back to the caller as a
    // number and counts in the chain's mask.
    if (index > 0) {
        entry.permission = fmt::format("0x{:08X}", permission);
        entry.cancellation = cancel_id_text(cancel_id);
    }
    offset += length;
    return {};
}

} // namespace

std::string bitasm_hex_text(const unsigned char* bytes, std::size_t count)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high half comes first, so the byte 0x3C becomes "3C".
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

std::string bitasm_parse_keychain(const BITASM_BYTE_READER& bytes, BITASM_SIGNATURE_CHAIN_INFO& chain,
                                  BITASM_KEYCHAIN_LAYOUT& layout)
{
    uint32_t magic = 0, length = 0, count = 0, hash_length = 0;
    if (!bytes.read_u32(0, magic) || !bytes.read_u32(4, length) || !bytes.read_u32(8, count) ||
        !bytes.read_u32(12, hash_length))
        return "The keychain header is cut short";
    if (magic != BITASM_KEYCHAIN_MAGIC)
        return "The keychain does not start with its tag";
    if (!bytes.contains(0, length))
        return fmt::format("The keychain length {} exceeds the {} bytes available", length, bytes.size());
    if (count < 1 || count > BITASM_MAX_KEY_ENTRIES)
        return fmt::format("The keychain holds {} keys, not 1 to {}", count, BITASM_MAX_KEY_ENTRIES);
    if (hash_length != 32 && hash_length != BITASM_ROOT_HASH_MOST)
        return fmt::format("The root key hash length {} is neither 32 nor {}", hash_length, BITASM_ROOT_HASH_MOST);

    // From here on reads are held to the keychain's own length, so a key entry cannot run into the
    // signature behind it. A length below 16 passes the check above and is caught by the next one.
    const BITASM_BYTE_READER block = bytes.sub(0, length);
    if (!block.contains(BITASM_KEYCHAIN_HEADER_SIZE, hash_length))
        return "The root key hash extends past the end of the keychain";

    // Starting from a copy keeps fields this function does not set, such as block_offset; the
    // caller's chain is replaced only once everything has been read.
    BITASM_SIGNATURE_CHAIN_INFO parsed = chain;
    parsed.entries.clear();
    parsed.fuse = bitasm_hex_text(block.data() + BITASM_KEYCHAIN_HEADER_SIZE, hash_length);
    // All ones leaves the first mask unchanged when ANDed. Masks 0xFFFFFFFF, 0x0000000F and
    // 0x00000003 give 0x00000003.
    uint32_t chain_permission = 0xFFFFFFFF, last_cancel_id = BITASM_NO_CANCEL_ID, coordinate_size = 0;
    std::size_t offset = BITASM_KEYCHAIN_HEADER_SIZE + hash_length;
    for (uint32_t i = 0; i < count; ++i) {
        BITASM_SIGNATURE_ENTRY_INFO entry;
        uint32_t permission = 0;
        const CURVE_ROW* curve = nullptr;
        std::string error = parse_entry(block, i, offset, entry, permission, last_cancel_id, curve);
        if (!error.empty())
            return error;
        chain_permission &= permission;
        // Overwritten for each key, as is last_cancel_id, so after the loop both belong to the
        // last key.
        coordinate_size = curve->coordinate_size;
        parsed.entries.push_back(std::move(entry));
    }
    // Each entry was found to lie in the block, so offset cannot have passed length and the
    // subtraction does not wrap.
    if (offset != length)
        return fmt::format("The keychain has {} bytes after its last key", length - offset);

    parsed.keychain_permission = fmt::format("0x{:08X}", chain_permission);
    // A chain of one key holds just the root, whose cancellation ID is not reported.
    parsed.keychain_cancel_id = count > 1 ? cancel_id_text(last_cancel_id) : std::string();
    chain = std::move(parsed);
    layout = {length, BITASM_KEYCHAIN_HEADER_SIZE, hash_length, coordinate_size};
    return {};
}

std::string bitasm_parse_signature_blocks(const BITASM_BYTE_READER& bytes, uint32_t base_offset,
                                          std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> parsed;
    std::size_t offset = 0;
    // Empty input skips the loop and succeeds with no chains.
    while (offset < bytes.size()) {
        const std::size_t number = parsed.size();
        uint32_t magic = 0, length = 0, cancel_id = 0;
        // The fourth header word has to be present, but its value is not looked at.
        if (!bytes.read_u32(offset, magic) || !bytes.read_u32(offset + 4, length) ||
            !bytes.read_u32(offset + 8, cancel_id) || !bytes.contains(offset + 12, 4))
            return fmt::format("Signature block {} is cut short", number);
        if (magic != BITASM_SIGNATURE_MAGIC)
            return fmt::format("Signature block {} does not start with its tag", number);
        // The lower bound of 16 keeps the subtraction below from wrapping and makes each block
        // move offset forward.
        if (length < BITASM_SIGNATURE_HEADER_SIZE || !bytes.contains(offset, length))
            return fmt::format("Signature block {} has the length {}, past the end of the data", number, length);

        const BITASM_BYTE_READER block = bytes.sub(offset, length);
        BITASM_SIGNATURE_CHAIN_INFO chain;
        BITASM_KEYCHAIN_LAYOUT layout;
        // This range still includes the signature; the keychain parser takes only the length its
        // own header states.
        const BITASM_BYTE_READER keychain =
            block.sub(BITASM_SIGNATURE_HEADER_SIZE, length - BITASM_SIGNATURE_HEADER_SIZE);
        std::string error = bitasm_parse_keychain(keychain, chain, layout);
        if (!error.empty())
            return fmt::format("Signature block {}: {}", number, error);

        // The signature (R and S) is as wide as the curve of the key that made it.
        const std::size_t signature_size = 2 * std::size_t(layout.signing_coordinate_size);
        // Two secp384r1 keys and a 48-byte hash make a keychain of 16 + 48 + 2 * 112 = 288 bytes;
        // with the 16-byte header and a 96-byte signature the block must be exactly 400 long.
        if (std::size_t(BITASM_SIGNATURE_HEADER_SIZE) + layout.length + signature_size != length)
            return fmt::format("Signature block {} has the length {}, which does not fit its keychain and signature",
                               number, length);

        // With a base of 96 and a first block of 400 bytes, the second chain is recorded at 496.
        chain.block_offset = base_offset + uint32_t(offset);
        chain.block_length = length;
        chain.signature_cancel_id = cancel_id_text(cancel_id);
        parsed.push_back(std::move(chain));
        offset += length;
    }
    // Reached only when all blocks were read, so an error in a later block does not leave earlier
    // chains in the caller's list.
    chains.insert(chains.end(), parsed.begin(), parsed.end());
    return {};
}
