// The SDM library driving device 2 of a 3-device simulated chain through the JTAG client.
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "support/message_recorder.h"
#include "support/sdm_builders.h"
#include "support/sdm_util_calls.h"
#include "support/sdm_world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Fixture for the tests below: the base supplies the simulated chain and its element list, and
// this class puts the utility on element 1, counted from zero. Construction stops short of init(),
// so a test that needs the utility calls init() itself, while others can run a different engine on
// the same chain.
class SdmOverJtag : public ::testing::Test, public SDM_CHAIN_FIXTURE {
protected:
    SdmOverJtag()
    {
        // The factory returns a base pointer; the downcast holds because PGMALGO_ENGINE_SDM_UTIL
        // asks for this class. The unique_ptr takes ownership.
        util.reset(static_cast<PGMALGO_DO_SDM_UTIL*>(
            PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_SDM_UTIL, elements.get(), 1, chain)));
    }

    std::string take_pending() { return sdm_util_take_pending(*util); }
    bool send(uint32_t code, std::vector<uint32_t> args, std::vector<uint32_t>* response = nullptr)
    {
        return sdm_util_send(*util, code, std::move(args), response);
    }

    // Scans the chain in two passes: the first call has no buffer and yields the count, the second
    // fills a vector of that size.
    std::vector<HWL_DEVICE> devices()
    {
        unsigned long count = 0;
        hwl_read_device_chain(chain, &count, nullptr, true);
        std::vector<HWL_DEVICE> records(count);
        hwl_read_device_chain(chain, &count, records.data(), true);
        return records;
    }

    std::unique_ptr<PGMALGO_DO_SDM_UTIL> util;
};

TEST_F(SdmOverJtag, MailboxRoundTripAndErrorResponse)
{
    ASSERT_NE(chain, nullptr);
    ASSERT_TRUE(util->init());
    std::vector<uint32_t> response;
    ASSERT_TRUE(send(0x10, {}, &response));
    // The header carries the number of data words from bit 12 up, so 0x00001000 announces the
    // single IDCODE word after it.
    EXPECT_EQ(response, (std::vector<uint32_t>{0x00001000, SDM_TEST_IDCODE}));

    // A refused command is a failed call that still hands back the response: one header word whose
    // low 11 bits are the error code.
    EXPECT_FALSE(send(0x6FF, {1, 2, 3}, &response));
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(util->decode_response_error_code(response[0] & 0x7FF), "Error code 0x001: Invalid command");
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");
    // The log covers init() as well, so this also shows that init() sent no command.
    EXPECT_EQ(sdm.mailbox().command_log(), (std::vector<uint32_t>{0x010, 0x6FF})) << "the utility sends nothing of its own";
    util->terminate(true);
}

TEST_F(SdmOverJtag, NoResponseTimesOutOnThePlatformClock)
{
    ASSERT_TRUE(util->init());
    // Makes the device stay silent for one 0x12 command; the fault is used up by it, as the last
    // line of the test shows.
    sdm.mailbox().inject({0x12, 0, true});
    const unsigned long long before = gen_clock_now_us();
    EXPECT_FALSE(send(0x12, {}));
    EXPECT_EQ(take_pending(), "EPGMALGO_NO_RESPONSE");
    // The wait is measured on the platform clock in microseconds: at least one second has to pass
    // before the call gives up.
    EXPECT_GE(gen_clock_now_us() - before, 1000000u);
    EXPECT_TRUE(send(0x12, {})); // the next command is answered again
}

