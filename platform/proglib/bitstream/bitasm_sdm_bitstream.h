// SDM bitstreams: a run of sections, each opening with a header that names it. Little-endian.
//
// Firmware (CMF) section                  Any other section
//    0  u32  magic 0x62294895               0  u32  magic 0x97566593
// 1024  u32  descriptor magic 0x97566593    8  u32  section size in bytes
// 1032  u32  section size in bytes         12  4    section name, NUL-padded
// 1036  4    section name, NUL-padded
//
// A section's size counts from its first byte; the next section starts where it ends, and the last
// one ends at the end of the bitstream. The first 4096 bytes of a section are its header and option
// block, the next 4096 its signature data.
//
// Identity record, in the first section of a bitstream (a piece of a flash image may lack it):
// 3968  u32  magic 0x44495344 ("SDID")
// 3972  u32  JTAG IDCODE of the device, looked up in the device index
// 3976  u32  JTAG user code
// 3980  u32  configuration scheme index
// 3984  u32  pin code of the HPS debug access port
//
// Signature data of a section (4096 bytes) says where its signature blocks lie, as offsets from the
// start of the signature data; the blocks are those of bitasm_signature_chain.h:
//   family "ostrand":  four pairs of u32 at 64 + 8i: offset and length of a run of signature blocks
//                      (length 0: no run)
//   family "tarnwell": eight u32 at 64 + 4i: offset of one signature block (0: no block)
#pragma once

#include "platform/proglib/bitstream/bitasm_records.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t BITASM_CMF_MAGIC = 0x62294895;
inline constexpr uint32_t BITASM_SECTION_MAGIC = 0x97566593;
inline constexpr uint32_t BITASM_CMF_DESCRIPTOR_OFFSET = 1024;
inline constexpr uint32_t BITASM_SECTION_SIZE_FIELD = 8;
inline constexpr uint32_t BITASM_SECTION_NAME_FIELD = 12;
inline constexpr uint32_t BITASM_SECTION_NAME_LENGTH = 4;
inline constexpr uint32_t BITASM_SECTION_BLOCK_SIZE = 4096;
inline constexpr uint32_t BITASM_IDENTITY_OFFSET = 3968;
inline constexpr uint32_t BITASM_IDENTITY_MAGIC = 0x44495344;
inline constexpr uint32_t BITASM_SIGNATURE_DATA_SIZE = 4096;
inline constexpr uint32_t BITASM_SIGNATURE_SLOTS_OFFSET = 64;

// Section codes and names: 2 "CMF", 3 "IO", 4 "CORE", 5 "PR", 6 "ASIC", 7 "HPIO", 8 "DCIO", 9 "HPS",
// 12 "FBRC", 13 "DPB", 14 "VALA", 15 "ACR", 16 "IMC", 17 "SCRB". Any other name has code 0, any
// other code the empty name.
int bitasm_section_code(const std::string& name);
std::string bitasm_section_name(int code);

// The fields of a bitstream's identity record.
struct BITASM_IDENTITY
{
    uint32_t idcode = 0;
    uint32_t jtag_user_code = 0;
    uint32_t config_scheme = 0;
    uint32_t hps_dap_pin = 0;
};

// Splits a bitstream into copies of its sections, appended to the list. Returns an empty text, or
// what is wrong; on failure the list is left as it was.
std::string bitasm_split_sdm_sections(const unsigned char* bytes, uint32_t count, std::vector<BITASM_DATA>& sections);
// The same for bytes kept alive by their `keep`, or read from their source: the sections are views
// into them that share it (a copy each when the bytes have neither).
std::string bitasm_split_sdm_sections(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& sections);
// The same, also appending to signature_data, for each section whose signature data starts inside
// the bitstream, a copy of that block (cut at the bitstream's end, zeros after) with the section's
// code. It is taken as the section's header is read: a file is read once for both.
std::string bitasm_split_sdm_sections(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& sections,
                                      std::vector<BITASM_DATA>& signature_data);

// Reads the identity record of a bitstream's first section; false when it has none.
bool bitasm_read_identity(const unsigned char* bytes, uint32_t count, BITASM_IDENTITY& identity);
bool bitasm_read_identity(const BITASM_DATA& bytes, BITASM_IDENTITY& identity);

// Appends the signature chains that a section's signature data points at, for the family word
// "ostrand" or "tarnwell". Returns an empty text, or what is wrong; on failure nothing is appended.
std::string bitasm_parse_sdm_signatures(const unsigned char* signature_data, const std::string& family,
                                        std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);
