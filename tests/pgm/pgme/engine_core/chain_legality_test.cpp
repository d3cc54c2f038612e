// Chain legality for a programming mode, devices legal for a mode and file, the view without dummy
// positions, unrecognised serial flashes and the retired soft-processor flash programming.
#include "engine_core_fixture.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_settings.h"

#include <functional>

// These tests ask the programmer what a mode permits and what it reports when it refuses. A whole
// chain goes through check_chain, reached by way of this struct, which judges the operations its
// elements ask for and numbers their positions as it walks. A single device with a file extension
// goes to the static device_is_legal, which also writes the mask of permitted operations. The
// remaining tests cover the view without dummies and the messages posted for serial flashes and
// for the retired flash programming. Elements are shared by pointer, so positions written during a
// call stay visible to the test.
struct PGME_ENGINE_CHAIN_TEST_ACCESS
{
    static bool check_chain(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode,
                            std::vector<PGM_CHAIN_ELEMENT*>* chain)
    {
        return programmer.check_chain(mode, chain);
    }
};

namespace
{
class CHAIN_LEGALITY_TEST : public ENGINE_CORE_TEST
{
protected:
    // The chain is taken by value so that callers can pass a brace list, and the engine gets the
    // address of this copy. Only the vector is copied: the pointers still lead to the caller's
    // elements, so position changes reach them.
    bool check(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*> chain)
    {
        return PGME_ENGINE_CHAIN_TEST_ACCESS::check_chain(m_programmer, mode, &chain);
    }

    // The rows of one test share this programmer, while the test framework builds a new fixture,
    // and with it a new programmer, for the next test.
    PGME_PROGRAMMER m_programmer;
};
} // namespace

TEST_F(CHAIN_LEGALITY_TEST, ElementsLegalForAMode)
{
    struct CASE
    {
        const char* what;
        PGM_PROGRAMMING_MODE mode;
        std::function<PGM_CHAIN_ELEMENT*()> make;
        bool legal;
    };
    // The parent asks for nothing itself, so the verdict rests on the child's mask: 0x08 passes
    // and 0x09 does not.
    const auto loader = [this](unsigned child_mask) {
        PGM_CHAIN_ELEMENT* made = element("zb10m08", 0, "jic");
        add_child(made, "ksc64", child_mask);
        return made;
    };
    // The masks combine single operations: 0x01 programs, 0x02 verifies, 0x08 examines, 0x20 takes
    // a checksum, 0x40 blank-checks and 0x80 erases. So 0x09 is examine with program, which is
    // refused for CPLDs, serial devices and a loader's flash, while 0x48, examine with blank
    // check, is accepted. The same mask can change its verdict with the mode or the file: 0x01 on
    // a flash FPGA with a pof passes for JTAG but not in a socket.
    const CASE cases[] = {
        {"flash FPGA, passive serial", PGM_MODE_PASSIVE_SERIAL, [&] { return element("zb10m08", 0x01, "pof"); }, true},
        {"flash FPGA in a socket", PGM_MODE_JTAG_SOCKET, [&] { return element("zb10m08", 0x01, "pof"); }, false},
        {"flash FPGA programmed", PGM_MODE_JTAG, [&] { return element("zb10m08", 0x01, "pof"); }, true},
        {"flash FPGA with nothing to do", PGM_MODE_JTAG, [&] { return element("zb10m08", 0, "pof"); }, true},
        {"flash FPGA asked for a checksum only", PGM_MODE_JTAG, [&] { return element("zb10m08", 0x20, "pof"); }, false},
        {"flash FPGA in SRAM mode verified", PGM_MODE_JTAG, [&] { return element("zb10m08", 0x02, "sof"); }, false},
        {"flash FPGA, active serial", PGM_MODE_ACTIVE_SERIAL, [&] { return element("zb10m08", 0x01, "pof"); }, false},
        {"flash FPGA key programmed", PGM_MODE_JTAG, [&] { return element("zb10m08", 0x01, "ekp"); }, true},
        {"flash FPGA key programmed, verified", PGM_MODE_JTAG, [&] { return element("zb10m08", 0x03, "ekp"); }, false},
        {"flash FPGA key erased", PGM_MODE_JTAG, [&] { return element("zb10s04", 0x80, "ekp"); }, false},
        {"loader examining its flash", PGM_MODE_JTAG, [&] { return loader(0x08); }, true},
        {"loader examining and programming its flash", PGM_MODE_JTAG, [&] { return loader(0x09); }, false},
        {"CPLD examined and programmed", PGM_MODE_JTAG, [&] { return element("kq1a32", 0x09); }, false},
        {"CPLD examined", PGM_MODE_JTAG, [&] { return element("kq1a32", 0x08); }, true},
        {"CPLD examined and blank-checked", PGM_MODE_JTAG_SOCKET, [&] { return element("kq1a32", 0x48); }, true},
        {"CPLD, passive serial", PGM_MODE_PASSIVE_SERIAL, [&] { return element("kq1a32", 0x01); }, false},
        {"JTAG-only FPGA configured", PGM_MODE_JTAG, [&] { return element("ls3e20", 0x01); }, true},
        {"JTAG-only FPGA verified", PGM_MODE_JTAG, [&] { return element("ls3e20", 0x02); }, false},
        {"JTAG-only FPGA in a socket", PGM_MODE_JTAG_SOCKET, [&] { return element("ls3e20", 0x01); }, false},
        {"serial device examined in a socket", PGM_MODE_JTAG_SOCKET, [&] { return element("ksc64", 0x08); }, true},
        {"serial device examined and programmed", PGM_MODE_ACTIVE_SERIAL, [&] { return element("ksc64", 0x09); }, false},
        {"serial device without a loader", PGM_MODE_JTAG, [&] { return element("ksc64", 0x01); }, false},
        {"other family asked to program", PGM_MODE_JTAG, [&] { return element("ksc16s", 0x01); }, false},
        {"SRAM FPGA asked to program", PGM_MODE_JTAG, [&] { return element("ar5c10", 0x01); }, true},
        {"SRAM FPGA asked to verify", PGM_MODE_JTAG, [&] { return element("ar5c10", 0x02); }, false},
        {"SRAM FPGA, passive serial", PGM_MODE_PASSIVE_SERIAL, [&] { return element("cw7a50", 0x01); }, true},
        {"other family with nothing to do", PGM_MODE_JTAG, [&] { return element("ar5c10", 0); }, true},
        {"MULTIPLE asked to program", PGM_MODE_JTAG, [&] { return element("MULTIPLE", 0x01); }, true},
        {"bit 0x200 is ignored", PGM_MODE_JTAG, [&] { return element("ar5c10", 0x200); }, true},
    };
    // Each row is checked as a chain of one element, so no neighbour can influence the verdict.
    for (const CASE& c : cases)
        EXPECT_EQ(check(c.mode, {c.make()}), c.legal) << c.what;
}

