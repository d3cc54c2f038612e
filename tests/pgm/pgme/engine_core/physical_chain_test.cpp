// JTAG-client errors as messages, and the physical chain against the description.
#include "sim_fixture.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_settings.h"

namespace
{
// Compares a described JTAG chain with the one a simulated cable answers with, looking at both the
// returned verdict and the messages posted. The chain tests install simulated devices, then hand
// matching or differing elements to check(), which builds the chain object and the test algorithm
// afresh and runs the comparison. Two tests build these objects themselves, because they enter
// through open() or request_hardware() instead. The devices must be installed before the algorithm
// is made, since it is given the session's chain handle from m_hardware. A separate table test
// turns client error codes into messages without any chain.
class PHYSICAL_CHAIN_TEST : public SIM_TEST
{
protected:
    bool check(std::vector<PGM_CHAIN_ELEMENT*> chain, bool report = true)
    {
        m_chain = std::move(chain);
        // Positions are made equal to the indexes, because the algorithm's masks are indexed by
        // position. A dummy inserted at index 1 of three elements moves the later two from 1 and 2
        // to 2 and 3.
        for (std::size_t i = 0; i < m_chain.size(); ++i)
            m_chain[i]->set_position(static_cast<unsigned>(i));
        m_jtag = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
        m_algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(nullptr, m_jtag.get(), m_hardware.chain);
        return m_algorithm->check_physical_chain(report);
    }

    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    std::unique_ptr<PGME_JTAG_CHAIN> m_jtag;
    // Declared after m_jtag so that it is destroyed first: it keeps a raw pointer to that chain
    // object.
    std::unique_ptr<TEST_JTAG_ALGORITHM> m_algorithm;
};
} // namespace

TEST_F(PHYSICAL_CHAIN_TEST, ClientErrorCodesBecomeEngineMessages)
{
    struct CASE
    {
        int code;
        unsigned id;  // 0: nothing posted
        const char* text;
    };
    // Codes 0 and 80 post nothing, 36 and 88 share one message, and a code without a message of
    // its own (7, -1) falls to 209053, which prints it as a signed decimal.
    const CASE cases[] = {
        {0, 0, ""},
        {80, 0, ""},
        {2, 209052, "Device not responding"},
        {32, 209036, "Unknown hardware detected"},
        {36, 209035, "Device chain in use"},
        {88, 209035, "Device chain in use"},
        {81, 209034, "Can't find JTAG Server"},
        {82, 209033, "JTAG Server not running"},
        {83, 209032, "JTAG Server out of memory"},
        {85, 209041, "Selected port is busy"},
        {86, 209037, "JTAG Server can't access selected programming hardware"},
        {87, 209040, "Can't access JTAG chain"},
        {90, 11098, "Selected on-board programming hardware is disabled"},
        {7, 209053, "Unexpected error in JTAG server -- error code 7"},
        {-1, 209053, "Unexpected error in JTAG server -- error code -1"},
    };
    for (const CASE& c : cases)
    {
        m_posted.clear();
        PGME_ALGORITHM::report_hwl_error(c.code);
        if (c.id == 0)
        {
            EXPECT_TRUE(m_posted.empty()) << c.code;
            continue;
        }
        // A fatal check, because the next lines index m_posted[0].
        ASSERT_EQ(m_posted.size(), 1u) << c.code;
        EXPECT_EQ(m_posted[0].id, c.id) << c.code;
        EXPECT_EQ(m_posted[0].text, c.text) << c.code;
    }

    m_posted.clear();
    // The message index is shared by the whole process, so suppression is switched off again
    // before the expectation, and later tests see 209033 as usual.
    MSG_INDEX::get_default_index().set_suppressed(209033, true);
    PGME_ALGORITHM::report_hwl_error(82);
    MSG_INDEX::get_default_index().set_suppressed(209033, false);
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(PHYSICAL_CHAIN_TEST, DescriptionLongerOrShorterThanTheScan)
{
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("ar5c10", AR5C10_IDCODE), sim_device("ar5c10", AR5C10_IDCODE)});
    EXPECT_FALSE(check(description(4)));
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{209031}));
    EXPECT_NE(m_posted[0].text.find("expected 4 device(s) but found 3 device(s)"), std::string::npos);

    // A dummy position is not a device: three devices and a dummy match a scan of three ...
    m_posted.clear();
    std::vector<PGM_CHAIN_ELEMENT*> with_dummy = description(3);
    // The chain becomes device, dummy, device, device: four elements, of which three count.
    with_dummy.insert(with_dummy.begin() + 1, element("PGM_DUMMY_PART"));
    EXPECT_TRUE(check(with_dummy));
    EXPECT_TRUE(m_posted.empty());

    // ... and when a fourth device is found the message counts devices on both sides.
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("ar5c10", AR5C10_IDCODE), sim_device("ar5c10", AR5C10_IDCODE),
             sim_device("ar5c10", AR5C10_IDCODE)});
    // Four elements now face four scanned devices, so comparing plain sizes would pass; the dummy
    // has to be left out of the count for this to fail.
    EXPECT_FALSE(check(with_dummy));
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{209031}));
    EXPECT_NE(m_posted[0].text.find("expected 3 device(s) but found 4 device(s)"), std::string::npos);
}

