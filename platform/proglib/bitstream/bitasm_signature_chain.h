// Keychains and signature blocks: how a key file, a compact certificate or a bitstream section says
// who signed it. All values are little-endian 32-bit words unless noted; every length is checked
// against the bytes at hand before anything is read.
//
// Keychain block
//    0  u32  magic 0x4E48434B ("KCHN")
//    4  u32  block length in bytes, header included
//    8  u32  number of key entries, 1 to 8; entry 0 is the root key
//   12  u32  length H of the root key hash: 32 or 48
//   16  H    root key hash, the value the owner fuses are programmed with
//   16+H     the key entries, back to back, ending exactly at the block's end
//
// Key entry
//    0  u32  entry length: 16 + 2 * coordinate size
//    4  u32  curve: 1 secp256r1 (32-byte coordinates), 2 secp384r1 (48-byte coordinates)
//    8  u32  permission mask; a chain may do what every one of its keys permits
//   12  u32  cancellation ID; 0xFFFFFFFF: the key cannot be cancelled
//   16       X, then Y, one coordinate size each, most significant byte first
//
// Signature block (one signed chain)
//    0  u32  magic 0x42474953 ("SIGB")
//    4  u32  block length in bytes, header included
//    8  u32  signature cancellation ID; 0xFFFFFFFF: none
//   12  u32  reserved, 0
//   16       keychain block
//   ..       signature R, then S, each the coordinate size of the keychain's last key, ending
//            exactly at the block's end
//
// A list of signatures is zero or more signature blocks back to back.
#pragma once

#include "platform/proglib/bitstream/bitasm_byte_reader.h"
#include "platform/proglib/bitstream/bitasm_records.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t BITASM_KEYCHAIN_MAGIC = 0x4E48434B;
inline constexpr uint32_t BITASM_SIGNATURE_MAGIC = 0x42474953;
inline constexpr uint32_t BITASM_NO_CANCEL_ID = 0xFFFFFFFF;
inline constexpr uint32_t BITASM_KEYCHAIN_HEADER_SIZE = 16;
inline constexpr uint32_t BITASM_KEY_ENTRY_HEADER_SIZE = 16;
inline constexpr uint32_t BITASM_SIGNATURE_HEADER_SIZE = 16;
inline constexpr uint32_t BITASM_MAX_KEY_ENTRIES = 8;
// The longest root key hash and key coordinate (secp384r1), and so the longest keychain: its header,
// the hash and the most keys.
inline constexpr uint32_t BITASM_ROOT_HASH_MOST = 48;
inline constexpr uint32_t BITASM_COORDINATE_MOST = 48;
inline constexpr uint32_t BITASM_KEYCHAIN_MOST =
    BITASM_KEYCHAIN_HEADER_SIZE + BITASM_ROOT_HASH_MOST +
    BITASM_MAX_KEY_ENTRIES * (BITASM_KEY_ENTRY_HEADER_SIZE + 2 * BITASM_COORDINATE_MOST);

// Where a parsed keychain keeps its root key hash, relative to the keychain block.
struct BITASM_KEYCHAIN_LAYOUT
{
    uint32_t length = 0;
    uint32_t root_hash_offset = 0;
    uint32_t root_hash_length = 0;
    uint32_t signing_coordinate_size = 0; // coordinate size of the last key, the one that signs
};

// Reads one keychain block at the start of the bytes (which may extend past it) into the chain's
// fuse, permission, keychain cancellation and entries. Returns an empty text, or what is wrong.
std::string bitasm_parse_keychain(const BITASM_BYTE_READER& bytes, BITASM_SIGNATURE_CHAIN_INFO& chain,
                                  BITASM_KEYCHAIN_LAYOUT& layout);

// Reads the signature blocks that fill the bytes exactly, one chain per block, appended in order.
// base_offset is the bytes' place in the whole file, recorded in each chain. On failure the list is
// left as it was and the text says what is wrong.
std::string bitasm_parse_signature_blocks(const BITASM_BYTE_READER& bytes, uint32_t base_offset,
                                          std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);

// Upper-case hexadecimal digits of the bytes, in order.
std::string bitasm_hex_text(const unsigned char* bytes, std::size_t count);