TEST_F(CHAIN_LEGALITY_TEST, ChainCheckNumbersPositionsAndStopsAtTheFirstIllegalElement)
{
    PGM_CHAIN_ELEMENT* first = element("kq1a32", 0x08);
    PGM_CHAIN_ELEMENT* second = element("kq1a32", 0x09);
    PGM_CHAIN_ELEMENT* third = element("kq1a32", 0x08);
    // 77 is a position this chain cannot produce, so an element the walk did not reach can be told
    // from one that was numbered.
    for (PGM_CHAIN_ELEMENT* e : {first, second, third})
        e->set_position(77);
    EXPECT_FALSE(check(PGM_MODE_JTAG, {first, second, third}));
    // Positions start at 0. The refused element has already been given its number, while the one
    // behind it keeps 77, so a refusal leaves the chain partly renumbered.
    EXPECT_EQ(first->get_position(), 0u);
    EXPECT_EQ(second->get_position(), 1u);
    EXPECT_EQ(third->get_position(), 77u);
}

TEST_F(CHAIN_LEGALITY_TEST, DevicesLegalForAModeAndFile)
{
    // The two flags are inputs of device_is_legal and change the answer for the same device and
    // extension; the last two fields are its two results, the verdict and the mask.
    struct CASE
    {
        PGM_PROGRAMMING_MODE mode;
        const char* device;
        const char* extension;
        bool no_file_allowed;
        bool configure_only;
        bool legal;
        unsigned mask;  // 0xDEAD: left untouched
    };
    // Rows for the same device show what one input changes. For ksc64, a jic adds 0x03, program
    // and verify, to the 0x8C allowed with no extension, giving 0x8F; a leading dot makes no
    // difference; and setting no_file_allowed turns the row without an extension into a refusal.
    // For zb10m08 with a pof, configure_only cuts 0xCF down to 0x01. 0xCF also lacks 0x20, in line
    // with the refused checksum-only element in the test above.
    const CASE cases[] = {
        {PGM_MODE_JTAG, "ksc64", "", false, false, true, 0x8C},
        {PGM_MODE_JTAG, "ksc64", "", true, false, false, 0xDEAD},
        {PGM_MODE_JTAG, "ksc64", "jic", false, false, true, 0x8F},
        {PGM_MODE_JTAG, "ksc64", ".jic", false, false, true, 0x8F},
        {PGM_MODE_JTAG, "ksc64", "pof", false, false, false, 0xDEAD},
        {PGM_MODE_JTAG, "zb10m08", "sof", false, false, true, 0x01},
        {PGM_MODE_JTAG, "zb10m08", "pof", false, false, true, 0xCF},
        {PGM_MODE_JTAG, "zb10m08", "pof", false, true, true, 0x01},
        {PGM_MODE_JTAG, "zb10s04", "sof", false, false, true, 0x01},
        {PGM_MODE_JTAG, "zb10s04", "jic", false, false, true, 0xCF},
        {PGM_MODE_JTAG, "zb10m08", "ekp", false, false, true, 0x01},
        {PGM_MODE_JTAG, "zb10s04", "ekp", false, false, true, 0x01},
        {PGM_MODE_JTAG, "ls3e20", "rbf", false, false, true, 0x01},
        {PGM_MODE_JTAG, "kq1c128", "pof", false, false, true, 0xFF},
        {PGM_MODE_JTAG, "zb2c240", "pof", false, false, true, 0xDF},
        {PGM_MODE_JTAG, "krn1c4", "pof", false, false, true, 0x8F},
        {PGM_MODE_JTAG, "ar5c10", "sof", false, false, true, 0x01},
        {PGM_MODE_JTAG, "ts1s40", "sof", false, false, true, 0x01},
        {PGM_MODE_JTAG, "MULTIPLE", "", false, false, false, 0xDEAD},
        {PGM_MODE_PASSIVE_SERIAL, "cw7a50", "sof", false, false, true, 0x01},
        {PGM_MODE_PASSIVE_SERIAL, "ar5c10", "rbf", false, false, true, 0x01},
        {PGM_MODE_PASSIVE_SERIAL, "ar5c10", "sof", false, false, false, 0xDEAD},
        {PGM_MODE_JTAG_SOCKET, "kq2a32", "pof", false, false, true, 0x17},
        {PGM_MODE_JTAG_SOCKET, "kq1a32", "pof", false, false, true, 0xBF},
        {PGM_MODE_JTAG_SOCKET, "ar5c10", "sof", false, false, false, 0xDEAD},
        {PGM_MODE_ACTIVE_SERIAL, "ksc64", "pof", false, false, true, 0x8F},
        {PGM_MODE_ACTIVE_SERIAL, "ar5c10", "pof", false, false, false, 0xDEAD},
    };
    for (const CASE& c : cases)
    {
        // The mask is seeded anew for each row, because a refusal does not write it. A caller must
        // therefore look at the return value before using the mask.
        unsigned mask = 0xDEAD;
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(c.device);
        // device_is_legal throws on a null device, so a failed lookup ends the test here with the
        // device's name instead of an exception.
        ASSERT_NE(device, nullptr) << c.device;
        EXPECT_EQ(PGME_PROGRAMMER::device_is_legal(c.mode, device, &mask, c.extension, c.no_file_allowed,
                                                   c.configure_only),
                  c.legal)
            << c.device << " mode " << c.mode << " ." << c.extension;
        // Compared for refused rows too, where it must still be the seed 0xDEAD.
        EXPECT_EQ(mask, c.mask) << c.device << " mode " << c.mode << " ." << c.extension;
    }
}

