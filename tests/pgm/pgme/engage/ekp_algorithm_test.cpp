// Design-security key programming in engage runs: keys programmed into simulated FPGAs of each kind
// of key programming, the key states that refuse a new key, the secure and tamper steps, the verify
// error, and the cable's test clock and programming pins given back after every failure.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_ekp_algorithm.h"
#include "pgm/pgme/pgme_jtag.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/sim/models/sim_key_fpga.h"

#include <functional>

namespace
{
constexpr unsigned STATUS_TEXT = 209005;
constexpr unsigned SECURE_STEP = 209071;
constexpr unsigned FUSE_SKIPPED = 18839;
// Bits 3 and 4 of the pin state; both must be set for the pins to count as high.
constexpr unsigned long PIN_MASK = 0x18;
constexpr unsigned long DEFAULT_TCK_HZ = 24000000;
// Has to differ from DEFAULT_TCK_HZ, or the clock checks could not tell the file's rate from the
// cable's own.
constexpr std::uint32_t FILE_TCK_HZ = 6000000;

// The same arguments give the same data, so a test can build the expected key again instead of
// keeping it. The fuse seed is offset by 100 to keep the fuse bits from repeating the start of the
// key. A secure file is one whose device_type is 0x80.
PGMIO_KEY_DATA key_data(unsigned seed, bool secure)
{
    PGMIO_KEY_DATA data;
    data.key.bytes = pgmtest_pattern_bytes(32, seed);
    data.key.n_bits = 256;
    data.fuse.bytes = pgmtest_pattern_bytes(4, seed + 100);
    data.fuse.n_bits = 32;
    data.tck_freq_hz = FILE_TCK_HZ;
    data.device_type = secure ? 0x80 : 0;
    return data;
}

SIM_BITS bits_of(const PGMIO_SECRET_BLOCK& block)
{
    return SIM_BITS::from_bytes(block.bytes.data(), std::size_t(block.n_bits));
}

unsigned long parameter(const SIM_CABLE& cable, const std::string& name, unsigned long fallback = ~0ul)
{
    // The result of get_parameter is not looked at: value starts as the fallback and stays so
    // unless the cable writes it. The default of ~0ul makes a comparison with a real rate fail
    // when the parameter was not set, while a fallback of 0 lets a check for "off" pass in that
    // case.
    unsigned long value = fallback;
    cable.get_parameter(name, value);
    return value;
}
} // namespace

class EKP_TEST : public ENGAGE_TEST
{
protected:
    // One key FPGA of the part on the cable, and a chain that programs `data` into it.
    SIM_KEY_FPGA& prepare(const std::string& part, const PGMIO_KEY_DATA& data, bool volatile_key,
                          const std::map<std::string, std::string>& options = {})
    {
        // Each call installs the hardware again, so a test that loops must take the returned
        // device anew and apply its cable settings after this call.
        install({part}, "key_fpga", "USB-Zapline [USB-0]", options);
        // The counter gives key1.ekp, key2.ekp and so on, so repeated calls in one test do not
        // write over an earlier file.
        const std::string path = m_dir.file("key" + std::to_string(++m_keys) + ".ekp");
        // ASSERT_TRUE cannot be used here, because it returns without a value and this function
        // returns a reference.
        EXPECT_TRUE(pgmtest_write_bytes(path, pgmio_write_ekp(data)));
        PGMTEST_CDF cdf;
        cdf.add(part, PGM_OP_PROGRAM, path);
        chain(cdf)[0]->set_configure_volatile_security_key(volatile_key);
        return device();
    }
    SIM_KEY_FPGA& device() { return dynamic_cast<SIM_KEY_FPGA&>(m_world->cable(0).chain().device(0)); }
    SIM_CABLE& cable() { return m_world->cable(0); }

    // What every run leaves: pins high, the fixed clock off and the chain at the cable's clock,
    // nothing held.
    void expect_restored()
    {
        EXPECT_EQ(cable().pins() & PIN_MASK, PIN_MASK);
        // The fallback of 0 covers runs that never turned the fixed clock on, such as those with a
        // volatile key.
        EXPECT_EQ(parameter(cable(), "Set_TCK_Frequency_Control", 0), 0u);
        // Checked at the chain and not only in the parameters, so a rate left at the file's 6 MHz
        // would show here.
        EXPECT_EQ(cable().chain().tck_hz(), DEFAULT_TCK_HZ);
        expect_nothing_held();
    }

    unsigned m_keys = 0;
};

