/*
 * Checks the programmer's progress reporting and its smaller services: clock texts, the stop flag,
 * removal from the device chain, debug traces and module registration. A percentage passes to the
 * progress function and the external meter only when it differs from the last one reported. That
 * last value belongs to the process, not to one programmer, so the fixture resets it, along with
 * the list of recorded percentages, before each progress test.
 */
#include "pgm/pgme/pgme_engine.h"

#include "platform/corelib/corelib_memory.h"
#include "platform/corelib/corelib_messages.h"
#include "support/pgme_programmer_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>


namespace {

// Global because the progress function is a plain function pointer and has no object to record
// into.
std::vector<unsigned> reported;
void record_progress(unsigned percent) { reported.push_back(percent); }

class PgmeProgress : public ::testing::Test
{
protected:
    void SetUp() override
    {
        reported.clear();
        // The last percentage outlives the programmer. Without this reset, a test that starts with
        // the value an earlier one ended on would see no report.
        PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(0);
        programmer.set_progress_func(&record_progress);
        programmer.set_external_progress_meter(&meter);
    }

    PGME_PROGRAMMER programmer;
    // Not a possible percentage, so a meter still at 1234 has not been written.
    std::uint32_t meter = 1234;
};

TEST_F(PgmeProgress, SamePercentageIsReportedOnceToFunctionAndMeter)
{
    programmer.set_percent_complete(0); // equal to the last one: nothing
    EXPECT_EQ(meter, 1234u);
    for (unsigned percent : {10u, 10u, 25u, 25u, 100u})
        programmer.set_percent_complete(percent);
    EXPECT_EQ(reported, (std::vector<unsigned>{10, 25, 100}));
    EXPECT_EQ(meter, 100u);
    EXPECT_EQ(PGME_PROGRAMMER::get_last_percent(), 100);
}

TEST_F(PgmeProgress, LastPercentageIsSharedByEveryProgrammer)
{
    programmer.set_percent_complete(40);
    PGME_PROGRAMMER other;
    std::uint32_t other_meter = 0;
    other.set_progress_func(&record_progress);
    other.set_external_progress_meter(&other_meter);
    other.set_percent_complete(40); // another object, same process-wide last value
    EXPECT_EQ(other_meter, 0u);
    other.set_percent_complete(41);
    EXPECT_EQ(reported, (std::vector<unsigned>{40, 41}));
    EXPECT_EQ(other_meter, 41u);
    // 41 was already reported through the other programmer, so this call does nothing and this
    // meter keeps its older 40.
    programmer.set_percent_complete(41);
    EXPECT_EQ(meter, 40u);
}

TEST_F(PgmeProgress, ProgressWorksWithoutFunctionOrMeter)
{
    PGME_PROGRAMMER bare;
    // The fixture's function belongs to another programmer, so nothing is recorded, yet the shared
    // last percentage still moves.
    bare.set_percent_complete(55);
    EXPECT_EQ(PGME_PROGRAMMER::get_last_percent(), 55);
    EXPECT_TRUE(reported.empty());
}

TEST_F(PgmeProgress, DownloadCallbackReportsShareOfTotal)
{
    PGME_PROGRAMMER_TEST_ACCESS::download_progress(programmer, 1000, 250);
    // count * 100 would not fit in 32 bits: the percentage is computed in 64.
    PGME_PROGRAMMER_TEST_ACCESS::download_progress(programmer, 4000000000u, 3000000000ul);
    EXPECT_EQ(reported, (std::vector<unsigned>{25, 75}));
}

TEST_F(PgmeProgress, DownloadCallbackWithZeroTotalReportsNothing)
{
    // With a total of 0 there is no share to compute, so the callback must return before dividing,
    // whatever the count.
    PGME_PROGRAMMER_TEST_ACCESS::download_progress(programmer, 0, 0);
    PGME_PROGRAMMER_TEST_ACCESS::download_progress(programmer, 0, 77);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(meter, 1234u);
}

TEST(PgmeProgrammer, ConvertJtagClockToString)
{
    // The unit is the largest one that divides the clock without a remainder: 1001000 is 1001 kHz,
    // 1500 stays in Hz, and 16000000000 is 16000 MHz since no larger unit exists. A clock of 0
    // gives an empty text.
    const struct
    {
        unsigned long hz;
        const char* text;
    } cases[] = {
        {0, ""}, {6000000, "6 MHz"}, {1000000, "1 MHz"}, {24000, "24 kHz"}, {1500, "1500 Hz"},
        {2500, "2500 Hz"}, {1, "1 Hz"}, {16000000000ul, "16000 MHz"}, {1001000, "1001 kHz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PGME_PROGRAMMER::convert_jtagclk_to_string(c.hz, true), c.text) << c.hz;
}

TEST(PgmeProgrammer, StopFlagSetFromAnotherThreadIsSeenThroughGetterAndPointer)
{
    PGME_PROGRAMMER programmer;
    EXPECT_FALSE(programmer.get_user_stop());
    // The address is that of the live flag, not of a copy, so the store made by the other thread
    // shows up through it.
    bool* flag = programmer.get_user_stop_ptr();
    std::thread stopper([&] { programmer.set_user_stop(true); });
    // Poll the way the algorithm library does, through the handed-out address.
    while (!std::atomic_ref<bool>(*flag).load())
        std::this_thread::yield();
    stopper.join();
    EXPECT_TRUE(programmer.get_user_stop());
    programmer.set_user_stop(false);
    EXPECT_FALSE(*flag);
}

TEST(PgmeProgrammer, RemoveDeviceChainElementTakesOnlyTheFirstMatch)
{
    // The elements are only compared by address, never used.
    alignas(8) char storage[3][8];
    auto element = [&](int i) { return reinterpret_cast<PGM_CHAIN_ELEMENT*>(storage[i]); };
    std::vector<PGM_CHAIN_ELEMENT*> chain = {element(0), element(1), element(0)};
    PGME_PROGRAMMER programmer;
    programmer.remove_device_chain_element(element(0)); // no chain yet: nothing happens
    // The programmer keeps the address of the caller's vector, so the removals below change chain
    // itself.
    programmer.set_device_chain(&chain);
    EXPECT_EQ(programmer.get_device_chain(), &chain);

    // This element is not in the chain, which must stay as it is; the next call takes out the
    // first of two equal entries and leaves the second.
    programmer.remove_device_chain_element(element(2));
    EXPECT_EQ(chain, (std::vector<PGM_CHAIN_ELEMENT*>{element(0), element(1), element(0)}));
    programmer.remove_device_chain_element(element(0));
    EXPECT_EQ(chain, (std::vector<PGM_CHAIN_ELEMENT*>{element(1), element(0)}));
}

TEST(PgmeProgrammer, DebugPrintTracesUnderTheEngineModule)
{
    std::vector<std::string> lines;
    MSG_DEBUG_SINK previous = msg_set_debug_sink([&](const std::string& module, int level, const std::string& text) {
        lines.push_back(module + "/" + std::to_string(level) + "/" + text);
    });
    PGME_PROGRAMMER programmer;
    EXPECT_TRUE(pgme_debug_print(2, "%s", "one line"));
    EXPECT_TRUE(programmer.release_hardware());
    EXPECT_FALSE(programmer.request_hardware()); // no cable selected
    // The sink writes into the local vector by reference, so the earlier one is put back before
    // that vector goes away.
    msg_set_debug_sink(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"PGME/2/one line", "PGME/2/Release Hardware", "PGME/2/Request Hardware"}));
}

TEST(PgmeProgrammer, EngineModuleIsRegisteredAtLoad)
{
    const std::vector<std::string> modules = mem_registered_modules();
    EXPECT_NE(std::find(modules.begin(), modules.end(), "PGME"), modules.end());
}

} // namespace
