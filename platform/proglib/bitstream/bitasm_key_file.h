// Key files: the keychain a designer signs with, as the signing tools hand it out. Little-endian.
//
//    0  u32  magic 0x31464B41 ("AKF1")
//    4  u32  file length in bytes; must equal the file's size
//    8       one keychain block (bitasm_signature_chain.h), ending exactly at the file's end
//
// The keychain's root key hash is the value of the owner fuses that the key file asks for.
#pragma once

#include "platform/proglib/bitstream/bitasm_signature_chain.h"

#include <string>
#include <vector>

inline constexpr uint32_t BITASM_KEY_FILE_MAGIC = 0x31464B41;
inline constexpr uint32_t BITASM_KEY_FILE_HEADER_SIZE = 8;
// The longest key file: its header and the longest keychain.
inline constexpr uint32_t BITASM_KEY_FILE_MOST = BITASM_KEY_FILE_HEADER_SIZE + BITASM_KEYCHAIN_MOST;

// What the header alone tells against the file's size, before the file is read whole: "" or what
// is wrong (the tag, a stated length more than a key file holds or other than the file's size).
// `head` holds the file's first `got` bytes.
std::string bitasm_key_file_header_fault(const unsigned char* head, std::size_t got, uint64_t file_size);

// Reads a key file's bytes into its chain. Returns an empty text, or what is wrong; on failure the
// chain is left as it was.
std::string bitasm_parse_key_file(const BITASM_BYTE_READER& bytes, BITASM_SIGNATURE_CHAIN_INFO& chain,
                                  BITASM_KEYCHAIN_LAYOUT& layout);
