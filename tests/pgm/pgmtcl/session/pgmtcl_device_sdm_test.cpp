// Mailbox commands, HPS reset and trace capture through the session's SDM interface, against the
// simulated SDM.
#include "support/session_world.h"

#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/proglib_chain_element.h"

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives mailbox commands, HPS resets and trace captures through a session opened on a simulated
// SDM, then compares the returned words or text with the simulator's state and the recorded
// messages. The send helper covers the word form of a command, while the text form is called
// directly. Failures are produced by injecting an error code for a given mailbox command before
// the call under test. A trace capture ends the session's engine, so init has to run before the
// next exchange or capture can succeed.
class SessionSdm : public ::testing::Test, public SESSION_FIXTURE {
protected:
    void SetUp() override { ASSERT_TRUE(open_sdm_session()); }

    // The word form of send_command, with the arrays it hands out taken into vectors.
    bool send(uint32_t code, const std::vector<uint32_t>& params, std::vector<uint32_t>& response,
              std::vector<uint32_t>& command)
    {
        // Starting from null and zero keeps the copies and deletes below valid even when a refused
        // call sets nothing.
        uint32_t* r = nullptr;
        uint32_t* c = nullptr;
        uint32_t n_r = 0;
        uint32_t n_c = 0;
        const bool ok = session->send_command(code, params.data(), uint32_t(params.size()), &r, &n_r, &c, &n_c);
        // The words are copied before the arrays are freed. Assigning replaces earlier contents,
        // so a test can pass the same vectors to several calls.
        response.assign(r, r + n_r);
        command.assign(c, c + n_c);
        delete[] r;
        delete[] c;
        return ok;
    }
};

TEST_F(SessionSdm, MailboxCommandAndItsResponse)
{
    std::vector<uint32_t> response;
    std::vector<uint32_t> command;
    ASSERT_TRUE(send(sdm_mbox::GET_CHIPID, {}, response, command));
    EXPECT_EQ(command, std::vector<uint32_t>{0x012});  // no parameter: the header alone
    // The header carries the number of following words from bit 12 up: two chip ID words give 2 <<
    // 12 = 0x2000.
    EXPECT_EQ(response, (std::vector<uint32_t>{0x2000, state.chip_id[0], state.chip_id[1]}));

    ASSERT_TRUE(send(sdm_mbox::REBOOT_HPS, {1}, response, command));
    // One parameter word sets 1 << 12, and together with command code 0x047 that makes 0x1047.
    EXPECT_EQ(command, (std::vector<uint32_t>{0x1047, 1}));
    EXPECT_EQ(state.hps.warm_resets, 1u);

    // A command the device refuses: false, with the device's answer handed out.
    EXPECT_FALSE(send(0x7FF, {}, response, command));
    ASSERT_FALSE(response.empty());
    // The low 11 bits of the response header hold the error code; the mask drops the word count
    // above them.
    EXPECT_EQ(response[0] & 0x7FF, sdm_mbox::INVALID_COMMAND);
    EXPECT_TRUE(messages.all().empty());  // the caller decides what to report
}

TEST_F(SessionSdm, TextFormDecodesTheExchangeOrTheRefusal)
{
    std::string text;
    ASSERT_TRUE(session->send_command(sdm_mbox::GET_IDCODE, nullptr, 0, text));
    EXPECT_NE(text.find("Command 0x010"), std::string::npos) << text;
    EXPECT_NE(text.find("Response error code 0x000"), std::string::npos) << text;

    // Wider than the error field on purpose: 0x1234 & 0x7FF leaves 0x234, the code that the
    // decoded text must name.
    mailbox.inject({sdm_mbox::GET_IDCODE, 0x1234});
    text.clear();
    EXPECT_FALSE(session->send_command(sdm_mbox::GET_IDCODE, nullptr, 0, text));
    // On a refusal the text is exactly the decoded error code, without the command and response
    // lines of a good exchange.
    EXPECT_EQ(text, session->decode_response_error_code(0x234));
    EXPECT_EQ(text.rfind("Error code 0x234", 0), 0u) << text;

    EXPECT_EQ(session->decode_response(nullptr, 3), "");
    const uint32_t word = 0x2000;
    EXPECT_EQ(session->decode_response(&word, 0), "");
}

TEST_F(SessionSdm, ParameterCountBeyondTheHeaderIsRefusedBeforeTheDevice)
{
    // 0x800 is 2048 words, one more than the 11-bit word count can express (0x7FF = 2047).
    const std::vector<uint32_t> too_many(0x800, 0);
    std::vector<uint32_t> response;
    std::vector<uint32_t> command;
    // Drains the commands recorded so far, so that the check after the call sees only what the
    // call itself sent.
    take_commands();
    EXPECT_FALSE(send(sdm_mbox::NOOP, too_many, response, command));
    EXPECT_TRUE(take_commands().empty());
    ASSERT_EQ(messages.all().size(), 1u);
    EXPECT_EQ(messages.all()[0].type, MSG_ERROR);
    EXPECT_EQ(messages.all()[0].text, "A mailbox command carries at most 2047 parameter words, not 2048.");

    std::string text;
    // The count claims far more words than the vector holds, so the refusal has to come before any
    // parameter is read.
    EXPECT_FALSE(session->send_command(sdm_mbox::NOOP, too_many.data(), 0xFFFFFFFFu, text));
    EXPECT_TRUE(take_commands().empty());
}

