// Serial flash loader in speed mode: engage erases (sector by sector, the sectors the image fills)
// and programs a 16 MB flash image of random bytes through a version-3 loader node on a simulated
// FPGA's debug hub, one 2108-bit frame per page. The counters give what one programmed megabyte costs on the chain:
// JTAG-client scans and TCK cycles.
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/sim_catalogue.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr std::size_t IMAGE_BYTES = 0x1000000;

struct BENCH_RUN
{
    PGMTEST_TEMP_DIR settings;
    PGME_PROGRAMMER programmer;
    std::unique_ptr<PGM_CHAIN_ELEMENT> element;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    SIM_WORLD* world = nullptr;

    explicit BENCH_RUN(std::size_t image_bytes)
    {
        gen_clock_set_virtual(true);
        cfg_set_settings_folder(settings.path());
        cfg_clear_all();
        msg_set_sink([](const MSG_RECORD&) {});
        auto owned = std::make_unique<SIM_WORLD>();
        world = owned.get();
        SIM_CABLE& cable = owned->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        const ZOZ_EZIICE* fpga_part = ZOZ_EZIICE_INDEX::lookup_device("ar5c10");
        SIM_DEVICE_DESCRIPTION description;
        description.kind = "sram_fpga";
        description.name = "ar5c10";
        description.idcode = fpga_part->get_jtag_info()->idcode(0).value;
        description.ir_length = fpga_part->get_jtag_info()->get_ir_length();
        description.idcode_instruction = fpga_part->get_instruction_code(3);
        cable.chain().add(sim_create_device(description));
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(cable.chain().device(0));
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "sfl";
        node.type = 4;
        node.version = 3;
        node.options = {{"flash", "KRNS128"}};
        fpga.debug_hub()->add_node(sim_create_hub_node(node));
        sim_configure_fpga(fpga);
        const unsigned long id = cable.id();
        sim_install_world(std::move(owned));
        programmer.set_hardware(id);

        element = std::make_unique<PGM_CHAIN_ELEMENT>(fpga_part);
        PGM_CHILD child;
        child.operation_mask = PGM_OP_PROGRAM;
        child.sec_device = ZOZ_EZIICE_INDEX::lookup_device("ksc128");
        child.bitstream_bits = std::uint64_t(image_bytes) * 8;
        element->children().push_back(child);
        auto bitfield = std::make_unique<PGMIO_BITFIELD>();
        bitfield->sec_blocks().resize(1);
        // Random data with a fixed seed: the figure is the one a user's image gives, and runs compare.
        bitfield->sec_blocks()[0].data.bytes = pgmtest_pattern_block(image_bytes, 11);
        bitfield->sec_blocks()[0].data.n_bits = child.bitstream_bits;
        element->set_bitfield(bitfield.release());
        chain = {element.get()};
    }

    ~BENCH_RUN()
    {
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_sink({});
    }
};

void BM_EngageSflSpeedModeProgram16MB(benchmark::State& state)
{
    BENCH_RUN run(IMAGE_BYTES);
    for (auto _ : state) {
        if (!run.programmer.engage(PGM_MODE_JTAG, &run.chain, false, nullptr)) {
            state.SkipWithError("the flash was not programmed");
            break;
        }
    }
    state.counters["MB"] = benchmark::Counter(double(state.iterations()) * IMAGE_BYTES / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngageSflSpeedModeProgram16MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// What one megabyte costs on the chain (counted on a 1 MB image, whose erase and set-up are part of it).
void BM_SflSpeedModeChainCostPerMB(benchmark::State& state)
{
    constexpr std::size_t bytes = 0x100000;
    BENCH_RUN run(bytes);
    // 0: sector erase and the sector program; 1: bulk erase and the page program.
    cfg_set_on("perform_enhanced_asc_bulk_erase", state.range(0) != 0);
    double scans = 0, cycles = 0;
    for (auto _ : state) {
        run.world->set_call_log(true);
        run.world->clear_call_log();
        const unsigned long long before = run.world->cable(0).chain().cycles();
        if (!run.programmer.engage(PGM_MODE_JTAG, &run.chain, false, nullptr)) {
            state.SkipWithError("the flash was not programmed");
            break;
        }
        cycles = double(run.world->cable(0).chain().cycles() - before);
        scans = double(std::count_if(run.world->call_log().begin(), run.world->call_log().end(), [](const std::string& line) {
            return line.rfind("hwl_access_dr", 0) == 0 || line.rfind("hwl_access_ir", 0) == 0;
        }));
        run.world->set_call_log(false);
    }
    state.counters["scans_per_MB"] = scans;
    state.counters["tck_per_MB"] = cycles;
}
BENCHMARK(BM_SflSpeedModeChainCostPerMB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
