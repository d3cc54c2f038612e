// Writes the example files of the README's main command into a folder: a programming file for the
// SRAM FPGA of the simulated default world (a configuration image that device accepts), one for its
// SDM FPGA, a chain description of that world's JTAG chain asking to configure both, and one of its
// passive-serial chain (the SRAM FPGA alone).
//
//   pgm_make_example FOLDER   writes FOLDER/blinky.sof, FOLDER/sdm_design.sof,
//                             FOLDER/default_world.cdf and FOLDER/default_world_ps.cdf
#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr const char* FPGA = "ar5c10";
constexpr const char* SDM_FPGA = "ts1s40";

// The devices of the default world's JTAG chain in order; the two FPGAs are configured. Its
// passive-serial chain holds the SRAM FPGA alone.
const std::vector<const char*> JTAG_CHAIN = {FPGA, "zb2c240", SDM_FPGA};
const std::vector<const char*> PS_CHAIN = {FPGA};

std::vector<std::uint8_t> design_payload(std::size_t n_bytes)
{
    std::vector<std::uint8_t> payload(n_bytes);
    std::uint32_t state = 0x2545F491u;
    for (std::uint8_t& byte : payload)
    {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return payload;
}

bool write_sof(const std::string& path)
{
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(FPGA);
    const std::size_t image_bytes = 512;  // the device's 4096 configuration bits
    if (!device)
        return false;
    const std::vector<std::uint8_t> image =
        sim_fpga_configuration_image(design_payload(image_bytes - SIM_FPGA_IMAGE_OVERHEAD));
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_SOF);
    writer.add_text(PGMIO_TAG_DEVICE, device->get_name());
    writer.add_text(PGMIO_TAG_CREATOR, "pgm_make_example");
    writer.add_text(PGMIO_TAG_COMMENT, "example design for the simulated default world");
    writer.add_u32(PGMIO_TAG_USERCODE, 0);
    writer.add_u32(PGMIO_TAG_CHECKSUM, 0);
    writer.add_bits(PGMIO_TAG_CONFIG_DATA, image.data(), image.size() * 8);
    return writer.write_file(path);
}

// The SDM takes any byte stream as a design.
bool write_sdm_sof(const std::string& path)
{
    const std::vector<std::uint8_t> design = design_payload(4096);
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_SOF);
    writer.add_text(PGMIO_TAG_DEVICE, SDM_FPGA);
    writer.add_text(PGMIO_TAG_CREATOR, "pgm_make_example");
    writer.add_text(PGMIO_TAG_COMMENT, "example design for the SDM FPGA of the simulated default world");
    writer.add_bits(PGMIO_TAG_CONFIG_DATA, design.data(), design.size() * 8);
    return writer.write_file(path);
}

bool write_cdf(const std::string& path, PGM_PROGRAMMING_MODE mode, const std::vector<const char*>& devices,
               const std::string& sof_path, const std::string& sdm_sof_path = "")
{
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    for (const char* name : devices)
    {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(name);
        if (!device)
            return false;
        elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        if (std::string(name) == FPGA)
        {
            elements.back()->set_operation_mask(PGM_OP_PROGRAM);
            elements.back()->set_path(FIO_PATH(sof_path));
        }
        if (std::string(name) == SDM_FPGA && !sdm_sof_path.empty())
        {
            elements.back()->set_operation_mask(PGM_OP_PROGRAM);
            elements.back()->set_path(FIO_PATH(sdm_sof_path));
        }
        chain.push_back(elements.back().get());
    }
    return PGMIO_CDF::write(FIO_PATH(path), mode, chain, 0);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: pgm_make_example FOLDER\n", stderr);
        return 2;
    }
    const std::string folder = FIO_PATH(argv[1]).fullpath();
    const std::string sof = folder + "/blinky.sof";
    const std::string sdm_sof = folder + "/sdm_design.sof";
    if (!write_sof(sof) || !write_sdm_sof(sdm_sof) ||
        !write_cdf(folder + "/default_world.cdf", PGM_MODE_JTAG, JTAG_CHAIN, sof, sdm_sof) ||
        !write_cdf(folder + "/default_world_ps.cdf", PGM_MODE_PASSIVE_SERIAL, PS_CHAIN, sof))
    {
        std::fprintf(stderr, "pgm_make_example: cannot write the example files into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
