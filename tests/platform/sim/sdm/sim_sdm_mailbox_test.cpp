/*
 * Exercises the simulated SDM mailbox without a JTAG chain. A test sends a command as a vector of
 * words, a header followed by arguments, and gets back a header with an error code followed by
 * data. The mailbox works on a state object that the fixture owns, so a test can prepare
 * conditions there and check effects that no response reports. Several commands depend on earlier
 * ones: flash access needs an open, configuration data needs a started configuration, and tracing
 * needs a level.
 */
#include "platform/sim/sdm/sim_sdm_mailbox.h"

#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <gtest/gtest.h>

namespace {

using WORDS = std::vector<uint32_t>;

// The fixture is built anew for each test, so flash content, open flags and trace words do not
// carry over.
class SdmMailbox : public ::testing::Test {
protected:
    // Chip selects 0 and 2 get flashes with different ids and sizes, so a command that reaches the
    // wrong one can be noticed. Chip select 1 stays empty for the missing-flash case.
    SdmMailbox()
    {
        state.qspi[0] = std::make_unique<SIM_SDM_QSPI_FLASH>(0x1920BA20, 64 * 1024);
        state.qspi[2] = std::make_unique<SIM_SDM_QSPI_FLASH>(0x18BA20C2, 32 * 1024);
    }

    WORDS run(uint32_t code, WORDS args = {}, uint32_t job = 0)
    {
        // The header's length counts the argument words without the header itself, and it is
        // computed before the insertion. run(QSPI_READ, {0, 1}) sends three words with a length of
        // 2.
        args.insert(args.begin(), sdm_mbox::header(code, uint32_t(args.size()), job, 0));
        return mailbox.execute(args);
    }
    // The error code is the low 11 bits of the response header. at() throws on an empty response,
    // so a test that expects no answer checks empty() instead.
    static uint32_t error(const WORDS& r) { return r.at(0) & 0x7FF; }

    // Must be declared before the mailbox, which is constructed from it; members are initialised
    // in declaration order.
    SIM_SDM_STATE state;
    SIM_SDM_MAILBOX mailbox{state};
};

TEST_F(SdmMailbox, ResponseHeaderCarriesErrorLengthAndJobId)
{
    const WORDS r = run(sdm_mbox::GET_CHIPID, {}, 5);
    // Three words arrive, but the header says 2 because it counts the data behind it. The job id
    // sent with the command returns in bits 24 to 27, which lets a caller match answers to
    // requests.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(error(r), sdm_mbox::OK);
    EXPECT_EQ(sdm_mbox::length_of(r[0]), 2u);
    EXPECT_EQ((r[0] >> 24) & 0xF, 5u);
    EXPECT_EQ(r[1], state.chip_id[0]);
    EXPECT_EQ(r[2], state.chip_id[1]);
}

TEST_F(SdmMailbox, RejectsUnknownCommandsAndBadLengths)
{
    EXPECT_EQ(error(run(0x6FF)), sdm_mbox::INVALID_COMMAND);
    // The command takes a 64-bit address as two words, so a single one is a length error.
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {1})), sdm_mbox::INVALID_LENGTH);
    // Header claims two argument words but one arrives.
    EXPECT_EQ(error(mailbox.execute({sdm_mbox::header(sdm_mbox::QSPI_SET_CS, 2), 0})), sdm_mbox::INVALID_LENGTH);
    // Without a header there is no command to answer, not even with an error.
    EXPECT_TRUE(mailbox.execute({}).empty());
}

