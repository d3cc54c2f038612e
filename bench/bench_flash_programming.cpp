// Bulk flash programming of a 16 MB image through engage: a serial configuration flash on the
// active-serial port, and a CFI flash, a NAND flash and a quad-SPI flash behind their loaders in a
// configured FPGA (over JTAG and the debug hub). Each reports CPU time per megabyte, and the JTAG path its TCK cycles per
// payload bit (the protocol overhead: 1.0 would be the payload alone).
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_pfl_algorithm.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
constexpr std::size_t IMAGE_BYTES = std::size_t{16} << 20;

void report(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * IMAGE_BYTES));
}

struct QUIET_RUN
{
    QUIET_RUN()
    {
        gen_clock_set_virtual(true);
        msg_set_sink([](const MSG_RECORD&) {});
    }
    ~QUIET_RUN()
    {
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_sink({});
    }
};

// Erase, program and verify of a 128 Mbit serial configuration flash from a full programming file.
void BM_ActiveSerialProgram16MB(benchmark::State& state)
{
    QUIET_RUN quiet;
    PGMTEST_TEMP_DIR dir;
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_ACTIVE_SERIAL);
    std::string error;
    cable.set_active_serial_target(SIM_SERIAL_FLASH::create({{"flash", "KRNS128"}}, error));
    const unsigned long id = cable.id();
    sim_install_world(std::move(world));
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(id);

    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "ksc128";
    image.config = pgmtest_pattern_bytes(IMAGE_BYTES, 5);
    image.write(dir.file("image.pof"));
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain =
        pgmtest_read_chain("PGMCDF 1\nmode AS\ndevice ksc128 ops=0x3 file=\"" + dir.file("image.pof") + "\"\n", elements);
    for (auto _ : state)
        if (!programmer.engage(PGM_MODE_ACTIVE_SERIAL, &chain, false, nullptr))
        {
            state.SkipWithError("the flash was not programmed");
            break;
        }
    report(state);
}
BENCHMARK(BM_ActiveSerialProgram16MB)->Unit(benchmark::kMillisecond);

// Programs a 16 MB image into the flash behind the loader node of a configured FPGA.
void loader_program(benchmark::State& state, const SIM_HUB_NODE_DESCRIPTION& node, const char* density,
                    unsigned loader_marks, const char* child_name = "", unsigned op_mask = 0x1)
{
    QUIET_RUN quiet;
    PGME_PFL_ALGORITHM::reset_process_state();
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    auto& fpga = static_cast<SIM_SRAM_FPGA&>(sim_add_device(cable, sim_spec("sram_fpga", "ar5c10", 0x020B10DD, 10)));
    sim_configure_fpga(fpga);
    fpga.debug_hub()->add_node(sim_create_hub_node(node));
    const unsigned long id = cable.id();
    SIM_CHAIN& sim_chain = cable.chain();
    sim_install_world(std::move(world));
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(id);

    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
    element->set_position(0);
    element->set_loader_marks(loader_marks);
    auto* bitfield = new PGMIO_BITFIELD("flash image");
    PGM_CHILD child;
    child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(std::string(density));
    child.operation_mask = op_mask;
    child.display_name = child_name;
    child.bitstream_bits = uint64_t(IMAGE_BYTES) * 8;
    element->children().push_back(child);
    PGMIO_SEC_BLOCK block;
    block.device_name = density;
    block.data.bytes = pgmtest_pattern_block(IMAGE_BYTES, 3);
    block.data.n_bits = child.bitstream_bits;
    bitfield->sec_blocks().push_back(block);
    element->set_bitfield(bitfield);
    std::vector<PGM_CHAIN_ELEMENT*> chain{element.get()};

    unsigned long long cycles = 0;
    for (auto _ : state)
    {
        const unsigned long long before = sim_chain.cycles();
        if (!programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr))
        {
            state.SkipWithError("the flash was not programmed");
            break;
        }
        cycles += sim_chain.cycles() - before;
    }
    report(state);
    state.counters["TCK/bit"] = static_cast<double>(cycles) / (static_cast<double>(state.iterations()) * IMAGE_BYTES * 8);
}

// Erase and program of a 128 Mbit CFI flash (buffered programming) behind the parallel flash loader.
void BM_CfiProgram16MB(benchmark::State& state)
{
    SIM_HUB_NODE_DESCRIPTION node;
    node.kind = "pfl";
    node.type = 5;
    node.version = 3;
    node.options = {{"part", "0"}};
    loader_program(state, node, "FLASH_128MBIT", 0);
}
BENCHMARK(BM_CfiProgram16MB)->Unit(benchmark::kMillisecond);

// Program of a 256 Mbit small-page NAND flash behind the NAND loader, its reserved area past the image.
void BM_NandProgram16MB(benchmark::State& state)
{
    SIM_HUB_NODE_DESCRIPTION node;
    node.kind = "npfl";
    node.type = 12;
    node.manufacturer = 110;
    node.version = 1;
    node.options = {{"part", "VN256S08"}, {"rba", "136"}};
    loader_program(state, node, "FLASH_256MBIT", PGM_LOADER_MARK_NPFL_2, "NAND_256Mb");
}
BENCHMARK(BM_NandProgram16MB)->Unit(benchmark::kMillisecond);

// Two 128 Mbit quad-SPI flashes side by side behind the quad-SPI loader: erase and program, and
// the same with a verify that reads every page back.
void quad_spi_program(benchmark::State& state, unsigned op_mask)
{
    SIM_HUB_NODE_DESCRIPTION node;
    node.kind = "qpfl";
    node.type = 11;
    node.options = {{"count", "2"}, {"mbit", "128"}};
    loader_program(state, node, "FLASH_128MBIT", PGM_LOADER_MARK_QPFL_1, "QSPI_128Mb*2", op_mask);
}
void BM_QuadSpiProgram16MB(benchmark::State& state)
{
    quad_spi_program(state, 0x81);
}
BENCHMARK(BM_QuadSpiProgram16MB)->Unit(benchmark::kMillisecond);
void BM_QuadSpiProgramVerify16MB(benchmark::State& state)
{
    quad_spi_program(state, 0x83);
}
BENCHMARK(BM_QuadSpiProgramVerify16MB)->Unit(benchmark::kMillisecond);
} // namespace