TEST_F(SdmOverJtag, QspiOperationsReachTheFlashModel)
{
    ASSERT_TRUE(util->init());
    SIM_SDM_QSPI_FLASH& flash = *sdm.state().qspi[0];
    ASSERT_TRUE(util->qspi_open());
    ASSERT_TRUE(util->qspi_init(0));
    // The device refuses chip 2, and the failure must leave chip 0 selected, because the calls
    // below work on flash 0.
    EXPECT_FALSE(util->qspi_init(2));
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");

    uint8_t* id = nullptr;
    // The call allocates the bytes it returns, and the caller releases them with delete[]; the
    // same goes for qspi_read below.
    ASSERT_TRUE(util->qspi_read_register(0x9F, 3, &id));
    EXPECT_EQ((std::vector<uint8_t>{id[0], id[1], id[2]}), (std::vector<uint8_t>{0x20, 0xBA, 0x19}));
    delete[] id;

    const std::vector<uint32_t> words{0x03020100, 0x07060504, 0xCAFEBABE};
    ASSERT_TRUE(util->qspi_write(0x2000, 3, words.data()));
    // Words are stored low byte first, so offset 5 is the second byte of the second word,
    // 0x07060504.
    EXPECT_EQ(flash.bytes()[0x2005], 0x05);
    EXPECT_TRUE(util->qspi_verify(0x2000, 3, words.data()));
    uint32_t* read = nullptr;
    // Byte address 0x2008 is 0x2000 plus two words of four bytes, which is the third word written.
    ASSERT_TRUE(util->qspi_read(0x2008, 1, &read));
    EXPECT_EQ(read[0], 0xCAFEBABEu);
    delete[] read;

    // Erased bytes read 0xFF, so the verify that passed before must now fail with its own message.
    ASSERT_TRUE(util->qspi_erase(0x2000, 4096));
    EXPECT_EQ(flash.bytes()[0x2005], 0xFF);
    EXPECT_FALSE(util->qspi_verify(0x2000, 3, words.data()));
    EXPECT_EQ(take_pending(), "EPGMALGO_VERIFY_FAILED");
    // 256 KB is the first address behind the flash. The error is the device's answer, not an
    // argument check in the utility.
    EXPECT_FALSE(util->qspi_write(256 * 1024, 1, words.data()));
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");
    ASSERT_TRUE(util->qspi_close());
    EXPECT_FALSE(sdm.state().qspi_open);
}

TEST_F(SdmOverJtag, RsuAndHpsReset)
{
    ASSERT_TRUE(util->init());
    sdm.state().rsu.state = 0x1234;
    PGMALGO_RSU_STATUS status;
    ASSERT_TRUE(util->rsu_get_status(status));
    EXPECT_EQ(status.texts[PGMALGO_RSU_STATE], "0x00001234");
    ASSERT_TRUE(util->rsu_image_update(0x00020000));
    EXPECT_EQ(sdm.state().rsu.updates, std::vector<uint64_t>{0x00020000});

    // Command 71 with argument 1 is a warm reset and without arguments a cold one; the sum below
    // shows that each command reset the HPS once.
    EXPECT_TRUE(send(71, {1}));
    EXPECT_TRUE(sdm.state().hps.last_reset_warm);
    EXPECT_TRUE(send(71, {}));
    EXPECT_FALSE(sdm.state().hps.last_reset_warm);
    EXPECT_EQ(sdm.state().hps.warm_resets + sdm.state().hps.cold_resets, 2u);
}

TEST_F(SdmOverJtag, TraceCaptureWritesItsFile)
{
    const std::string path = gen_create_temp_file(gen_get_temp_path(), "sdmtrace");
    sdm.state().trace_buffer = {0x0BADF00D};
    std::unique_ptr<PGMALGO> trace(
        PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_DEBUG_TRACE, elements.get(), 1, chain));
    ASSERT_TRUE(trace->init());
    // Path and level are set after init(), so execute() is the step that has to pick them up from
    // the element.
    elements[1].set_path(path);
    elements[1].set_debug_trace_level(1);
    ASSERT_TRUE(trace->execute());
    trace->terminate(true);
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    // The trace word is written as eight upper-case hex digits without a 0x prefix.
    EXPECT_EQ(first, "0BADF00D");
    std::remove(path.c_str());
}