TEST_F(PHYSICAL_CHAIN_TEST, IdcodesAreComparedUnlessNothingIsAsked)
{
    // The second device answers 0x0E0020DD where the description's ar5c10 expects 0x020B10DD; the
    // counts agree, so the ID codes alone decide.
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("krn1c4", 0x0E0020DD)});
    EXPECT_FALSE(check(description(2)));
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{209015}));
    // The message numbers devices from 1, so index 1 is "device 2".
    EXPECT_NE(m_posted[0].text.find("Expected JTAG ID code 0x020B10DD for device 2, but found JTAG ID code 0x0E0020DD"),
              std::string::npos);

    m_posted.clear();
    // The verdict stays the same with reporting off; the message alone is dropped.
    EXPECT_FALSE(check(description(2), false));
    EXPECT_TRUE(m_posted.empty());

    std::vector<PGM_CHAIN_ELEMENT*> nothing_asked = description(2);
    // With no operation asked of the second element its ID code is not compared, although the scan
    // still differs.
    nothing_asked[1]->set_operation_mask(0);
    EXPECT_TRUE(check(nothing_asked));
}

TEST_F(PHYSICAL_CHAIN_TEST, DeviceWithoutIdcodeIsDefinedFromTheDescription)
{
    const PGM_JTAG_INFO tap(10, std::vector<PGM_IDCODE>{}, true);
    const ZOZ_EZIICE* no_idcode = ZOZ_EZIICE_INDEX::add_user_device("TEST_NO_IDCODE", &tap);
    ASSERT_NE(no_idcode, nullptr);
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("TEST_NO_IDCODE", 0, 10, "generic")});
    PGM_CHAIN_ELEMENT first(ZOZ_EZIICE_INDEX::lookup_device("ar5c10")), second(no_idcode);
    first.set_operation_mask(0x01);
    second.set_operation_mask(0x01);
    EXPECT_TRUE(check({&first, &second}));
    EXPECT_TRUE(m_posted.empty());

    unsigned long count = 2;
    HWL_DEVICE records[2]{};
    // The scan is read back from the client: the second record must carry 10, the length given in
    // the description's JTAG information.
    ASSERT_EQ(hwl_read_device_chain(m_hardware.chain, &count, records, false), 0);
    EXPECT_EQ(records[1].ir_length, 10u);

    // Behind a dummy position the device is the scanned record after the dummies, not past the end.
    install({sim_device("DEBUG_PORT", 0x0BA00477, 4, "dummy"), sim_device("ar5c10", AR5C10_IDCODE),
             sim_device("TEST_NO_IDCODE", 0, 10, "generic")});
    PGM_CHAIN_ELEMENT dummy(ZOZ_EZIICE_INDEX::lookup_device("PGM_DUMMY_PART"));
    // The same element is now at index 2, behind the dummy and the first device, and must be
    // matched with the third scanned record.
    EXPECT_TRUE(check({&dummy, &first, &second}));
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(PHYSICAL_CHAIN_TEST, UnknownInstructionRegisterLength)
{
    install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("TEST_UNKNOWN", 0, 10, "generic")});
    // The description gives no length to define it with.
    EXPECT_FALSE(check({element("ar5c10", 0x01), element("ksc64", 0x01)}));
    // The position in the text counts from 1: the ksc64 is at index 1.
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{209066}));
    EXPECT_EQ(m_posted[0].text, "The instruction register length for the ksc64 device at position 2 in the JTAG "
                                "chain is unknown");
}

TEST_F(PHYSICAL_CHAIN_TEST, ClassicConfigurationDeviceMayAnswerAsItsSuccessor)
{
    install({sim_device("zb5c64", 0x0E0070DD)});
    EXPECT_TRUE(check({element("osk4", 0x01)}));
    // With this setting on, the osk4 no longer accepts the zb5c64's ID code, so the same scan that
    // just passed is refused.
    cfg_set_on("PGME_REVERT_OSKIN_ALGO", true);
    EXPECT_FALSE(check({element("osk4", 0x01)}));
    cfg_remove_value("PGME_REVERT_OSKIN_ALGO");
    // The list covers both checks, so its single entry also shows that the accepted one posted
    // nothing.
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209015}));
}

TEST_F(PHYSICAL_CHAIN_TEST, FailedHardwareRequestLeavesTheChainUnlocked)
{
    install({sim_device("ar5c10", 0x0E0020DD)});
    m_chain = description(1);
    m_jtag = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
    m_algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(nullptr, m_jtag.get(), m_hardware.chain);
    // Goes through open() and not check(), because the lock belongs to the hardware request that
    // opening makes.
    EXPECT_FALSE(m_algorithm->open());
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209015}));

    HWL_HARDWARE other{};
    // A second session on the same cable takes the lock, which it could not do if the failed open
    // had kept it.
    ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
    EXPECT_EQ(hwl_lock_chain(other.chain, 0), 0);
    hwl_unlock_chain(other.chain);
}

TEST_F(PHYSICAL_CHAIN_TEST, HardwareRequestByKindOfCableAndChain)
{
    // A serial configuration device sits behind a loader: the scan is not compared.
    install({sim_device("ar5c10", 0x0E0020DD)});
    // The ar5c10 in the scan answers a wrong ID code, as in the test before, yet the request
    // succeeds and no 209015 is posted.
    m_chain = {element("ksc64", 0x01)};
    m_jtag = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
    m_algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(nullptr, m_jtag.get(), m_hardware.chain);
    EXPECT_TRUE(m_algorithm->request_hardware());
    EXPECT_TRUE(m_algorithm->release_hardware());
    EXPECT_TRUE(m_posted.empty());
}
