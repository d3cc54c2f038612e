// Writers of SDM bitstreams for the RBF report and analyser tests, in the format of
// platform/proglib/bitstream/bitasm_sdm_bitstream.h: sections with their magics, the identity record,
// option-block fields, typed entry lists, firmware fields and signature chains. Standard library only,
// so that a sanitized test or a fuzz target can compile them directly.
#pragma once

#include "support/report_signature_builder.h"

#include <cstdint>
#include <string>
#include <vector>

// One section: "CMF" gives a firmware section (magic, descriptor at 1024), any other name an option
// section. The size is written into the header; the bytes are zero apart from the header.
REPORT_BYTES sdm_section(const std::string& name, uint32_t size = 8192);

void sdm_put_u8(REPORT_BYTES& bytes, std::size_t offset, uint8_t value);
void sdm_put_u16(REPORT_BYTES& bytes, std::size_t offset, uint16_t value);
void sdm_put_u64(REPORT_BYTES& bytes, std::size_t offset, uint64_t value);
// report_put_u32 writes dwords.

// The identity record that names the bitstream's device, in its first section.
void sdm_put_identity(REPORT_BYTES& section, uint32_t idcode, uint32_t jtag_user_code = 0, uint32_t config_scheme = 25,
                      uint32_t hps_dap_pin = 0);

// One typed entry of an option-block list.
struct SDM_ENTRY
{
    uint8_t kind = 0;
    uint8_t length = 48;
    uint32_t region = 0;          // kind 1
    unsigned char hash_first = 0; // the hash counts up from this byte
    uint8_t authority = 0;        // kind 1: 1 marks an authority
    uint32_t authority_mode = 0;
};

// Writes the entries back to back from `first` and the dword at `locator` that points at them.
void sdm_put_entry_list(REPORT_BYTES& section, uint32_t locator, uint32_t first, const std::vector<SDM_ENTRY>& entries);

// Places signature blocks in the section's signature data (its second 4096 bytes), from offset 256:
// for the "tarnwell" layout one slot per block, for "ostrand" one run holding them all.
void sdm_put_signatures(REPORT_BYTES& section, const std::string& family, const std::vector<REPORT_BYTES>& blocks);

// The sections one after another.
REPORT_BYTES sdm_join(const std::vector<REPORT_BYTES>& sections);
