/*
 * Drives the utility's calls against a simulated SDM and checks both ends: what the call returns,
 * and what the simulated device state holds afterwards. A failed call returns false or an error
 * code and leaves a pending message, which the tests take and compare by identifier. The fixture
 * tests send their commands over the chain to the simulated mailbox, whose log and one-shot faults
 * they use. The last test attaches a scripted simulator instead, so that commands bypass the
 * chain.
 */
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "support/sdm_scripted.h"
#include "support/sdm_util_calls.h"
#include "support/sdm_world.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The utility on device 1 of three elements: the SDM of the test chain, reached over the JTAG client.
class SdmUtil : public ::testing::Test, public SDM_CHAIN_FIXTURE {
protected:
    // The base class is built first, so the simulated state and the element list exist when the
    // utility is created on them.
    SdmUtil()
    {
        // A second flash with another id and a smaller size than flash 0 makes it visible which
        // chip a command reached.
        state.qspi[1] = std::make_unique<SIM_SDM_QSPI_FLASH>(0x0018BAC2, 64 * 1024);
        util.reset(static_cast<PGMALGO_DO_SDM_UTIL*>(
            PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_SDM_UTIL, elements.get(), 1, chain)));
    }
    // The destructor body runs before members and bases are destroyed, so the utility is
    // terminated while the chain is still there.
    ~SdmUtil() override { util->terminate(true); }

    std::string take_pending() { return sdm_util_take_pending(*util); }
    bool send(uint32_t code, std::vector<uint32_t> args, std::vector<uint32_t>* response = nullptr)
    {
        return sdm_util_send(*util, code, std::move(args), response);
    }

    std::unique_ptr<PGMALGO_DO_SDM_UTIL> util;
};

TEST_F(SdmUtil, MailboxRoundTripAndDecoding)
{
    // The fields of 0x13002012 can be read off: code 0x012 in the low bits, length 2 from bit 12,
    // then 3 from bit 24 and 1 from bit 28.
    EXPECT_EQ(PGMALGO_DO_SDM_UTIL::build_command_header(0x12, 2, 3, 1), 0x13002012u);
    std::vector<uint32_t> response;
    ASSERT_TRUE(send(0x12, {}, &response));
    // Length 2 from bit 12 gives 0x00002000, followed by the two chip id words.
    EXPECT_EQ(response, (std::vector<uint32_t>{0x00002000, state.chip_id[0], state.chip_id[1]}));
    EXPECT_EQ(mailbox.command_log().back(), 0x12u);
    EXPECT_EQ(util->decode_command(0x12, nullptr, 1, true), "Command 0x012 (GET_CHIPID), 0 argument word(s)\n");
    EXPECT_NE(util->decode_response(response.data(), 3, true).find("89ABCDEF 01234567"), std::string::npos);
}