TEST_F(EKP_TEST, KeysGoIntoTheDevicesOfEveryKindOfKeyProgramming)
{
    struct CASE
    {
        const char* part;
        bool volatile_key;   // asked for by the element
        bool stored_volatile; // where the device keeps it
        bool fixed_clock;
    };
    // The requested and the stored kind differ in two rows: br1k10 is asked for a volatile key and
    // keeps a non-volatile one, and gt3k30 the reverse. The parts that take both kinds appear once
    // with each.
    const CASE cases[] = {
        {"br1k10", true, false, true},   // always non-volatile, fuse bits first
        {"ls3e20", true, true, false},  {"ls3e20", false, false, true},
        {"lg2k20", true, true, false},  {"lg2k20", false, false, true},
        {"gt3k30", false, true, false}, // always volatile
        {"vx5k40", true, true, false},  {"vx5k40", false, false, true},
        {"cw7a50", true, true, false},
        {"tm6k50", true, true, false},  {"tm6k50", false, false, false}, // never a fixed clock
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(c.part) + (c.volatile_key ? " volatile" : " non-volatile"));
        const PGMIO_KEY_DATA data = key_data(3, false);
        SIM_KEY_FPGA& fpga = prepare(c.part, data, c.volatile_key);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
        EXPECT_EQ(text_of(PROGRAMMING), "Programming device 1");
        EXPECT_EQ(c.stored_volatile ? fpga.volatile_key() : fpga.nonvolatile_key(), bits_of(data.key));
        // The other store must stay empty, which catches a key written to both places or to the
        // wrong one.
        EXPECT_TRUE((c.stored_volatile ? fpga.nonvolatile_key() : fpga.volatile_key()).empty());
        if (c.fixed_clock)
        {
            // The parameter is in kHz, so 6000000 Hz from the file is expected as 6000. The next
            // check asks the device for the rate at which it was really programmed.
            EXPECT_EQ(parameter(cable(), "Set_TCK_Frequency_KHz"), FILE_TCK_HZ / 1000);
            EXPECT_EQ(fpga.nonvolatile_tck_hz(), FILE_TCK_HZ);
        }
        else
            EXPECT_EQ(parameter(cable(), "Set_TCK_Frequency_KHz", 0), 0u);
        if (std::string(c.part) == "br1k10")
        {
            EXPECT_EQ(fpga.fuse_bits(), bits_of(data.fuse));
        }
        // The file is not a secure one, so no part may go on to the secure step.
        EXPECT_EQ(count(SECURE_STEP), 0u);
        expect_restored();
    }
}

TEST_F(EKP_TEST, KeyStateDecidesWhetherANewKeyMayGoIn)
{
    const std::string nonvolatile_optional =
        "Device 1 has already had a non-volatile design security key successfully programmed for optional-secure "
        "bitstream configuration.  It can accept both secured and unsecured configuration bitstreams";
    const std::string volatile_exclusive =
        "Device 1 has already had a volatile design security key successfully programmed for exclusive-secure "
        "bitstream configuration.  It can only accept secured configuration bitstreams";
    struct CASE
    {
        const char* part;
        std::uint32_t status;
        bool volatile_key;
        std::string text;
        bool allowed;
    };
    // The two lg2k20 rows start from the same status, 0x11, and differ only in the key asked for:
    // the exclusive-secure volatile key may be replaced by another volatile key but bars a
    // non-volatile one. The other rows refuse the key.
    const CASE cases[] = {
        {"ls3e20", 0x0A, true, nonvolatile_optional, false},
        {"ls3e20", 0x0A, false, nonvolatile_optional, false},
        {"lg2k20", 0x11, true, volatile_exclusive, true},
        {"lg2k20", 0x11, false, volatile_exclusive, false},
        {"br1k10", 0x08, false, nonvolatile_optional, false},
        {"vx5k40", 0x80, true, "Device 1 is disabled. It cannot accept any configuration bitstreams", false},
        {"tm6k50", 0x0A, false, nonvolatile_optional, false},
        {"ls3e20", 0x07, true, "Detected failed attempt to program the non-volatile design security key on device 1", false},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(c.part) + " status " + std::to_string(c.status));
        // The status goes to the model as decimal text, so 0x0A is passed as 10 and 0x80 as 128.
        SIM_KEY_FPGA& fpga = prepare(c.part, key_data(5, false), c.volatile_key, {{"status", std::to_string(c.status)}});
        EXPECT_EQ(engage(PGM_MODE_JTAG), c.allowed);
        // The status text is posted in the allowed case too, so it alone does not mean a refusal;
        // the PROGRAMMING message and the key stores tell the two apart.
        EXPECT_EQ(text_of(STATUS_TEXT), "Programming status: " + c.text);
        EXPECT_EQ(count(PROGRAMMING), c.allowed ? 1u : 0u);
        EXPECT_EQ(fpga.volatile_key().empty() && fpga.nonvolatile_key().empty(), !c.allowed);
        expect_restored();
    }
}

