/*
 * Assembles sample flash images as byte vectors. The RSU sample starts from a base image that
 * repeats the pointer block and holds the main design, then has its other records laid over it at
 * absolute addresses. Those addresses are literals that also appear in the pointer block, so
 * moving a record means changing both places. The designs come from one option section with an
 * identity record added.
 */
#include "support/sdm_flash_samples.h"

#include "support/sdm_rsu_layout.h"

#include <algorithm>

SDM_POINTER_BLOCK sdm_sample_pointer_block()
{
    SDM_POINTER_BLOCK pointers;
    pointers.section_count = 1;
    pointers.cpb[0] = 0x312000;
    pointers.cpb[1] = 0x313000;
    pointers.factory = SDM_SAMPLE_FACTORY;
    pointers.spt[0] = 0x310000;
    pointers.spt[1] = 0x311000;
    pointers.puf[0] = 0x314000;
    pointers.puf[1] = 0x315000;
    pointers.file_system = 0x380000;
    pointers.file_system_size = 8;
    return pointers;
}

REPORT_BYTES sdm_sample_io_design()
{
    REPORT_BYTES io = sdm_sample_option_section("IO");
    sdm_put_identity(io, SDM_SAMPLE_TS1S40, 0x00C0FFEE, 24);
    return io;
}

REPORT_BYTES sdm_sample_rsu_image(const SDM_FLASH_SAMPLE& sample)
{
    SDM_RSU_IMAGE wanted;
    wanted.pointers = sample.pointers;
    wanted.main_sections = {sdm_sample_io_design()};
    wanted.size = 0x330000;
    REPORT_BYTES image = sdm_rsu_image(wanted);

    sdm_place(image, 0x200000,
              sdm_bos_block(0x10, 0x1000, 0xABCD, {{0x00444850, 1, 2, 3}, {0xFFFFFFFF}, {0x12345678, 4, 5, 6}}));
    sdm_place(image, 0x201000, sdm_bos_block(0x20, 0x1000, 0x1234, {{0x40444949, 7, 8, 9}}));
    // The factory design must end before 0x310000, because sub-partition table 0 is placed there
    // afterwards.
    sdm_place(image, SDM_SAMPLE_FACTORY, sdm_sample_io_design());
    sdm_place(image, SDM_SAMPLE_APPLICATION, sdm_sample_io_design());
    sdm_place(image, 0x314000, sdm_puf_block(0x100, 0x200, 0, 0x400));

    SDM_RSU_LAYOUT layout;
    layout.spt_checksum = 0xC0FFEE;
    layout.partitions = {{"FACTORY_IMAGE", SDM_SAMPLE_FACTORY, 0x10000, 0}};
    if (sample.far_application) {
        layout.partitions.push_back({"APP_FAR", SDM_SAMPLE_FAR_APPLICATION, 0x10000, 0});
        layout.pointer_slots = {SDM_SAMPLE_FAR_APPLICATION, ~uint64_t(0), SDM_SAMPLE_APPLICATION};
    } else {
        // The third slot, 0x500000, matches no partition in the table and lies past the image end
        // at 0x330000.
        layout.pointer_slots = {SDM_SAMPLE_APPLICATION, ~uint64_t(0), 0x500000};
    }
    layout.partitions.push_back({"APP1", SDM_SAMPLE_APPLICATION, 0x10000, 0});
    // These four addresses are fixed and not read from sample.pointers, so a sample with altered
    // pointers still has its records here.
    sdm_place(image, 0x310000, sdm_rsu_spt_bytes(layout));
    sdm_place(image, 0x311000, sdm_rsu_spt_bytes(layout));
    sdm_place(image, 0x312000, sdm_rsu_cpb_bytes(layout));
    sdm_place(image, 0x313000, sdm_rsu_cpb_bytes(layout));
    return image;
}

REPORT_BYTES sdm_sample_dcio_first_image()
{
    REPORT_BYTES upgraded = sdm_section("CMF");
    report_put_u32(upgraded, 1056, 0x14030100);
    REPORT_BYTES second = sdm_section("CMF");
    // The top byte is the major version: 0x14030100 above reads 20.3.1, so this one is 21.0.0.
    report_put_u32(second, 1056, 0x15000000);
    REPORT_BYTES dcio = sdm_sample_option_section("DCIO");
    sdm_put_identity(dcio, SDM_SAMPLE_TS1S40, 0x00C0FFEE, 24);
    return sdm_join({upgraded, second, dcio, sdm_sample_option_section("IO")});
}

REPORT_BYTES sdm_bit_reversed(REPORT_BYTES bytes)
{
    std::transform(bytes.begin(), bytes.end(), bytes.begin(), sdm_reversed_byte);
    return bytes;
}
