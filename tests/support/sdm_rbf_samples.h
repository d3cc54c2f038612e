// Sample SDM bitstreams shared by the RBF report tests, their truncation loop and the fuzz target's
// seed: a firmware section that carries the identity record, then option sections.
#pragma once

#include "support/sdm_bitstream_builder.h"

#include <cstdint>
#include <vector>

// Devices of the catalogue the samples name, by IDCODE.
inline constexpr uint32_t SDM_SAMPLE_TS1S40 = 0x0341A0DD; // family 29, version 1
inline constexpr uint32_t SDM_SAMPLE_TS1E10 = 0x0343C0DD; // family 67, version 1.5
inline constexpr uint32_t SDM_SAMPLE_OS2A15 = 0x0351D0DD; // family 52, version 2

// The firmware section: version 20.3.1, unsigned, no upgrades, no pointers; identity with user code
// 0x00C0FFEE and configuration scheme 24.
REPORT_BYTES sdm_sample_firmware(uint32_t idcode);
// An option section: software version 23.1.2 build 170, JTAG ID 0x1234ABCD under the mask 0x0FFFFFFF,
// internal oscillator with the CPU on it, active serial at 100 MHz, retry byte 255.
REPORT_BYTES sdm_sample_option_section(const std::string& name);
// Firmware and one "IO" section.
std::vector<REPORT_BYTES> sdm_sample_bitstream(uint32_t idcode);
// A bitstream with every list, block and chain the report reads: power block, pin table, entry
// lists, attestation record, signatures, firmware pointers.
REPORT_BYTES sdm_sample_rich_bitstream();