TEST_F(EKP_TEST, SecureStepRestrictsTheDeviceWhenTheFileAsks)
{
    struct CASE
    {
        const char* part;
        bool volatile_key;
        std::uint32_t status_after;
        bool secure_step;
    };
    // The ls3e20 rows use the same secure file. With a non-volatile key the status ends at 0x0E,
    // one bit (0x04) more than the 0x0A that the test above sees reported as optional-secure. With
    // a volatile key it stays at 0x01 and no step is announced.
    const CASE cases[] = {
        {"br1k10", false, 0x0E, true},   // exclusive-secure and lock bit, pins driven for each
        {"ls3e20", false, 0x0E, true},
        {"vx5k40", true, 0x11, true},
        {"lg2k20", true, 0x11, true},
        {"ls3e20", true, 0x01, false},   // a volatile key of this kind has no secure step
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(c.part) + (c.volatile_key ? " volatile" : " non-volatile"));
        SIM_KEY_FPGA& fpga = prepare(c.part, key_data(7, true), c.volatile_key);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
        EXPECT_EQ(fpga.status_bits(), c.status_after);
        EXPECT_EQ(count(SECURE_STEP), c.secure_step ? 1u : 0u);
        if (c.secure_step)
        {
            EXPECT_EQ(text_of(SECURE_STEP), "Programming the " + m_chain[0]->get_user_display_name() +
                                                " device at position 1 for exclusive-secure bitstream configuration");
        }
        expect_restored();
    }
}

TEST_F(EKP_TEST, TamperFuseIsBlownOnceAndSkippedWhenAlreadyBlown)
{
    // On this part the secure file leads to the tamper fuse, whichever kind of key goes in.
    for (const bool volatile_key : {true, false})
    {
        SIM_KEY_FPGA& fpga = prepare("tm6k50", key_data(9, true), volatile_key);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
        EXPECT_TRUE(fpga.tamper_fuse());
        EXPECT_EQ(count(FUSE_SKIPPED), 0u);
    }
    // The model starts with status 0x10, which the algorithm takes as a fuse already blown.
    // Skipping it is no failure: the run succeeds and the key is still programmed.
    SIM_KEY_FPGA& blown = prepare("tm6k50", key_data(9, true), true, {{"status", "0x10"}});
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    EXPECT_EQ(text_of(FUSE_SKIPPED),
              "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse for device 1.");
    EXPECT_EQ(blown.volatile_key(), bits_of(key_data(9, true).key));
}

TEST_F(EKP_TEST, KeyTheDeviceDidNotKeepIsAVerifyError)
{
    for (const char* part : {"br1k10", "ls3e20", "vx5k40", "tm6k50"})
    {
        SCOPED_TRACE(part);
        // The fault lies in what the device keeps, so programming itself goes through and only the
        // check afterwards can find it. The clock and pins must be given back on that path as
        // well.
        prepare(part, key_data(11, false), false, {{"key_fault", "1"}});
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of(VERIFY_ERROR), "Verification failed for device number 1");
        expect_restored();
    }
}

TEST_F(EKP_TEST, CableWithoutAFixedClockRefusesUnlessTheSettingAllows)
{
    for (const bool allowed : {false, true})
    {
        cfg_set_on("PGME_DISABLE_EKP_SNOB_MODE", allowed);
        // ls3e20 with a non-volatile key is a combination that needs the fixed clock; with a
        // volatile key the missing support would not matter.
        SIM_KEY_FPGA& fpga = prepare("ls3e20", key_data(13, false), false);
        // Must follow prepare, which installs the cable this applies to.
        cable().set_fixed_tck_supported(false);
        EXPECT_EQ(engage(PGM_MODE_JTAG), allowed);
        // Posted in both passes: the setting lifts the refusal, not the message.
        EXPECT_EQ(text_of(STATUS_TEXT), "Programming status: Current hardware doesn't support security key programming");
        EXPECT_EQ(fpga.nonvolatile_key().empty(), !allowed);
        if (allowed)
        {
            // Without a fixed clock the key goes in at the cable's 24 MHz and not at the 6 MHz the
            // file names.
            EXPECT_EQ(fpga.nonvolatile_tck_hz(), DEFAULT_TCK_HZ);
        }
        expect_restored();
    }
}

