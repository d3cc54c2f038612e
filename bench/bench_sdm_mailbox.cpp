// Throughput of the SDM mailbox paths: a configuration stream through the JTAG chain, and QSPI
// writes through the direct simulator path.
#include "platform/corelib/corelib_general.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "support/sdm_builders.h"
#include "support/sdm_direct_mailbox.h"
#include "support/sdm_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>

#include <memory>

static void BM_SdmConfigurationOverJtag(benchmark::State& state)
{
    gen_clock_set_virtual(true);
    SIM_SDM_DEVICE& sdm = sdm_install_test_world();
    HWL_CHAIN* chain = sdm_open_test_chain();
    // The SDM device sits at index 1 between two neighbours, the same index that goes to
    // create_algo_object below, so its flags and data must be set on elements[1].
    SDM_ELEMENTS elements({SDM_TEST_NEIGHBOUR_IDCODES[0], SDM_TEST_IDCODE, SDM_TEST_NEIGHBOUR_IDCODES[1]});
    const std::vector<uint8_t> design = sdm_build_design(size_t(state.range(0)));
    // The element gets a raw pointer; design is declared before the loop and outlives every algo
    // made in it.
    elements[1].set_bv(design.data());
    elements[1].set_bv_size(design.size());
    elements[1].set_flags(PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT);
    for (auto _ : state) {
        std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object("FAM:CONFIG:PROGRAM", elements.get(), 1, chain,
                                                                  PGMALGO_ENGINE_CONFIG, 0, nullptr, nullptr, 0, nullptr));
        // A failed init skips execute, but terminate runs either way and is told the outcome.
        const bool ok = algo->init() && algo->execute();
        algo->terminate(ok);
        if (!ok || !sdm.state().conf_done())
            state.SkipWithError("configuration failed");
    }
    // Counts the built design's own size, which need not equal the size asked for.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(design.size()));
}
BENCHMARK(BM_SdmConfigurationOverJtag)->Arg(1 << 20);

static void BM_SdmQspiWriteDirect(benchmark::State& state)
{
    SIM_SDM_STATE sdm;
    // The flash is never smaller than the write: 1 MB goes to a 4 MB flash, 16 MB to one of 16 MB.
    sdm.qspi[0] = std::make_unique<SIM_SDM_QSPI_FLASH>(0x0019BA20, uint32_t(std::max<int64_t>(4 << 20, state.range(0))));
    SIM_SDM_MAILBOX mailbox(sdm);
    PGMALGO_SIM_DIRECT direct;
    direct.attach(0, &mailbox);
    SDM_ELEMENTS elements({SDM_TEST_IDCODE});
    std::unique_ptr<PGMALGO_DO_SDM_UTIL> util(static_cast<PGMALGO_DO_SDM_UTIL*>(
        PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_SDM_UTIL, elements.get(), 0, nullptr)));
    // The simulator is set before qspi_open, and both stay outside the loop, so only the writes
    // are timed.
    util->set_simulator(&direct);
    util->qspi_open();
    // qspi_write takes a count of words, not bytes: 1 MB is 262144 words, written from address 0
    // in each iteration.
    const std::vector<uint32_t> words(size_t(state.range(0)) / 4, 0x5A5A5A5A);
    for (auto _ : state)
        if (!util->qspi_write(0, uint32_t(words.size()), words.data()))
            state.SkipWithError("write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SdmQspiWriteDirect)->Arg(1 << 20)->Arg(16 << 20);
