// Whole in-system runs over one chain holding a device of every family: each device ends up holding
// what the chain asked of it, and a failure in any family's stage stops every later stage, closes
// what the run opened and leaves no device in ISP.
#include "all_families_fixture.h"

#include <filesystem>

namespace
{
using F = PGMTEST_FAMILY;
} // namespace

TEST_F(ALL_FAMILIES_TEST, EveryFamilyIsServedInOneRunWithEitherConfigurationDeviceAlgorithm)
{
    for (const bool revert : {false, true})
    {
        SCOPED_TRACE(revert ? "older configuration-device algorithm" : "current configuration-device algorithm");
        cfg_set_on("PGME_REVERT_OSKIN_ALGO", revert);
        install_all();
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << posted_messages();
        EXPECT_EQ(m_recorder.errors(), "");
        expect_every_family_served();
        expect_nothing_left();
    }
}

// Behind TAPs the JTAG server hides, each described by a PGM_DUMMY_PART line, a run asking one family
// for its work leaves every device of the chain as the same run does on the chain without them: the
// roads that shift raw bits through the whole chain pad for the hidden TAPs.
TEST_F(ALL_FAMILIES_TEST, EveryFamilyBehindHiddenTapsEndsAsItDoesWithoutThem)
{
    const auto run = [this](F family, bool hidden_taps) {
        m_world = hidden_taps ? &m_families.install_behind_hidden_taps() : &m_families.install();
        m_cable_id = m_world->cable(0).id();
        EXPECT_TRUE(m_programmer->set_hardware(m_cable_id));
        m_chain = m_families.chain_alone(family);
        m_posted.clear();
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << posted_messages();
        EXPECT_EQ(m_families.mismatch(family), "");
        std::vector<std::string> states;
        for (std::size_t i = 0; i < PGMTEST_ALL_FAMILIES::FAMILIES; ++i)
            states.push_back(m_families.state(F(i)));
        return states;
    };
    for (std::size_t i = 0; i < PGMTEST_ALL_FAMILIES::FAMILIES; ++i)
    {
        SCOPED_TRACE(PGMTEST_ALL_FAMILIES::name(F(i)));
        const std::vector<std::string> without = run(F(i), false);
        const std::vector<std::string> behind = run(F(i), true);
        EXPECT_TRUE(behind == without) << "behind hidden TAPs the devices end otherwise";
        expect_nothing_left();
    }
}

namespace
{
// A failure in one family's stage: a fault option of its model (or of its loader node), else the
// JTAG client's failure of the first call that a good run makes with the given start (operation and
// arguments), e.g. the family's first device open.
struct FAULT
{
    F family;
    const char* option;     // key=value on the model's line, or null
    const char* call = "";  // the start of the call's log line
    bool older_oskin = false; // with the older configuration-device algorithm
};

// The operation of a call-log line, and which call of that operation the first line starting with
// `call` is (1 = the first); 0 when no line does.
std::pair<std::string, unsigned> first_call(const std::vector<std::string>& log, const std::string& call)
{
    const std::string operation = call.substr(0, call.find('('));
    unsigned nth = 0;
    for (const std::string& line : log)
        if (line.rfind(operation + "(", 0) == 0)
        {
            ++nth;
            if (line.rfind(call, 0) == 0)
                return {operation, nth};
        }
    return {operation, 0};
}

// The families in the order the run serves them: the configuration devices after the flash FPGAs
// with the current configuration-device algorithm, right after the KRN2 with the older one. The
// end stages of the SRAM FPGA, the CPLDs, the KRN2 (and the older algorithm) run together after
// the last of those: a failure up to there skips them all.
std::vector<F> run_order(bool older_oskin)
{
    std::vector<F> order = {F::KQ2,        F::SDM,   F::SRAM, F::KQ1,  F::ZEBII, F::KRN2, F::FLASH_FPGA_KEY,
                            F::FLASH_FPGA, F::OSKIN, F::SFL,  F::QPFL, F::NPFL,  F::PFL,  F::PR,
                            F::EKP};
    if (older_oskin)
    {
        order.erase(std::find(order.begin(), order.end(), F::OSKIN));
        order.insert(std::find(order.begin(), order.end(), F::KRN2) + 1, F::OSKIN);
    }
    return order;
}
} // namespace

TEST_F(ALL_FAMILIES_TEST, AFailureInAnyFamilysStageStopsTheLaterStagesAndReleasesEverything)
{
    // The calls of a good run.
    install_all();
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    const std::vector<std::string> log = m_world->call_log();

    const FAULT faults[] = {
        {F::KQ2, nullptr, "hwl_open_entire_device_chain(1, JAM Player)"}, // the byte-code pass opens the chain
        {F::SDM, nullptr, "hwl_open_device(0,"},
        {F::SRAM, "config_bits=8192"},          // the device waits for an image of another length
        {F::KQ1, nullptr, "hwl_open_device(3,"},
        {F::ZEBII, "silicon=7"},                // a silicon ID the part does not know
        {F::KRN2, "fail_erase=1"},
        {F::FLASH_FPGA_KEY, "key_read_fault=1"},
        {F::FLASH_FPGA, "fail_sector=3"},
        {F::OSKIN, "fail_erase=1"},
        {F::OSKIN, "fail_erase=1", "", true},
        {F::SFL, "never_grant=1"},
        {F::QPFL, "count=0"},                   // no flash answers behind the loader
        {F::NPFL, "grant=0"},
        {F::PFL, "grant=0"},
        {F::PR, "never_ready=1"},
        {F::EKP, "key_fault=1"},                // the key is shifted in but not kept
    };
    for (const FAULT& fault : faults)
    {
        SCOPED_TRACE(std::string(PGMTEST_ALL_FAMILIES::name(fault.family)) + (fault.older_oskin ? ", older algorithm" : ""));
        cfg_set_on("PGME_REVERT_OSKIN_ALGO", fault.older_oskin);
        install_all(fault.family, fault.option ? fault.option : "");
        std::vector<std::string> before;
        for (std::size_t i = 0; i < PGMTEST_ALL_FAMILIES::FAMILIES; ++i)
            before.push_back(m_families.state(F(i)));
        if (!fault.option)
        {
            const auto [operation, nth] = first_call(log, fault.call);
            ASSERT_NE(nth, 0u) << fault.call;
            m_world->inject_error(operation, nth, HWL_ERR_FAILED);
        }

        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(FAILED), 1u) << ::testing::PrintToString(ids());
        EXPECT_NE(m_recorder.errors(), "");
        const std::vector<F> order = run_order(fault.older_oskin);
        const auto order_of = [&order](F family) { return std::find(order.begin(), order.end(), family); };
        const bool ended = order_of(fault.family) > order_of(fault.older_oskin ? F::OSKIN : F::KRN2);
        bool later = false;
        for (const F family : order)
        {
            const char* name = PGMTEST_ALL_FAMILIES::name(family);
            if (later)
            {
                EXPECT_TRUE(m_families.state(family) == before[std::size_t(family)]) << name << " was changed";
            }
            else if (family != fault.family)
            {
                EXPECT_EQ(m_families.mismatch(family, ended), "") << name;
            }
            later = later || family == fault.family;
        }
        expect_nothing_left();
    }
}

