// The design file of the quad-SPI loader tests: ar5c10's configuration with a flash image for the
// quad-SPI flash loader, one 1-Mbit block at address 0.
#pragma once

#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"

#include <cstdint>
#include <vector>

inline PGMTEST_PROGRAMMING_FILE pgmtest_quad_spi_loader_file(const std::vector<std::uint8_t>& image)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_POF;
    file.device = "ar5c10";
    file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
    file.flash_blocks = {{0, "FLASH_1MBIT", image}};
    file.named_flag("quad_spi_loader", true);
    return file;
}
