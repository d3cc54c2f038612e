/*
 * Runs algorithm objects against a simulated SDM and checks what reaches it and what comes back. A
 * test puts its input into element 1, run() creates the object for an engine type and drives it,
 * and the test then compares the device state, the results stored in the element and the posted
 * messages. State, elements and recorded messages last for a whole test, so later runs build on
 * earlier ones and the expected message lists accumulate.
 */
#include "platform/proglib/algo/pgmalgo.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "support/message_recorder.h"
#include "support/sdm_world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

// The progress callback is a plain function without a context argument, so its reports go into a
// global, which the fixture constructor empties before each test.
std::vector<unsigned> g_progress;
void record_progress(unsigned percent) { g_progress.push_back(percent); }

// Algorithm objects for device 1 of three elements: the SDM of the test chain, reached over the
// JTAG client.
class SdmAlgorithms : public ::testing::Test, public SDM_CHAIN_FIXTURE {
protected:
    // A flash large enough for the longest design configured here: the device takes no design its
    // configuration flash could not hold.
    SdmAlgorithms() : SDM_CHAIN_FIXTURE(512 * 1024) { g_progress.clear(); }

    // Creates, runs and deletes the object as the engine does; returns the result.
    bool run(PGMALGO_ENGINE_TYPE type, uint32_t flags, const std::string& key = "FAM:X:PROGRAM")
    {
        elements[1].set_flags(flags);
        std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object(key, elements.get(), 1, chain, type, 0,
                                                                  record_progress, &stop, 0, nullptr));
        if (!algo)
            return false;
        // A failed init skips execute, but terminate is called either way and is told the result.
        bool ok = algo->init();
        ok = ok && algo->execute();
        algo->terminate(ok);
        return ok;
    }

    // Algorithms receive the address of this flag, so it has to outlive them; it stays false
    // except where a test raises it.
    bool stop = false;
    PGMTEST_MESSAGE_RECORDER messages;
};

TEST_F(SdmAlgorithms, ConfigurationRaisesConfDoneWithProgress)
{
    const std::vector<uint8_t> design = sdm_build_design(20000);
    // The element gets a bare pointer into the vector, so the vector must stay alive and unchanged
    // until the run is over.
    elements[1].set_bv(design.data());
    elements[1].set_bv_size(design.size());
    ASSERT_TRUE(run(PGMALGO_ENGINE_CONFIG, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT));
    EXPECT_TRUE(state.conf_done());
    EXPECT_EQ(state.configured_design, design);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.front(), 0u);
    EXPECT_EQ(g_progress.back(), 100u);
    // More than three reports show that progress is also given during the transfer, not just as 0
    // at the start and 100 at the end.
    EXPECT_GT(g_progress.size(), 3u);
}

TEST_F(SdmAlgorithms, FailedConfigurationAndMissingBitstreamArePosted)
{
    const std::vector<uint8_t> bad = sdm_build_design(64, {.corrupt = true});
    elements[1].set_bv(bad.data());
    elements[1].set_bv_size(bad.size());
    EXPECT_FALSE(run(PGMALGO_ENGINE_CONFIG, PGMALGO_FLAG_INPUT));
    // Without data the run has to fail with a message of its own, which is recorded after the one
    // from the corrupt design.
    elements[1].set_bv(nullptr);
    EXPECT_FALSE(run(PGMALGO_ENGINE_SOF_CONFIG, PGMALGO_FLAG_INPUT));
    EXPECT_EQ(messages.identifiers(), (std::vector<std::string>{"EPGMALGO_CONFIG_FAILED", "EPGMALGO_MISSING_DATA"}));
    // The message counts devices from one: element 1 is reported as index 2.
    EXPECT_EQ(messages.records.back().text, "No configuration data to send to the device at index 2");
}