TEST_F(CHAIN_LEGALITY_TEST, InvalidFamilyIsLegalOnlyWhenTheSettingAllowsIt)
{
    // This device is refused in the table above under the same mode and extension, and its mask is
    // left alone there.
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device("MULTIPLE");
    unsigned mask = 0xDEAD;
    cfg_set_on("PGME_ALLOW_INVALID_FAMILY", true);
    EXPECT_TRUE(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, device, &mask, "", false, false));
    // The setting is removed before the last check. The check above is an EXPECT, so a wrong
    // verdict does not stop the test from getting here; an ASSERT would skip the removal.
    cfg_remove_value("PGME_ALLOW_INVALID_FAMILY");
    // Legal here still means that no operation is offered: the mask is written, and it is 0.
    EXPECT_EQ(mask, 0u);
}

TEST_F(CHAIN_LEGALITY_TEST, DeviceLegalityRefusesProgrammingMistakes)
{
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device("ar5c10");
    unsigned mask = 0;
    // A bad call throws, whereas a device that does not fit the mode returns false, so callers can
    // tell the two apart. Both pointers are required, the output mask as well as the device.
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, nullptr, &mask, "", false, false), INTERNAL_ERROR);
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, device, nullptr, "", false, false), INTERNAL_ERROR);
    // The cast forces in a mode number that the function does not know. It must throw rather than
    // fall through to a plain refusal.
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(static_cast<PGM_PROGRAMMING_MODE>(7), device, &mask, "", false,
                                                  false),
                 INTERNAL_ERROR);
}