TEST_F(SdmMailbox, QspiNeedsOpenAndAFlashOnTheChipSelect)
{
    // The same command with the same kind of arguments works once the flash is open, so the error
    // is about the missing open and not the address.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_READ, {0, 1})), sdm_mbox::QSPI_NOT_OPEN);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_OPEN)), sdm_mbox::OK);
    // The open is exclusive: a second one is turned away as busy until a close.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_OPEN)), sdm_mbox::DEVICE_BUSY);
    // Chip select 1 exists but has nothing fitted, while 4 is no valid chip select. The two cases
    // give different errors.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_SET_CS, {1})), sdm_mbox::QSPI_NO_FLASH);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_SET_CS, {4})), sdm_mbox::INVALID_PARAM);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_SET_CS, {2})), sdm_mbox::OK);

    // 0x9F is the JEDEC read-identification opcode. Four bytes are requested, but the top byte
    // 0x18 of the configured id is not part of the answer and reads as zero.
    const WORDS id = run(sdm_mbox::QSPI_READ_DEVICE_REG, {0x9F, 4});
    ASSERT_EQ(id.size(), 2u);
    EXPECT_EQ(id[1], 0x00BA20C2u); // three identification bytes of the flash on chip select 2
    EXPECT_EQ(error(run(sdm_mbox::QSPI_CLOSE)), sdm_mbox::OK);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_CLOSE)), sdm_mbox::QSPI_NOT_OPEN);
}

TEST_F(SdmMailbox, QspiEraseProgramReadChangeTheSelectedFlash)
{
    run(sdm_mbox::QSPI_OPEN);
    // The arguments are byte address, word count, then the data. No chip select was set, so the
    // access goes to chip select 0.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_WRITE, {0x1000, 2, 0x11223344, 0xA5A5A5A5})), sdm_mbox::OK);
    const WORDS r = run(sdm_mbox::QSPI_READ, {0x1000, 3});
    // The third word was not written and still has the erased value.
    EXPECT_EQ(r, (WORDS{sdm_mbox::header(0, 3), 0x11223344, 0xA5A5A5A5, 0xFFFFFFFF}));
    // Words are stored low byte first, so 0x11223344 puts 0x44 at the lowest address.
    EXPECT_EQ(state.qspi[0]->bytes()[0x1000], 0x44);

    // Programming only clears bits; erase brings back 0xFF in whole sectors.
    run(sdm_mbox::QSPI_WRITE, {0x1000, 1, 0xFFFF0000});
    // The result is the old value ANDed with the new one: 0x11223344 & 0xFFFF0000 = 0x11220000.
    EXPECT_EQ(run(sdm_mbox::QSPI_READ, {0x1000, 1})[1], 0x11220000u);
    // 100 bytes is not a whole number of sectors, so nothing is rounded up; 0x1000 is accepted.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_ERASE, {0x1000, 100})), sdm_mbox::FLASH_FAILED);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_ERASE, {0x1000, 0x1000})), sdm_mbox::OK);
    EXPECT_EQ(run(sdm_mbox::QSPI_READ, {0x1000, 1})[1], 0xFFFFFFFFu);
    EXPECT_EQ(state.qspi[2]->bytes()[0], 0xFF); // the other chip select is untouched
}

TEST_F(SdmMailbox, QspiAccessPastTheEndIsRefused)
{
    run(sdm_mbox::QSPI_OPEN);
    const uint32_t size = 64 * 1024;
    // Two words are 8 bytes with only 4 left. The start is inside the flash, so the end of the
    // access has to be checked as well.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_READ, {size - 4, 2})), sdm_mbox::OUT_OF_RANGE);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_WRITE, {size, 1, 0})), sdm_mbox::OUT_OF_RANGE);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_ERASE, {size - 4096, 8192})), sdm_mbox::OUT_OF_RANGE);
    // Adding 4 bytes to this address in 32 bits would wrap to 3 and seem to be in range, so the
    // check must not wrap.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_READ, {0xFFFFFFFF, 1})), sdm_mbox::OUT_OF_RANGE);
    // The last whole word is still readable, which fixes the limit from the other side.
    EXPECT_EQ(error(run(sdm_mbox::QSPI_READ, {size - 4, 1})), sdm_mbox::OK);
}

