// A whole partial-reconfiguration run: engage streams a region's bitstream, one 16-bit node data
// scan per word, through the debug hub of a running FPGA into its PR IP, with the status sampled at
// about ten points. The figure is words per second through the debug-hub client and the model.
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "support/pr_bitstream_builder.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
// Times partial reconfiguration of a simulated, already configured FPGA whose debug hub carries
// one PR IP node. BENCH_RUN writes the framed persona to a file and sets it on the chain element
// directly, without a chain description. Each iteration engages the chain and then compares the
// region held by the node with the persona, so a run that reports success with wrong contents
// stops the benchmark.
constexpr std::size_t PERSONA_WORDS = 64 * 1024;

struct BENCH_RUN
{
    PGMTEST_TEMP_DIR dir;
    PGME_PROGRAMMER programmer;
    PGM_CHAIN_ELEMENT element{ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10"))};
    // Points at the member above, so element must stay declared before chain, and a copied
    // BENCH_RUN would still point at the original's element.
    std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
    SIM_PR_IP_NODE* ip = nullptr;
    PGMTEST_PR_FRAME frame;

    BENCH_RUN()
    {
        gen_clock_set_virtual(true);
        msg_set_sink([](const MSG_RECORD&) {});
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        // The cast to a reference throws if the factory made another kind of device, so a wrong
        // description ends the set-up here.
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(
            cable.chain().add(sim_create_device({"sram_fpga", "ar5c10", 0x020B10DD, 10, 0x059, {}})));
        sim_configure_fpga(fpga);
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "pr_ip";
        node.type = SIM_PR_IP_NODE::TYPE;
        node.version = 2;
        fpga.debug_hub()->add_node(sim_create_hub_node(node));
        // The node stays owned by the world. Moving the unique_ptr below does not move the world
        // itself, so this pointer holds until the destructor installs another world.
        ip = &dynamic_cast<SIM_PR_IP_NODE&>(fpga.debug_hub()->node(0));
        const unsigned long id = cable.id();
        sim_install_world(std::move(world));
        programmer.set_hardware(id);

        // The persona is kept in frame as well as written to the file, because the loop compares
        // the region with it.
        frame.persona = pgmtest_pr_persona(1, PERSONA_WORDS);
        pgmtest_write_bytes(dir.file("region.rbf"), pgmtest_pr_bytes(pgmtest_pr_frame(frame)));
        element.setup().pr_path = FIO_PATH(dir.file("region.rbf"));
        // The partial reconfiguration has its own path and operation mask in the set-up; only
        // programming is asked for.
        element.setup().pr_operation_mask = PGM_OP_PROGRAM;
    }

    ~BENCH_RUN()
    {
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_sink({});
    }
};

void BM_EngagePartialReconfiguration(benchmark::State& state)
{
    BENCH_RUN run;
    for (auto _ : state)
    {
        const bool ok = run.programmer.engage(PGM_MODE_JTAG, &run.chain, false, nullptr);
        // The comparison is made only after a successful engage, and its time is part of the
        // measured loop.
        if (!ok || run.ip->region(0) != run.frame.persona)
        {
            state.SkipWithError("the region was not reconfigured");
            break;
        }
    }
    // Counts the persona's 65536 words per iteration, not the size of the framed file.
    state.counters["words"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PERSONA_WORDS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngagePartialReconfiguration)->Unit(benchmark::kMillisecond);
} // namespace