TEST_F(SdmOverJtag, ConfigurationThroughARegisteredAlgorithm)
{
    std::map<std::string, PGMALGO_ENGINE_TYPE> keys;
    // Operation mask 0x1 is programming alone, so exactly one key comes back, and it is used for
    // both runs below.
    PGMALGO::gen_operation_keys(0x1, "FAM:CONFIG:", PGMALGO_ENGINE_CONFIG, &keys);
    ASSERT_EQ(keys.size(), 1u);
    const std::string key = keys.begin()->first;

    const std::vector<uint8_t> design = sdm_build_design(12000, {.adds_tap = true, .tap_idcode = 0x4BA06477, .tap_ir_length = 4});
    elements[1].set_bv(design.data());
    elements[1].set_bv_size(design.size());
    elements[1].set_flags(uint32_t(PGMALGO::get_algo_db_info(key).flags));
    bool stop = false;
    std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object(key, elements.get(), 1, chain, PGMALGO_ENGINE_CONFIG, 0,
                                                              nullptr, &stop, 0, nullptr));
    ASSERT_NE(algo, nullptr);
    ASSERT_TRUE(algo->init());
    ASSERT_TRUE(algo->execute());
    algo->terminate(true);

    EXPECT_TRUE(sdm.state().conf_done());
    // The design's TAP joins the chain by itself: the next scan shows it in front of the SDM, and the
    // element list follows.
    const std::vector<HWL_DEVICE> chain_now = devices();
    // Three devices plus the new TAP make four. The TAP takes index 1 and pushes the SDM to index
    // 2, in the scan and in the element list alike.
    ASSERT_EQ(chain_now.size(), 4u);
    EXPECT_EQ(chain_now[1].idcode, 0x4BA06477u);
    EXPECT_EQ(chain_now[2].idcode, SDM_TEST_IDCODE);
    ASSERT_EQ(elements.get()->size(), 4u);
    EXPECT_TRUE(elements[1].get_partial_init());
    EXPECT_EQ(elements[1].get_idcode(), 0x4BA06477u);
    EXPECT_EQ(elements[1].get_ir_length(), 4u);
    EXPECT_EQ(elements[2].get_idcode(), SDM_TEST_IDCODE);

    // A plain design takes the TAP away again.
    const std::vector<uint8_t> plain = sdm_build_design(64);
    // The SDM is now element 2, so both the data and the device index of the second run have to
    // move there; index 1 would address the design's TAP.
    elements[2].set_bv(plain.data());
    elements[2].set_bv_size(plain.size());
    // reset() receives the finished new object before it deletes the old one, so both exist for a
    // moment; the old one has been terminated by then.
    algo.reset(PGMALGO::create_algo_object(key, elements.get(), 2, chain, PGMALGO_ENGINE_CONFIG, 0, nullptr,
                                           &stop, 0, nullptr));
    ASSERT_TRUE(algo->init());
    ASSERT_TRUE(algo->execute());
    algo->terminate(true);
    EXPECT_EQ(devices().size(), 3u);
    EXPECT_EQ(elements.get()->size(), 3u);
}

TEST_F(SdmOverJtag, StopFlagEndsALongRun)
{
    // Static because a lambda without captures can still reach it and convert to a plain function
    // pointer. It is cleared on the next line since a static keeps its value when the test is
    // repeated in one process.
    static bool stop = false;
    stop = false;
    const std::vector<uint8_t> design = sdm_build_design(200000);
    elements[1].set_bv(design.data());
    elements[1].set_bv_size(design.size());
    std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object(
        "FAM:CONFIG:PROGRAM", elements.get(), 1, chain, PGMALGO_ENGINE_CONFIG, 0,
        [](unsigned percent) { stop = stop || percent >= 20; }, &stop, 0, nullptr));
    // The recorder has to exist before the run to catch the messages that it emits.
    PGMTEST_MESSAGE_RECORDER messages;
    ASSERT_TRUE(algo->init());
    EXPECT_FALSE(algo->execute());
    algo->terminate(false);
    EXPECT_FALSE(sdm.state().conf_done());
    // The stop is requested at 20 percent, and the bound of one half leaves room for data sent
    // before the flag is noticed.
    EXPECT_LT(sdm.state().received.size(), design.size() / 2);
    EXPECT_EQ(messages.identifiers(), std::vector<std::string>{"EPGMALGO_OPERATION_STOPPED"});
}

TEST_F(SdmOverJtag, JtagErrorsAreFailedCallsWithAMessage)
{
    // Index 7 lies outside the element list of three. Creating the object still works; the error
    // shows up in init().
    std::unique_ptr<PGMALGO_DO_SDM_UTIL> far(static_cast<PGMALGO_DO_SDM_UTIL*>(
        PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_SDM_UTIL, elements.get(), 7, chain)));
    EXPECT_FALSE(far->init());
    // Checked first because the next line dereferences the pointer.
    ASSERT_NE(far->m_pending_message, nullptr);
    EXPECT_EQ(far->m_pending_message->get_identifier(), "EPGMALGO_JTAG_ERROR");
}

} // namespace