TEST_F(SdmMailbox, ConfigurationRaisesConfDoneAndAppliesTheDesignsTap)
{
    // Five words, 20 bytes: the marker, the flags, the TAP's idcode, its instruction register
    // length, and one word of other content.
    const WORDS design = {SIM_SDM_DESIGN_MAGIC, SIM_SDM_DESIGN_ADDS_TAP, 0x020D10DD, 10, 0xCAFEF00D};
    // Data is refused as long as no RECONFIG has announced a size.
    EXPECT_EQ(error(run(sdm_mbox::RECONFIG_DATA, {4, 0})), sdm_mbox::NOT_ALLOWED);
    // A configuration larger than the largest bitstream is refused as it starts.
    const uint64_t too_large = sim_sdm_design_most() + 1;
    // Sizes are 64 bits wide, sent low word first.
    EXPECT_EQ(error(run(sdm_mbox::RECONFIG, {uint32_t(too_large), uint32_t(too_large >> 32)})), sdm_mbox::INVALID_PARAM);
    EXPECT_EQ(error(run(sdm_mbox::RECONFIG, {20, 0})), sdm_mbox::OK);
    // The first argument is the number of bytes in this piece, here 12 of the 20 announced.
    EXPECT_EQ(error(run(sdm_mbox::RECONFIG_DATA, {12, design[0], design[1], design[2]})), sdm_mbox::OK);
    EXPECT_FALSE(state.conf_done());
    EXPECT_EQ(run(sdm_mbox::CONFIG_STATUS)[1], uint32_t(SIM_SDM_CONFIG_STATE::RECEIVING));
    // 12 bytes received plus 12 more would exceed the 20 announced. The refused piece is not
    // counted, so the correct 8 bytes still complete the configuration.
    EXPECT_EQ(error(run(sdm_mbox::RECONFIG_DATA, {12, design[3], design[4], 0})), sdm_mbox::INVALID_PARAM);
    EXPECT_EQ(error(run(sdm_mbox::RECONFIG_DATA, {8, design[3], design[4]})), sdm_mbox::OK);

    EXPECT_TRUE(state.conf_done());
    EXPECT_TRUE(state.extra_tap.present);
    EXPECT_EQ(state.extra_tap.idcode, 0x020D10DDu);
    EXPECT_EQ(state.extra_tap.ir_length, 10u);
    const WORDS status = run(sdm_mbox::CONFIG_STATUS);
    EXPECT_EQ(status[3] & 0x2, 0x2u); // CONF_DONE pin

    // A plain design replaces it and the TAP goes away; a corrupt one fails.
    run(sdm_mbox::RECONFIG, {4, 0});
    run(sdm_mbox::RECONFIG_DATA, {4, 0x12345678});
    EXPECT_TRUE(state.conf_done());
    EXPECT_FALSE(state.extra_tap.present);
    run(sdm_mbox::RECONFIG, {16, 0});
    run(sdm_mbox::RECONFIG_DATA, {16, SIM_SDM_DESIGN_MAGIC, SIM_SDM_DESIGN_CORRUPT, 0, 0});
    EXPECT_EQ(state.config_state, SIM_SDM_CONFIG_STATE::FAILED);
    EXPECT_NE(run(sdm_mbox::CONFIG_STATUS)[6], 0u);

    // A TAP has 2 to 32 bits of instruction register: a design that asks for another length fails,
    // its error location the word's byte offset (12) and its details the length, and adds no TAP.
    for (const uint32_t ir : {1u, 32u, 33u, 0xFFFFFFFFu}) {
        run(sdm_mbox::RECONFIG, {16, 0});
        run(sdm_mbox::RECONFIG_DATA, {16, SIM_SDM_DESIGN_MAGIC, SIM_SDM_DESIGN_ADDS_TAP, 0x020D10DD, ir});
        const WORDS after = run(sdm_mbox::CONFIG_STATUS);
        EXPECT_EQ(state.extra_tap.present, ir == 32) << ir;
        EXPECT_EQ(state.conf_done(), ir == 32) << ir;
        EXPECT_EQ(after[5], ir == 32 ? 0u : 12u) << ir;
        EXPECT_EQ(after[6], ir == 32 ? 0u : ir) << ir;
    }
}

