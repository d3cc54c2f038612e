// Design-security key programming files (.ekp): the key a device is to hold, the fuse bits some
// families program before it, the test clock key programming wants and the device-type word.
// Little-endian:
//
//    0  u32  magic 0x31504B45 ("EKP1")
//    4  u32  file length in bytes; must equal the file's size
//    8  u32  device-type word (bit 7: after the key, restrict the device to secured bitstreams,
//            or program the tamper-protection fuse on the families that have one)
//   12  u32  test-clock frequency in Hz (0: keep the cable's clock)
//   16  u32  key bit count K, 1 to 4096
//   20       the key bits, ceil(K / 8) bytes, bit p in bit p % 8 of byte p / 8
//       u32  fuse bit count F, 0 to 4096
//            the fuse bits, ceil(F / 8) bytes
//
// The file ends right after the fuse bits. It names no device: the chain description does.
#pragma once

#include "platform/proglib/proglib_bitfield.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::uint32_t PGMIO_EKP_MAGIC = 0x31504B45;
inline constexpr std::uint32_t PGMIO_EKP_MAX_BITS = 4096;

// Reads a key file's bytes. Returns an empty text, or what is wrong (never any of the key's bits);
// on failure `data` is left empty.
std::string pgmio_parse_ekp(std::span<const std::uint8_t> bytes, PGMIO_KEY_DATA& data);
// What is wrong with a key of this many bits for a key register of register_bits (the device's
// record; 0: it has none); empty when it fills the register exactly. Another length would be shifted
// in misaligned and leave a cut key.
std::string pgmio_ekp_key_length_fault(std::uint64_t key_bits, unsigned register_bits);
// What is wrong with a key file's stated length (its second word) for a file of `size` bytes: more
// than the form holds, or not the file's size; empty when it holds. Told before the file is read.
std::string pgmio_ekp_length_fault(std::uint32_t stated, std::uint64_t size);
// Whether the bytes begin with this form's magic: tells such a key file from a container that holds
// a flash FPGA's key under the same extension.
bool pgmio_is_ekp_file(std::span<const std::uint8_t> bytes);
// The bytes of a key file holding `data`.
std::vector<std::uint8_t> pgmio_write_ekp(const PGMIO_KEY_DATA& data);