TEST_F(SessionSdm, HpsResetWarmAndCold)
{
    EXPECT_EQ(session->hps_reset("", true), "");
    EXPECT_EQ(session->hps_reset("", false), "");
    EXPECT_EQ(state.hps.warm_resets, 1u);
    EXPECT_EQ(state.hps.cold_resets, 1u);
    // Depends on the order above: the cold reset came last.
    EXPECT_FALSE(state.hps.last_reset_warm);

    mailbox.inject({sdm_mbox::REBOOT_HPS, sdm_mbox::NOT_ALLOWED});
    const std::string refused = session->hps_reset("", true);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the decoded text open.
    EXPECT_EQ(refused.rfind("Failed to instruct device to perform warm reset on HPS.\nError code 0x005", 0), 0u)
        << refused;
}

TEST_F(SessionSdm, HpsResetWithAnImageRestoresTheElement)
{
    SESSION_TEMP_DIR dir;
    PGM_CHAIN_ELEMENT* element = session->get_chain_element();
    // A recognisable path, set beforehand, shows whether hps_reset leaves the element as it found
    // it, both when the image cannot be read and when it is sent.
    element->set_path(FIO_PATH("design.sof"));

    EXPECT_EQ(session->hps_reset(dir.path("missing.rbf"), false),
              "Failed to read programming file. The device failed to configure hps image.");
    EXPECT_EQ(element->get_path().text(), "design.sof");
    EXPECT_EQ(element->get_bitfield(), nullptr);

    const std::string image = dir.write("hps.rbf", std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(session->hps_reset(image, false), "");
    EXPECT_EQ(state.config_state, SIM_SDM_CONFIG_STATE::CONFIGURED);
    // The device must receive the file's 64 bytes unchanged.
    EXPECT_EQ(state.configured_design, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(element->get_path().text(), "design.sof");
    EXPECT_EQ(element->get_bitfield(), nullptr);
}

TEST_F(SessionSdm, TraceCaptureWritesItsFileAndEndsTheEngine)
{
    SESSION_TEMP_DIR dir;
    state.trace_buffer = {0x11111111, 0x22222222};
    ASSERT_TRUE(session->capture_debug_trace_log(dir.path("trace.txt"), 2));
    EXPECT_EQ(state.trace_level, 2u);
    const std::vector<uint8_t> written = session_read_file(dir.path("trace.txt"));
    // Each trace word becomes a line of eight hex digits, in buffer order. Only the start of the
    // file is compared.
    EXPECT_EQ(std::string(written.begin(), written.end()).rfind("11111111\n22222222\n", 0), 0u);
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);

    // No engine runs after a capture: an exchange fails until the session starts again.
    std::vector<uint32_t> response;
    std::vector<uint32_t> command;
    EXPECT_FALSE(send(sdm_mbox::NOOP, {}, response, command));
    ASSERT_TRUE(session->init());
    EXPECT_TRUE(send(sdm_mbox::NOOP, {}, response, command));

    // A capture whose run fails reports the run's failure.
    mailbox.inject({sdm_mbox::TRACE_READ, sdm_mbox::NOT_ALLOWED});
    EXPECT_FALSE(session->capture_debug_trace_log(dir.path("again.txt"), 1));
    // Started again so that the next failure comes from the folder that does not exist and not
    // from the engine ended by the capture before.
    ASSERT_TRUE(session->init());
    EXPECT_FALSE(session->capture_debug_trace_log(dir.path("no/such/folder/trace.txt"), 1));
}

TEST_F(SessionSdm, TraceFileIsPrivateAndNeverWrittenThroughALink)
{
    SESSION_TEMP_DIR dir;
    state.trace_buffer = {0x11111111};
    const std::string victim = dir.write("victim.txt", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(symlink(victim.c_str(), dir.path("planted.txt").c_str()), 0);
    EXPECT_FALSE(session->capture_debug_trace_log(dir.path("planted.txt"), 1));
    // A false result alone would not prove that the link's target was left untouched, so its
    // content is compared as well.
    EXPECT_EQ(session_read_file(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    ASSERT_FALSE(messages.all().empty());
    EXPECT_EQ(messages.all().back().text, "Cannot write file " + dir.path("planted.txt") +
                                              ": it is a symbolic link, and no output file is written through one");

    // Only its owner may read it, whatever the umask, also when it existed with a wider mode.
    const mode_t umask_before = umask(0);
    ASSERT_TRUE(session->init());
    EXPECT_TRUE(session->capture_debug_trace_log(dir.path("new.txt"), 1));
    const std::string existing = dir.write("existing.txt", {});
    // Sets the wider mode explicitly; creating the file anew with narrow rights would not be
    // enough here, as the capture has to tighten a file that already exists.
    ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
    ASSERT_TRUE(session->init());
    EXPECT_TRUE(session->capture_debug_trace_log(existing, 1));
    umask(umask_before);
    for (const std::string& path : {dir.path("new.txt"), existing}) {
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // Masking with 0777 removes the file type bits that st_mode also carries.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
    }
}

}  // namespace