TEST_F(SdmMailbox, HpsResetWarmAndCold)
{
    // No argument means a cold reset and 1 a warm one. Both are counted separately, and
    // last_reset_warm follows the most recent.
    EXPECT_EQ(error(run(sdm_mbox::REBOOT_HPS)), sdm_mbox::OK);
    EXPECT_EQ(state.hps.cold_resets, 1u);
    EXPECT_FALSE(state.hps.last_reset_warm);
    EXPECT_EQ(error(run(sdm_mbox::REBOOT_HPS, {1})), sdm_mbox::OK);
    EXPECT_EQ(state.hps.warm_resets, 1u);
    EXPECT_TRUE(state.hps.last_reset_warm);
    EXPECT_EQ(error(run(sdm_mbox::REBOOT_HPS, {2})), sdm_mbox::INVALID_PARAM);
}

TEST_F(SdmMailbox, RsuStatusUpdateAndNotify)
{
    // Stands for a device that has already failed to load an image, so that the status has
    // something to report and the notifications something to clear.
    state.rsu.retry_counter = 2;
    state.rsu.failing_image = 0x300000;
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {0x00008000, 0x0})), sdm_mbox::OK);
    const WORDS r = run(sdm_mbox::RSU_STATUS);
    // A header and nine data words. Words 1 and 2 are the current image's address, low half first;
    // word 3 is the low half of the failing image, and word 9 the retry counter.
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[1], 0x00008000u);
    EXPECT_EQ(r[2], 0x0u);
    EXPECT_EQ(r[3], 0x300000u);
    EXPECT_EQ(r[9], 2u);
    run(sdm_mbox::HPS_STAGE_NOTIFY, {0x1});
    run(sdm_mbox::HPS_STAGE_NOTIFY, {0x2});
    // Checked after both notifications, so the test does not show which of the two clears which
    // field.
    EXPECT_EQ(state.rsu.retry_counter, 0u);
    EXPECT_EQ(state.rsu.failing_image, 0u);
    EXPECT_EQ(state.rsu.updates, std::vector<uint64_t>{0x8000});
}

TEST_F(SdmMailbox, TraceRecordsCommandsOnceALevelIsSet)
{
    // Sent before a level is set, so it must be missing from the trace.
    run(sdm_mbox::NOOP);
    run(sdm_mbox::TRACE_SET_LEVEL, {2});
    run(sdm_mbox::GET_IDCODE);
    run(0x6FF);
    const WORDS r = run(sdm_mbox::TRACE_READ);
    // A trace word has the command code in the upper half and the error in the lower. The command
    // that sets the level is recorded itself, and so is the unknown command with its error, but
    // the reading command is not.
    EXPECT_EQ(r, (WORDS{sdm_mbox::header(0, 3), sdm_mbox::TRACE_SET_LEVEL << 16, sdm_mbox::GET_IDCODE << 16,
                        (0x6FFu << 16) | sdm_mbox::INVALID_COMMAND}));
    EXPECT_TRUE(state.trace_buffer.empty());
}

TEST_F(SdmMailbox, TraceBufferKeepsTheNewestWordsOfOneRead)
{
    run(sdm_mbox::TRACE_SET_LEVEL, {1});
    const unsigned extra = 5;
    // With the set-level command, 1 + 1029 = 1030 words are recorded. The buffer holds 1024, so
    // the oldest six go: the set-level word and the five no-ops.
    for (unsigned n = 0; n < 1024 + extra; ++n)
        run(n < extra ? sdm_mbox::NOOP : sdm_mbox::GET_IDCODE);
    EXPECT_EQ(state.trace_buffer.size(), 1024u) << "a device's buffer has a size";
    const WORDS r = run(sdm_mbox::TRACE_READ);
    // The whole buffer fits in a single response, 1024 words plus the header.
    ASSERT_EQ(r.size(), 1025u);
    // The set-level word and the no-ops went first: only the newest words are left.
    EXPECT_EQ(r[1], sdm_mbox::GET_IDCODE << 16);
    EXPECT_EQ(r[1024], sdm_mbox::GET_IDCODE << 16);
    EXPECT_TRUE(state.trace_buffer.empty());
}