TEST_F(EKP_TEST, EveryFailureGivesBackTheClockAndThePins)
{
    // A non-volatile key with the secure step on the kind that drives the programming pins: every
    // call of each kind fails once, in turn.
    const PGMIO_KEY_DATA data = key_data(15, true);
    prepare("br1k10", data, false);
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    // This clean run tells how often each operation is called, and so how many failing runs the
    // loop below needs.
    const std::vector<std::string> log = m_world->call_log();
    for (const std::string operation :
         {"hwl_access_dr", "hwl_access_ir_multiple", "hwl_run_test_idle", "hwl_direct_pin_control", "hwl_delay",
          "hwl_set_parameter", "hwl_lock", "hwl_lock_chain", "hwl_unlock_chain", "hwl_test_logic_reset"})
    {
        // The parenthesis belongs to the prefix: without it hwl_lock would also count the
        // hwl_lock_chain calls.
        const auto calls = std::count_if(log.begin(), log.end(),
                                         [&](const std::string& line) { return line.rfind(operation + "(", 0) == 0; });
        // With a count of 0 the inner loop would not run and the operation would pass untested.
        ASSERT_GT(calls, 0) << operation;
        for (long nth = 1; nth <= calls; ++nth)
        {
            SCOPED_TRACE(operation + " call " + std::to_string(nth));
            // Starts again from an unprogrammed device. A key left by an earlier run could make
            // the device refuse before the call meant to fail is reached.
            prepare("br1k10", data, false);
            m_world->inject_error(operation, unsigned(nth), HWL_ERR_NOT_RESPONDING);
            EXPECT_FALSE(engage(PGM_MODE_JTAG));
            expect_restored();
        }
    }
}

TEST_F(EKP_TEST, ChainWithoutKeyElementBuildsTheObjectAndRunsNothing)
{
    install({"ar5c10"});
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 17));
    chain(cdf);
    PGME_JTAG_CHAIN shifter(m_chain);
    PGME_JTAG_EKP_ALGORITHM ekp(m_programmer.get(), &shifter, nullptr);
    EXPECT_EQ(ekp.num_operation_devices(0xFFFFFFFF, false, false, DEFAULT_STATE), 0u);
    // Returns 0 as the refused operation in the next test does; here no message goes with it.
    EXPECT_EQ(ekp.program(DEFAULT_STATE), 0u);
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(EKP_TEST, OperationTheAlgorithmDoesNotServeIsRefusedWithAMessage)
{
    prepare("ls3e20", key_data(19, false), true);
    // The element still counts as one device to operate on, but program accepts no verify beside
    // the program bit. It posts 24306 and leaves before any key is written.
    m_chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    PGME_JTAG_CHAIN shifter(m_chain);
    PGME_JTAG_EKP_ALGORITHM ekp(m_programmer.get(), &shifter, nullptr);
    EXPECT_EQ(ekp.num_operation_devices(0xFFFFFFFF, false, false, DEFAULT_STATE), 1u);
    EXPECT_EQ(ekp.program(DEFAULT_STATE), 0u);
    EXPECT_EQ(ids(), std::vector<unsigned>{24306});
    EXPECT_TRUE(device().volatile_key().empty());
}

TEST_F(EKP_TEST, ElementAndSettingsChooseTheKeyAndTheStatusLayout)
{
    // Family 66 reads its status without the check bit when the element says the device has none;
    // otherwise the compare read after the secure step finds no check bit and fails.
    for (const bool exempt : {true, false})
    {
        SIM_KEY_FPGA& fpga = prepare("cw7a50", key_data(21, true), true, {{"check_bit", "0"}});
        m_chain[0]->set_key_status_no_check_bit(exempt);
        EXPECT_EQ(engage(PGM_MODE_JTAG), exempt) << m_recorder.errors();
        // The key is in the device in both passes, because the failing compare read comes only
        // after it was programmed.
        EXPECT_EQ(fpga.volatile_key(), bits_of(key_data(21, true).key));
        expect_restored();
    }
}

TEST_F(EKP_TEST, UserSettingBitMakesEveryKeyVolatile)
{
    // The element asks for a non-volatile key; only bit 0x20000 of user setting 97 keeps the device
    // from burning it.
    struct CASE
    {
        int setting;
        bool stored_volatile;
    };
    // 0x1FFFF sets all 17 bits below 0x20000, so the second row shows that none of them has this
    // effect.
    const CASE cases[] = {{0, false}, {0x1FFFF, false}, {0x20000, true}};
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.setting);
        // The setting is in place before the chain is built and run, and the element's own choice
        // stays non-volatile in each row.
        cfg_set_user_ini_int_value(97, c.setting);
        const PGMIO_KEY_DATA data = key_data(41, false);
        SIM_KEY_FPGA& fpga = prepare("ls3e20", data, false);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
        EXPECT_EQ(c.stored_volatile ? fpga.volatile_key() : fpga.nonvolatile_key(), bits_of(data.key));
        EXPECT_TRUE((c.stored_volatile ? fpga.nonvolatile_key() : fpga.volatile_key()).empty());
        expect_restored();
    }
}
