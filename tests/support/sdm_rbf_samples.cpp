/*
 * Builds sample sections by writing fields at fixed offsets into blank ones. sdm_sample_bitstream
 * returns its sections separately, so a caller can still change them before joining; the rich
 * sample does that, adds a CORE section and joins last.
 */
#include "support/sdm_rbf_samples.h"

REPORT_BYTES sdm_sample_firmware(uint32_t idcode)
{
    REPORT_BYTES firmware = sdm_section("CMF");
    sdm_put_identity(firmware, idcode, 0x00C0FFEE, 24);
    report_put_u32(firmware, 1056, 0x14030100);
    return firmware;
}

REPORT_BYTES sdm_sample_option_section(const std::string& name)
{
    REPORT_BYTES section = sdm_section(name);
    // Version parts run down from the top byte: 0x17, 0x01 and 0x02 read 23.1.2.
    report_put_u32(section, 52, 0x17010200);
    report_put_u32(section, 56, 170);
    report_put_u32(section, 128, 0x1234ABCD);
    report_put_u32(section, 132, 0x0FFFFFFF);
    report_put_u32(section, 148, 0x80000000);
    report_put_u32(section, 156, 100000000);
    sdm_put_u8(section, 396, 255);
    return section;
}

std::vector<REPORT_BYTES> sdm_sample_bitstream(uint32_t idcode)
{
    return {sdm_sample_firmware(idcode), sdm_sample_option_section("IO")};
}

REPORT_BYTES sdm_sample_rich_bitstream()
{
    std::vector<REPORT_BYTES> sections = sdm_sample_bitstream(SDM_SAMPLE_TS1S40);
    // This reference and io below may dangle after the push_back at the end, which can reallocate
    // the vector, so both sections are finished before it.
    REPORT_BYTES& firmware = sections[0];
    report_put_u32(firmware, 7936, 2);
    sdm_put_u64(firmware, 7944, 0x2000);
    sdm_put_signatures(firmware, "tarnwell", {report_signature_block_bytes(report_sample_keychain(), 3)});

    REPORT_BYTES& io = sections[1];
    // Holds the offset of the 17 bytes that follow, whose values cycle through 0, 1 and 2.
    report_put_u32(io, 168, 512);
    for (uint32_t pin = 0; pin < 17; ++pin)
        sdm_put_u8(io, 512 + pin, pin % 3);
    report_put_u32(io, 172, 600);
    sdm_put_u8(io, 600 + 7, 1);
    // Has to come after the 32-bit write at 172, which covers bytes 172 to 175 and would clear
    // this offset.
    sdm_put_u16(io, 174, 700);
    report_put_u32(io, 700, 16);
    sdm_put_u8(io, 708, 3);
    sdm_put_u8(io, 709, 4);
    sdm_put_u8(io, 710, 10);
    sdm_put_entry_list(io, 176, 1000, {{0}, {2}});
    sdm_put_entry_list(io, 180, 1200, {{3}});
    report_put_u32(io, 4080, 0x80000002);

    REPORT_BYTES core = sdm_sample_option_section("CORE");
    sdm_put_entry_list(core, 176, 1000, {{1, 48, 0xA}, {1, 48, 0xB, 0, 1, 2}});
    sdm_put_signatures(core, "tarnwell", {report_signature_block_bytes(report_sample_keychain(), 3)});
    sections.push_back(core);
    return sdm_join(sections);
}