TEST_F(SdmMailbox, SecurityDataIsKept)
{
    // The first argument picks the target, 1 for the volatile key and 0 for the fuses, and the
    // second is the length in bytes. Key bytes are packed low byte first, so five bytes take two
    // words and the rest of the second is padding.
    EXPECT_EQ(error(run(sdm_mbox::KEY_PROGRAM, {1, 5, 0x04030201, 0x05})), sdm_mbox::OK);
    EXPECT_EQ(state.volatile_key, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // Nine bytes need three data words and only one is given.
    EXPECT_EQ(error(run(sdm_mbox::KEY_PROGRAM, {0, 9, 0})), sdm_mbox::INVALID_LENGTH);
    // The first argument is the bank. Fuse writes add bits and do not replace them: 0x1 followed
    // by 0x2 reads back as 0x3.
    run(sdm_mbox::FUSE_WRITE, {0, 0x1, 0x10});
    run(sdm_mbox::FUSE_WRITE, {0, 0x2});
    EXPECT_EQ(run(sdm_mbox::FUSE_READ, {0})[1], 0x3u);
    EXPECT_EQ(error(run(sdm_mbox::FUSE_READ, {7})), sdm_mbox::INVALID_PARAM);
    run(sdm_mbox::PUF_WRITE, {3, 0x00CCBBAA});
    EXPECT_EQ(run(sdm_mbox::PUF_READ), (WORDS{sdm_mbox::header(0, 2), 3, 0x00CCBBAA}));
    EXPECT_EQ(error(run(sdm_mbox::GET_ATTESTATION_CERT, {4})), sdm_mbox::NOT_FOUND);
    // The first data word is the certificate's length in bytes; the text quoted here has 20
    // characters.
    EXPECT_EQ(run(sdm_mbox::GET_ATTESTATION_CERT, {1})[1], 20u); // "firmware certificate"

    // A key programmed into fuses blows the owner bank (bank 1) with its first bytes.
    EXPECT_EQ(error(run(sdm_mbox::KEY_PROGRAM, {0, 6, 0x44332211, 0x6655})), sdm_mbox::OK);
    EXPECT_EQ(state.fuse_banks[1][0], 0x44332211u);
    EXPECT_EQ(state.fuse_banks[1][1], 0x6655u);
    // Neither the volatile key nor the refused nine-byte one is counted among the programmed keys.
    EXPECT_EQ(state.programmed_keys.size(), 1u);

    // Certificates: volatile ones replace each other, programmed ones are kept in order.
    EXPECT_EQ(error(run(sdm_mbox::CERTIFICATE_PROGRAM, {0, 2, 0xBBAA})), sdm_mbox::OK);
    EXPECT_EQ(error(run(sdm_mbox::CERTIFICATE_PROGRAM, {1, 1, 0xCC})), sdm_mbox::OK);
    EXPECT_EQ(error(run(sdm_mbox::CERTIFICATE_PROGRAM, {0, 9, 0})), sdm_mbox::INVALID_LENGTH);
    // The selector works as for keys, 0 for programmed and 1 for volatile. The refused certificate
    // has left nothing behind.
    EXPECT_EQ(state.programmed_certificates, (std::vector<std::vector<uint8_t>>{{0xAA, 0xBB}}));
    EXPECT_EQ(state.volatile_certificate, (std::vector<uint8_t>{0xCC}));

    // The device keeps so many programmed keys and certificates, and refuses a further one.
    while (state.programmed_keys.size() < SIM_SDM_PROGRAMMED_MOST)
        ASSERT_EQ(error(run(sdm_mbox::KEY_PROGRAM, {0, 1, 0x01})), sdm_mbox::OK);
    EXPECT_EQ(error(run(sdm_mbox::KEY_PROGRAM, {0, 1, 0x01})), sdm_mbox::NOT_ALLOWED);
    while (state.programmed_certificates.size() < SIM_SDM_PROGRAMMED_MOST)
        ASSERT_EQ(error(run(sdm_mbox::CERTIFICATE_PROGRAM, {0, 1, 0x01})), sdm_mbox::OK);
    EXPECT_EQ(error(run(sdm_mbox::CERTIFICATE_PROGRAM, {0, 1, 0x01})), sdm_mbox::NOT_ALLOWED);
    // The refused commands have added nothing, so both lists stand exactly at the limit.
    EXPECT_EQ(state.programmed_keys.size(), SIM_SDM_PROGRAMMED_MOST);
    EXPECT_EQ(state.programmed_certificates.size(), SIM_SDM_PROGRAMMED_MOST);
}

TEST_F(SdmMailbox, InjectedFaultsHitTheNamedCallsOnly)
{
    // The last two values are how many calls to let through first and how many to hit after that:
    // one good answer, two with 0x3FF, then normal again.
    mailbox.inject({sdm_mbox::GET_IDCODE, 0x3FF, false, false, 1, 2});
    EXPECT_EQ(error(run(sdm_mbox::GET_IDCODE)), sdm_mbox::OK);
    EXPECT_EQ(error(run(sdm_mbox::GET_IDCODE)), 0x3FFu);
    EXPECT_EQ(error(run(sdm_mbox::GET_IDCODE)), 0x3FFu);
    EXPECT_EQ(error(run(sdm_mbox::GET_IDCODE)), sdm_mbox::OK);

    // The third value drops the response altogether, as a device that does not answer would.
    mailbox.inject({sdm_mbox::NOOP, 0, true});
    EXPECT_TRUE(run(sdm_mbox::NOOP).empty());

    // The fourth value cuts the response short: the header still announces two data words, but
    // only one follows it. A reader has to compare the announced length with what arrived.
    mailbox.inject({sdm_mbox::GET_CHIPID, 0, false, true});
    const WORDS cut = run(sdm_mbox::GET_CHIPID);
    EXPECT_EQ(sdm_mbox::length_of(cut[0]), 2u);
    EXPECT_EQ(cut.size(), 2u);

    mailbox.fail_qspi_open_once();
    EXPECT_EQ(error(run(sdm_mbox::QSPI_OPEN)), sdm_mbox::DEVICE_BUSY);
    // The failed open must not leave the interface marked as open, or the retry would be refused
    // as busy too.
    EXPECT_FALSE(state.qspi_open);
    EXPECT_EQ(error(run(sdm_mbox::QSPI_OPEN)), sdm_mbox::OK);
}

} // namespace