TEST_F(SdmAlgorithms, StopFlagEndsALongRun)
{
    const std::vector<uint8_t> design = sdm_build_design(400000);
    elements[1].set_bv(design.data());
    elements[1].set_bv_size(design.size());
    // Another thread would set the flag; the progress callback stands in for it here.
    static bool* stop_flag = nullptr;
    // A lambda passed as a plain function pointer cannot capture the fixture, so it reaches the
    // flag through this static pointer, set anew on each run of the test.
    stop_flag = &stop;
    elements[1].set_flags(PGMALGO_FLAG_INPUT);
    std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object(
        "K", elements.get(), 1, chain, PGMALGO_ENGINE_CONFIG, 0,
        [](unsigned percent) { if (percent >= 10) *stop_flag = true; }, &stop, 0, nullptr));
    ASSERT_TRUE(algo->init());
    EXPECT_FALSE(algo->execute());
    EXPECT_FALSE(state.conf_done());
    // The stop is requested at 10 percent, and the limit of a fifth leaves room for data sent
    // before the flag is noticed. For a design of 400000 bytes the device must have received fewer
    // than 80000.
    EXPECT_LT(state.received.size(), design.size() / 5);
    EXPECT_EQ(messages.identifiers(), std::vector<std::string>{"EPGMALGO_OPERATION_STOPPED"});
}

TEST_F(SdmAlgorithms, QspiProgramVerifyAndExamine)
{
    std::vector<uint8_t> image(10000);
    // Mixing in the high byte makes neighbouring 256-byte blocks differ, so a block written to the
    // wrong place shows up: byte 0 is 0x00, but byte 256 is 0x01.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i ^ (i >> 8));
    state.qspi[0]->load(0, std::vector<uint8_t>(12000, 0x00)); // old content: programming must erase first
    auto* info = new PGMALGO_FLASH_INFO_QSPI("QSPI512", 64 * 1024, image.data(), image.size(), 0, 1);
    // The pointer is kept to look at the read-back later, so the info must remain in the element
    // until the last check.
    elements[1].add_flash_info(info);
    ASSERT_TRUE(run(PGMALGO_ENGINE_QSPI, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_VERIFY | PGMALGO_FLAG_INPUT));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), state.qspi[0]->bytes().begin()));
    // The last sector was erased whole; its bytes past the image hold their old content again.
    EXPECT_EQ(state.qspi[0]->bytes()[image.size()], 0x00);
    // Offset 11999 is the last byte of the 12000 loaded before; offset 12000 was not part of them
    // and reads as erased, 0xFF.
    EXPECT_EQ(state.qspi[0]->bytes()[11999], 0x00);
    EXPECT_EQ(state.qspi[0]->bytes()[12000], 0xFF);

    // The image holds 0x64 at offset 100, so a zero there is a single wrong byte that verify must
    // find.
    state.qspi[0]->load(100, {0x00});
    EXPECT_FALSE(run(PGMALGO_ENGINE_QSPI, PGMALGO_FLAG_VERIFY | PGMALGO_FLAG_INPUT));
    EXPECT_EQ(messages.identifiers(), std::vector<std::string>{"EPGMALGO_VERIFY_FAILED"});
    // The flash still holds the image, so a blank check cannot pass.
    EXPECT_FALSE(run(PGMALGO_ENGINE_QSPI, PGMALGO_FLAG_BLANK_CHECK));

    ASSERT_TRUE(run(PGMALGO_ENGINE_QSPI, PGMALGO_FLAG_EXAMINE | PGMALGO_FLAG_READ_BACK));
    // Examine reads the whole declared flash of 64 KB, not just the 10000 bytes programmed, and
    // the info then returns what was read: the altered byte 100 and the untouched byte 101.
    ASSERT_EQ(info->get_bv_n_bytes(), 64u * 1024);
    EXPECT_EQ(info->get_bv()[100], 0x00);
    EXPECT_EQ(info->get_bv()[101], image[101]);
    EXPECT_FALSE(state.qspi_open);
}

TEST_F(SdmAlgorithms, QspiOnAChipSelectWithoutFlashFails)
{
    // Examining takes no input, so the info carries neither image nor size.
    auto* info = new PGMALGO_FLASH_INFO_QSPI("QSPI", 4096, nullptr, 0, 0, 1);
    info->set_chip_select(3);
    elements[1].add_flash_info(info);
    EXPECT_FALSE(run(PGMALGO_ENGINE_QSPI, PGMALGO_FLAG_EXAMINE | PGMALGO_FLAG_READ_BACK));
    EXPECT_EQ(messages.identifiers(), std::vector<std::string>{"EPGMALGO_MAILBOX_ERROR"});
    EXPECT_FALSE(state.qspi_open); // closed again after the failure
}