TEST_F(CHAIN_LEGALITY_TEST, ViewWithoutDummiesRenumbersTheRealElements)
{
    // Real and dummy elements alternate, so the second real one sits at index 2 of the chain but
    // at index 1 of the view.
    std::vector<PGM_CHAIN_ELEMENT*> chain =
        chain_of({element("ar5c10"), element("PGM_DUMMY_PART"), element("kq1a32"), element("PGM_DUMMY_PART")});
    m_programmer.set_device_chain(&chain);
    std::vector<PGM_CHAIN_ELEMENT*> view;
    m_programmer.get_device_chain_without_dummy_jtag_bit(&view);
    ASSERT_EQ(view.size(), 2u);
    // The view holds the chain's own element pointers, not copies.
    EXPECT_EQ(view[0], chain[0]);
    EXPECT_EQ(view[1], chain[2]);
    // Building the view has renumbered the shared element, so its position no longer matches its
    // index 2 in the full chain. Code that needs full-chain positions has to number the elements
    // again.
    EXPECT_EQ(chain[2]->get_position(), 1u);
    EXPECT_EQ(PGME_PROGRAMMER::get_device_chain_dummy_bits(&chain), 2u);
}

TEST_F(CHAIN_LEGALITY_TEST, UnrecognisedSerialFlashBehindALoader)
{
    // The loader's child has no device name, but the attached file's block does. That is where the
    // kscX99 in the expected message comes from.
    PGM_CHAIN_ELEMENT* named = element("ar5c10");
    named->set_flag(PGM_ELEMENT_FLAG_SFL_MARK_1, true);
    add_child(named, "", 0x01);
    auto* bitfield = new PGMIO_BITFIELD("design");
    PGMIO_SEC_BLOCK unknown_flash;
    unknown_flash.device_name = "kscX99";
    bitfield->sec_blocks().push_back(std::move(unknown_flash));
    named->set_bitfield(bitfield);

    // There is no file here, so no flash name can be given, and a different message is expected.
    PGM_CHAIN_ELEMENT* unnamed = element("ar5c10");
    unnamed->set_flag(PGM_ELEMENT_FLAG_SFL_MARK_2, true);
    add_child(unnamed, "", 0x01);

    // A child with a recognised name raises no complaint. Standing first, it also shows that the
    // number in the message is the loader's place in the chain, counted from 1.
    PGM_CHAIN_ELEMENT* known = element("ar5c10");
    add_child(known, "ksc64", 0x01);

    std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({known, named, unnamed});
    EXPECT_FALSE(m_programmer.check_sfl_flash_devices(&chain));
    // Two loaders are at fault, yet one message is posted: the check stops at the first, and the
    // unnamed one is not reported in this run.
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{20647}));
    EXPECT_NE(m_posted[0].text.find("flash device kscX99 that is attached to the device index 2."), std::string::npos);

    // Posted messages pile up across calls, so they are cleared before the identifiers are
    // compared again.
    m_posted.clear();
    chain = chain_of({known, unnamed});
    EXPECT_FALSE(m_programmer.check_sfl_flash_devices(&chain));
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{18591}));
    EXPECT_NE(m_posted[0].text.find("attached to device 2."), std::string::npos);

    m_posted.clear();
    // The element that was just refused is now passed over, and the same chain succeeds without a
    // message.
    unnamed->set_handled_by_sdm(true);
    EXPECT_TRUE(m_programmer.check_sfl_flash_devices(&chain));
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(CHAIN_LEGALITY_TEST, SoftProcessorFlashProgrammingIsRetired)
{
    // The refusal comes even with a null first argument: the call returns false and posts exactly
    // one message.
    EXPECT_FALSE(m_programmer.do_ufp(nullptr, true));
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{24415}));
}