// The image to load next lies in the boot flash (chip select 0, 64 KB here): an address past it, or a
// device without that flash, is refused and the RSU state keeps the image it had.
TEST_F(SdmMailbox, RsuUpdatePastTheBootFlashIsRefused)
{
    // A recognisable starting value, so that a refused update which still changed the image would
    // be noticed.
    state.rsu.current_image = 0x1000;
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {0x7FFFFFFF, 0x0})), sdm_mbox::OUT_OF_RANGE);
    // 0x10000 is exactly 64 KB, the first address past the flash.
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {0x00010000, 0x0})), sdm_mbox::OUT_OF_RANGE);
    // The low word alone would be in range; the high word makes it 0x100008000, so the check has
    // to use the full 64 bits.
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {0x00008000, 0x1})), sdm_mbox::OUT_OF_RANGE);
    EXPECT_EQ(state.rsu.current_image, 0x1000u);
    EXPECT_TRUE(state.rsu.updates.empty());
    // The last byte of the flash is still accepted, since the check looks at the start address and
    // not at room for an image.
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {0x0000FFFF, 0x0})), sdm_mbox::OK);
    state.qspi[0].reset();
    // Address 0 would fit any flash, so the error can only come from the missing one.
    EXPECT_EQ(error(run(sdm_mbox::RSU_UPDATE, {0x0, 0x0})), sdm_mbox::QSPI_NO_FLASH);
    // The history holds just the accepted update; refused ones leave no entry.
    EXPECT_EQ(state.rsu.updates, std::vector<uint64_t>{0xFFFF});
}