TEST_F(SdmAlgorithms, SdmmcAndInternalFlashPartitions)
{
    std::vector<uint8_t> part(3000, 0x5A);
    // The info has no image for the whole flash; the data comes from the partition added next,
    // 3000 bytes at 0x8000. The last byte written is therefore at 0x8000 + 2999, and the one after
    // it keeps its zero.
    auto* sdmmc = new PGMALGO_FLASH_INFO_SDMMC("SDMMC", SIM_SDM_STATE::SDMMC_BYTES, nullptr, 0);
    sdmmc->add_flash_partition_info({part.data(), 0x8000, part.size()});
    elements[1].add_flash_info(sdmmc);
    ASSERT_TRUE(run(PGMALGO_ENGINE_SDMMC, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT));
    EXPECT_EQ(state.sdmmc.get(0x8000 + 2999), 0x5A);
    EXPECT_EQ(state.sdmmc.get(0x8000 + 3000), 0x00);
    ASSERT_TRUE(run(PGMALGO_ENGINE_SDMMC, PGMALGO_FLAG_READ_BACK));
    // Read-back covers the partition's 3000 bytes, not the full flash size given to the info.
    EXPECT_EQ(sdmmc->get_bv_n_bytes(), 3000u);

    // Drops the SDMMC info so that the element describes just the internal flash for the next run;
    // the sdmmc pointer is not used after this.
    elements[1].clear_flash_info();
    std::vector<uint8_t> image(5000, 0x3C);
    elements[1].add_flash_info(new PGMALGO_FLASH_INFO_INTERNAL_CONFIG("INTERNAL_CONFIG", 8192, image.data(), image.size()));
    ASSERT_TRUE(run(PGMALGO_ENGINE_INTERNAL_CONFIG, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_VERIFY | PGMALGO_FLAG_INPUT));
    EXPECT_EQ(state.internal_flash[4999], 0x3C);
    EXPECT_EQ(state.internal_flash[5000], 0xFF);
}

TEST_F(SdmAlgorithms, TraceCaptureWritesItsFile)
{
    const std::string path = gen_create_temp_file(gen_get_temp_path(), "sdmtrace");
    state.trace_buffer = {0xDEAD0001, 0xDEAD0002};
    std::unique_ptr<PGMALGO> trace(
        PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_DEBUG_TRACE, elements.get(), 1, chain));
    // Path and level are set after the object was created, so execute has to read them from the
    // element each time. The second execute below relies on this too, as it fails on the new path.
    elements[1].set_path(path);
    elements[1].set_debug_trace_level(2);
    ASSERT_TRUE(trace->execute());
    EXPECT_EQ(state.trace_level, 2u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Each captured word becomes eight hex digits and a newline, so two words fill the first 18
    // characters.
    EXPECT_EQ(text.str().substr(0, 18), "DEAD0001\nDEAD0002\n");
    EXPECT_NE(text.str().find("07020000"), std::string::npos); // the trace-level command itself
    std::remove(path.c_str());

    elements[1].set_path("/no/such/folder/trace.txt");
    EXPECT_FALSE(trace->execute());
    EXPECT_EQ(messages.identifiers(), std::vector<std::string>{"EPGMALGO_FILE_ERROR"});
}