TEST_F(SdmUtil, ErrorResponsesLeaveAPendingMessage)
{
    std::vector<uint32_t> response;
    EXPECT_FALSE(send(0x6FF, {}, &response));
    ASSERT_EQ(response.size(), 1u);
    // The low 11 bits of the header hold the error code; the mask keeps the length field out of
    // it.
    EXPECT_EQ(response[0] & 0x7FF, 0x001u);
    EXPECT_EQ(util->decode_response_error_code(response[0] & 0x7FF), "Error code 0x001: Invalid command");
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");

    // With no answer at all the response vector ends up empty, even though it held a word from the
    // call before.
    mailbox.inject({0x10, 0, true});
    EXPECT_FALSE(send(0x10, {}, &response));
    EXPECT_TRUE(response.empty());
    EXPECT_EQ(take_pending(), "EPGMALGO_NO_RESPONSE");

    // Here an answer does arrive but is cut short, which is reported separately from silence.
    mailbox.inject({0x12, 0, false, true});
    EXPECT_FALSE(send(0x12, {}, &response));
    EXPECT_EQ(take_pending(), "EPGMALGO_SHORT_RESPONSE");

    EXPECT_FALSE(util->send_command(nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(take_pending(), "EPGMALGO_INVALID_ARGUMENT");
}

TEST_F(SdmUtil, QspiOperationsChangeAndReadTheFlash)
{
    ASSERT_TRUE(util->qspi_open());
    // Selects the second flash; the id bytes below are those of 0x0018BAC2, lowest byte first.
    ASSERT_TRUE(util->qspi_init(1));
    uint8_t* id = nullptr;
    ASSERT_TRUE(util->qspi_read_register(0x9F, 3, &id));
    EXPECT_EQ(id[0], 0xC2);
    EXPECT_EQ(id[1], 0xBA);
    EXPECT_EQ(id[2], 0x18);
    delete[] id;

    // 1500 words are 6000 bytes. Word i is i times 0x01010101, cut to 32 bits, so neighbouring
    // words differ and a shifted transfer would be noticed.
    std::vector<uint32_t> image(1500);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint32_t(i * 0x01010101u);
    // The data ends at 16 + 6000 = 6016, so 8192 erased bytes cover all of it.
    ASSERT_TRUE(util->qspi_erase(0, 8192));
    ASSERT_TRUE(util->qspi_write(0x10, uint32_t(image.size()), image.data())); // spans two transfers
    EXPECT_TRUE(util->qspi_verify(0x10, uint32_t(image.size()), image.data()));
    // Offset 0x14 is the first byte of word 1, 0x01010101. The same offset in flash 0 stays
    // erased, so the write went to the selected chip only.
    EXPECT_EQ(state.qspi[1]->bytes()[0x14], 0x01);
    EXPECT_EQ(state.qspi[0]->bytes()[0x14], 0xFF);

    uint32_t* words = nullptr;
    ASSERT_TRUE(util->qspi_read(0x10 + 4 * 1499, 1, &words));
    EXPECT_EQ(words[0], image[1499]);
    delete[] words;

    // Only words 0 to 1019 lie below address 4096 and are lost; the rest still match. Verify has
    // to fail on a partial difference too.
    ASSERT_TRUE(util->qspi_erase(0, 4096));
    EXPECT_FALSE(util->qspi_verify(0x10, uint32_t(image.size()), image.data()));
    EXPECT_EQ(take_pending(), "EPGMALGO_VERIFY_FAILED");

    // The range starts at the last word and runs one word past the end. The pointer still holds
    // the address freed above, so the call has to set it to null on failure.
    EXPECT_FALSE(util->qspi_read(64 * 1024 - 4, 2, &words));
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");
    EXPECT_TRUE(util->qspi_close());
}

TEST_F(SdmUtil, BadArgumentsAreRefusedBeforeTheDevice)
{
    // Opened first, so a closed interface cannot be the reason for the refusals below.
    ASSERT_TRUE(util->qspi_open());
    const size_t commands = mailbox.command_log().size();
    // 2048 words are 0x2000 bytes; from 0xFFFFF000 they would end at 0x1000 in 32-bit arithmetic.
    // The words are zero, so a wrapped write would show against the erased 0xFF.
    std::vector<uint32_t> words(2048, 0);
    // A range that would wrap past 4 GB must not reach address 0 of the flash.
    EXPECT_FALSE(util->qspi_write(0xFFFFF000, uint32_t(words.size()), words.data()));
    uint32_t* read = nullptr;
    // The byte count, four times 0xFFFFFFFF, does not fit in 32 bits.
    EXPECT_FALSE(util->qspi_read(0, 0xFFFFFFFF, &read));
    EXPECT_FALSE(util->qspi_verify(0, 4, nullptr));
    // The header announces three argument words, but only one follows it.
    const uint32_t inconsistent[2] = {PGMALGO_DO_SDM_UTIL::build_command_header(0x10, 3, 0, 0), 0};
    EXPECT_FALSE(util->send_command(inconsistent, 2, nullptr, nullptr, nullptr));
    EXPECT_EQ(take_pending(), "EPGMALGO_INVALID_ARGUMENT");
    // An unchanged log length shows that none of the refused calls reached the device.
    EXPECT_EQ(mailbox.command_log().size(), commands);
    EXPECT_EQ(state.qspi[0]->bytes()[0], 0xFF);
}

TEST_F(SdmUtil, QspiOpenFailsOnceThenSucceeds)
{
    // The fault applies to one open only, so the retry below succeeds.
    mailbox.fail_qspi_open_once();
    EXPECT_FALSE(util->qspi_open());
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");
    EXPECT_TRUE(util->qspi_open());
    // This call and the register read below return a code rather than a bool: 0 is success,
    // otherwise it is the device's error code.
    EXPECT_EQ(util->qspi_reset(true), 0u);
    EXPECT_EQ(state.qspi[0]->reset_count(), 1u);
    state.qspi_open = false; // the device lost the interface: status calls answer its error code
    EXPECT_EQ(util->qspi_read_register_advance(0x9F, 3, 0, 0, 0, nullptr), uint32_t(sdm_mbox::QSPI_NOT_OPEN));
    EXPECT_EQ(take_pending(), "EPGMALGO_MAILBOX_ERROR");
}

TEST_F(SdmUtil, StatusRsuAndHpsReset)
{
    PGMALGO_CONFIG_STATUS config;
    ASSERT_TRUE(util->get_config_status(config));
    EXPECT_FALSE(config.soft_status[1]);

    state.rsu.retry_counter = 3;
    PGMALGO_RSU_STATUS rsu;
    ASSERT_TRUE(util->rsu_get_status(rsu));
    EXPECT_EQ(rsu.texts[PGMALGO_RSU_CURRENT_IMAGE], "0x0000000000100000");
    EXPECT_TRUE(rsu.has_extended);
    EXPECT_EQ(rsu.texts[PGMALGO_RSU_RETRY_COUNTER], "0x00000003");

    ASSERT_TRUE(util->rsu_image_update(0x30000));
    // One flag per call; together the two calls bring the retry counter from 3 to 0 and clear the
    // log once.
    ASSERT_TRUE(util->rsu_stage_notify(true, false, false, 0));
    ASSERT_TRUE(util->rsu_stage_notify(false, true, false, 0));
    EXPECT_EQ(state.rsu.updates, std::vector<uint64_t>{0x30000});
    EXPECT_EQ(state.rsu.retry_counter, 0u);
    EXPECT_EQ(state.rsu.log_clears, 1u);

    EXPECT_TRUE(send(71, {1}));
    EXPECT_TRUE(send(71, {}));
    EXPECT_EQ(state.hps.warm_resets, 1u);
    EXPECT_EQ(state.hps.cold_resets, 1u);

    uint32_t* words = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(util->get_boot_status(&words, &count));
    EXPECT_EQ(count, 2u);
    delete[] words;
    std::string pmf;
    EXPECT_TRUE(util->get_pmf_diag_status(pmf));
    EXPECT_EQ(pmf, "PMF OK");
}

TEST_F(SdmUtil, HpsImageThroughSendProgramData)
{
    gen_clock_set_virtual(true);
    const std::vector<uint8_t> image = sdm_build_design(10000);
    // The result is an error text, so the empty string means success; missing data must give a
    // non-empty one.
    EXPECT_EQ(util->send_program_data(image.data(), image.size(), 1000), "");
    EXPECT_EQ(state.configured_design, image);
    EXPECT_NE(util->send_program_data(nullptr, 0, 1000), "");
}

TEST_F(SdmUtil, PufDataLandsInTheLastSectorsOfTheFlash)
{
    const uint32_t words[3] = {0x11111111, 0x22222222, 0x33333333};
    ASSERT_TRUE(util->qspi_write_puf_data_block(words, 3, 3, true));
    const auto& flash = state.qspi[0]->bytes();
    // Section 3 lands in the third 4 KB sector of the last 64 KB: 0x40000 - 0x10000 + 0x2000 =
    // 0x32000.
    const size_t at = flash.size() - 0x10000 + 2 * 0x1000;
    EXPECT_EQ(flash[at], 3);      // section
    EXPECT_EQ(flash[at + 4], 1);  // flag
    EXPECT_EQ(flash[at + 8], 3);  // word count
    // The data follows three header words, hence offset 12.
    EXPECT_EQ(flash[at + 12], 0x11);
    // The test never opens the interface itself, and the call must not leave it open.
    EXPECT_FALSE(state.qspi_open);
    ASSERT_TRUE(util->qspi_write_bos_partition(words, 1, PGMALGO_BOS_SECTION_PHD));
    // Section 0 is refused.
    EXPECT_FALSE(util->qspi_write_bos_partition(words, 1, 0));
}

TEST_F(SdmUtil, NamedFlashFunctions)
{
    PGMALGO_PARAM* id = PGMALGO_PARAM::alloc_dword(util.get(), 0, true, "");
    PGMALGO_PARAM* size = PGMALGO_PARAM::alloc_dword(util.get(), 0, true, "");
    ASSERT_TRUE(util->do_func("set_flash_detect_mode", {PGMALGO_PARAM::alloc_bool(util.get(), true, true, "")}));
    EXPECT_TRUE(util->m_flash_detect_mode);
    ASSERT_TRUE(util->do_func("get_flash_id", {id}));
    // The three id bytes 20 BA 19 are packed with the first one lowest.
    EXPECT_EQ(id->get_dword(0), 0x0019BA20u);
    ASSERT_TRUE(util->do_func("get_flash_size", {size}));
    EXPECT_EQ(size->get_dword(0), 256u * 1024);
    // Both start at 9, so a half that the function failed to write would show in the combined
    // 64-bit size.
    PGMALGO_PARAM* high = PGMALGO_PARAM::alloc_dword(util.get(), 9, true, "");
    PGMALGO_PARAM* low = PGMALGO_PARAM::alloc_dword(util.get(), 9, true, "");
    ASSERT_TRUE(util->do_func("get_flash_size_bytes", {high, low}));
    EXPECT_EQ(uint64_t(high->get_dword(0)) << 32 | low->get_dword(0), SIM_SDM_STATE::SDMMC_BYTES);
    // The function needs both halves; a single parameter is an argument error, whereas an unknown
    // name further down has its own message.
    EXPECT_FALSE(util->do_func("get_flash_size_bytes", {high}));
    EXPECT_EQ(take_pending(), "EPGMALGO_INVALID_ARGUMENT");
    EXPECT_TRUE(util->do_func("write_status_check", {}));
    EXPECT_TRUE(util->do_func("cb_status_check", {}));
    EXPECT_FALSE(util->do_func("no_such_function", {}));
    EXPECT_EQ(take_pending(), "EPGMALGO_UNKNOWN_FUNCTION");
}

} // namespace

namespace {

TEST(SdmUtilSimulator, CommandsGoToTheSimulatorAndNeverToTheCable)
{
    // Declared first and therefore destroyed last, so the chain outlives the utility that refers
    // to it.
    SDM_CHAIN_FIXTURE world;
    PGMTEST_SCRIPTED_SDM simulator;
    simulator.answer = {0x00001000, 0x12345678};
    std::unique_ptr<PGMALGO_DO_SDM_UTIL> util(static_cast<PGMALGO_DO_SDM_UTIL*>(
        PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_SDM_UTIL, world.elements.get(), 1, world.chain)));
    // Attached before init(), so that step already runs with the simulator in place.
    util->set_simulator(&simulator);
    EXPECT_EQ(util->get_simulator(), &simulator);

    ASSERT_TRUE(util->init());
    std::vector<uint32_t> response;
    ASSERT_TRUE(sdm_util_send(*util, 0x10, {}, &response));
    EXPECT_EQ(response, simulator.answer);
    using EXCHANGE = PGMTEST_SCRIPTED_SDM::EXCHANGE;
    EXPECT_EQ(simulator.exchanges, (std::vector<EXCHANGE>{{1, {0x010}}})) << "the utility sends nothing of its own";
    EXPECT_TRUE(world.mailbox.command_log().empty()); // the SDM on the chain heard nothing

    // An empty answer from the simulator counts as no response, just as silence on the chain does.
    simulator.answer.clear();
    EXPECT_FALSE(sdm_util_send(*util, 0x10, {}, &response));
    EXPECT_TRUE(response.empty());
    EXPECT_EQ(sdm_util_take_pending(*util), "EPGMALGO_NO_RESPONSE");
    util->terminate(true);
}

} // namespace