TEST_F(SdmAlgorithms, KeysFusesPufAndAttestationReachTheDevice)
{
    auto* key = new uint8_t[4]{1, 2, 3, 4};
    elements[1].set_key_bv_and_size(key, 4);
    ASSERT_TRUE(run(PGMALGO_ENGINE_AKF_VOLATILE, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT));
    EXPECT_EQ(state.volatile_key, (std::vector<uint8_t>{1, 2, 3, 4}));

    // Eight bytes make two little-endian 32-bit words, 0x01 and 0x80, so the second word of bank 0
    // must read 0x80.
    const uint8_t fuses[8] = {0x01, 0, 0, 0, 0x80, 0, 0, 0};
    elements[1].add_fuse_bank_info(new PGMALGO_FUSE_BANK_INFO(0, 0, 2, fuses, nullptr, nullptr));
    ASSERT_TRUE(run(PGMALGO_ENGINE_FUSE, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT));
    EXPECT_EQ(state.fuse_banks[0][1], 0x80u);
    // Sets bit 8 of word 0 in the device itself. On read-back that bit lands in byte 1 of the
    // content as 0x01, which proves that the value comes from the device and not from the input.
    state.fuse_banks[0][0] |= 0x100;
    ASSERT_TRUE(run(PGMALGO_ENGINE_FUSE, PGMALGO_FLAG_READ_BACK));
    EXPECT_EQ(elements[1].get_fuse_bank_info(0)->get_content()[1], 0x01);

    // A PUF file: tag, byte count, layout, data; the device keeps the data only.
    PGMALGO_PUF_INFO puf(1, false);
    // Four bytes each for tag, count and layout plus two of data make 14; the count of 2 covers
    // the data alone.
    puf.set_bv(new uint8_t[14]{'P', 'U', 'F', 'D', 2, 0, 0, 0, 1, 0, 0, 0, 9, 8});
    puf.set_bv_size(14);
    elements[1].set_puf_info(puf);
    ASSERT_TRUE(run(PGMALGO_ENGINE_PUF, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT));
    EXPECT_EQ(state.puf_data, (std::vector<uint8_t>{9, 8}));
    ASSERT_TRUE(run(PGMALGO_ENGINE_PUF, PGMALGO_FLAG_READ_BACK));
    // Read from the device, the PUF is the bare two data bytes without the 12 bytes before them.
    EXPECT_EQ(elements[1].get_puf_info().get_readback_bv_size(), 2u);
    // Examined from flash, the PUF comes back as a whole file.
    elements[1].set_puf_info(PGMALGO_PUF_INFO(1, true));
    ASSERT_TRUE(run(PGMALGO_ENGINE_PUF, PGMALGO_FLAG_READ_BACK));
    EXPECT_TRUE(PGMALGO_PUF_INFO::check_puf_content(elements[1].get_puf_info().get_readback_bv(),
                                                    elements[1].get_puf_info().get_readback_bv_size()));

    state.certificates[1] = {0xAA, 0xBB};
    elements[1].get_attestation_info().set_attestation_flow(1);
    elements[1].get_attestation_info().add_attestation_cert(1);
    // Only certificate 1 exists in the device. Asking for 64 as well must not fail the run; its
    // data is simply null afterwards.
    elements[1].get_attestation_info().add_attestation_cert(64);
    ASSERT_TRUE(run(PGMALGO_ENGINE_ATTESTATION, PGMALGO_FLAG_READ_BACK, "FAM:ATTESTATION:EXAMINE"));
    ASSERT_NE(elements[1].get_attestation_info().get_cert_data(1), nullptr);
    EXPECT_EQ(elements[1].get_attestation_info().get_cert_data(1)->size, 2u);
    EXPECT_EQ(elements[1].get_attestation_info().get_cert_data(64), nullptr);

    ASSERT_TRUE(run(PGMALGO_ENGINE_DEVICE_INFO, PGMALGO_FLAG_READ_BACK));
    PGMALGO_TRACE_LOG_MGR packets;
    packets.set_packet_list(elements[1].get_trace_log_packets());
    uint32_t size = 0;
    const uint8_t* chip = packets.get_packet(11, size, false);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(chip[4], 0xEF);
    // None of the runs above may post a message, not even for the absent certificate.
    EXPECT_TRUE(messages.records.empty());
}

TEST_F(SdmAlgorithms, FactoriesAndTheTestSeam)
{
    // Index 7 lies beyond the three elements, and the reserved engine type below has no algorithm;
    // both give null instead of an object.
    EXPECT_EQ(PGMALGO::create_algo_object("K", elements.get(), 7, nullptr, PGMALGO_ENGINE_CONFIG, 0, nullptr,
                                          nullptr, 0, nullptr),
              nullptr);
    EXPECT_EQ(PGMALGO::create_algo_object("K", elements.get(), 1, nullptr, PGMALGO_ENGINE_RESERVED, 0, nullptr,
                                          nullptr, 0, nullptr),
              nullptr);

    std::vector<PGMALGO_CREATE_ARGS> seen;
    // The registered function refers to the local vector, so this key must not be used once the
    // test has ended; the other tests create their objects under different keys.
    PGMALGO::register_test_algorithm("FAM:CONFIG:PROGRAM", [&seen](const PGMALGO_CREATE_ARGS& args) {
        seen.push_back(args);
        return new PGMALGO(args);
    });
    std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object("FAM:CONFIG:PROGRAM", elements.get(), 2, nullptr,
                                                              PGMALGO_ENGINE_CONFIG, 0, record_progress, &stop, 0,
                                                              nullptr));
    ASSERT_NE(algo, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    // The registered function must get the caller's arguments unchanged, down to the addresses of
    // the stop flag and the progress callback.
    EXPECT_EQ(seen[0].device_index, 2u);
    EXPECT_EQ(seen[0].user_stop, &stop);
    EXPECT_EQ(seen[0].progress, &record_progress);
}

} // namespace
