// The SDM algorithm object over simulated chains: which library algorithms each element registers,
// configuration of the simulated SDM device from a file, chain changes when a design adds or removes
// a TAP in front of it, merged runs, the PMF status and rejected inputs.
#include "pgm/pgme/pgme_unified_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_world.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"
#include "support/sdm_builders.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Thrown by the hook that SetUp installs, so an internal error unwinds out of the engine call with
// its message text. No test here catches it, so such an error fails the running test.
struct UNIFIED_INTERNAL_ERROR : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Size handed to sdm_build_design for the designs built in these tests.
constexpr size_t DESIGN_BYTES = 8192;
// IDCODE of the TAP that a design adds. The catalogue has no part for it, so the new element is
// expected under the name UNKNOWN_0ABCD0DD, which is this value in eight hex digits.
constexpr uint32_t EXTRA_TAP_IDCODE = 0x0ABCD0DD;

// What a recording algorithm saw of one run.
struct RECORDED_RUN
{
    // Key the library created the algorithm for, in the form FAMILY:ENGINE:OPERATION, such as
    // TARNWELL:CCERT:PROGRAM.
    std::string key;
    PGMALGO_ENGINE_TYPE type;
    // Flags of the run's own element, copied while the run starts, because the element is shared
    // and later runs may carry others.
    uint32_t flags;
};
// Global because the factories registered with the library capture nothing and the tests never
// hold the algorithms they create. SetUp empties it, and tests that make several runs empty it
// between them.
std::vector<RECORDED_RUN> g_runs;

// Takes the place of a library algorithm for one key. It notes how it was called and reports
// success without touching a device, so tests that run nothing else need no simulated world.
class RECORDING_ALGORITHM : public PGMALGO
{
public:
    explicit RECORDING_ALGORITHM(const PGMALGO_CREATE_ARGS& args) : PGMALGO(args) {}
    bool init() override
    {
        // Reading happens in init, when the engine has prepared the element for this run.
        // device_index selects the run's own element out of the chain's list.
        const PGMALGO_CREATE_ARGS& args = get_create_args();
        g_runs.push_back({args.key, args.engine_type, (*args.elements)[args.device_index]->get_flags()});
        return true;
    }
    bool execute() override { return true; }
    bool terminate(bool) override { return true; }
};

// Holds everything the algorithm object points to: the programmer, the chain and the elements.
// chain() fills the chain, a test then sets masks and paths on the elements, and algorithm()
// builds the object under test, whose init() registers keys and whose program() runs those of one
// engine type.
class UNIFIED_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
        g_runs.clear();
        // The hook is shared by the whole process, so the earlier one is kept and put back in
        // TearDown.
        m_previous_hook = msg_set_internal_error_hook(
            [](const std::string& text, const char*, const char*, int) { throw UNIFIED_INTERNAL_ERROR(text); });
    }
    void TearDown() override
    {
        // The algorithm goes first, while the chain, the programmer and the simulated world it was
        // using still exist. Installing an empty world then replaces the one m_world points into,
        // so sdm() must not be used after this.
        m_algorithm.reset();
        PGMALGO::clear_test_algorithms();
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_internal_error_hook(m_previous_hook);
        cfg_clear_all();
    }

    // A chain of catalogue parts; with a world, a cable of the same devices (sdm parts as "sdm").
    void chain(const std::vector<std::string>& parts, bool world = false)
    {
        // Appends to m_elements and m_chain, so a test that wants a new chain must clear both
        // first. The ASSERT checks leave this helper only; the calling test goes on.
        auto sim = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = sim->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        for (const std::string& part : parts)
        {
            const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(part);
            ASSERT_NE(device, nullptr) << part;
            m_elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
            m_chain.push_back(m_elements.back().get());
            // Positions count from zero: the element has just been appended, so the first one gets
            // 1 - 1 = 0.
            m_chain.back()->set_position(static_cast<unsigned>(m_chain.size() - 1));
            SIM_DEVICE_DESCRIPTION description;
            // The first letter is enough for the parts used here: ts1s40, ts1e02 and os2a15 become
            // "sdm", while ar5c10 and zb10s04 become "generic". A new part with another first
            // letter would need this test extended.
            description.kind = part[0] == 't' || part[0] == 'o' ? "sdm" : "generic";
            description.name = part;
            // IDCODE and instruction length come from the same catalogue entry as the element, so
            // the simulated chain agrees with the one the programmer is given.
            description.idcode = device->get_jtag_info()->idcode(0).value;
            description.ir_length = device->get_jtag_info()->get_ir_length();
            cable.chain().add(sim_create_device(description));
        }
        if (world)
        {
            // Taken before the world is moved away. Moving the unique_ptr leaves the object where
            // it is, so both this pointer and the cable reference used below stay valid.
            m_world = sim.get();
            sim_install_world(std::move(sim));
            ASSERT_TRUE(m_programmer.set_hardware(cable.id()));
        }
    }

    SIM_SDM_DEVICE& sdm(size_t position)
    {
        // The cast is unchecked. It needs a chain built with world set, or m_world is null, and a
        // position on the simulated cable whose part was created as "sdm"; position 0 in the
        // chains with ar5c10 would be wrong.
        return static_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(position));
    }

    // A SOF for the part whose configuration data is a design for the simulated SDM.
    std::string design_file(const std::string& part, const SDM_DESIGN_OPTIONS& options = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_SOF;
        file.device = part;
        file.config = sdm_build_design(DESIGN_BYTES, options);
        // The counter gives design1.sof, design2.sof and so on, so a second design in a test does
        // not overwrite the first.
        const std::string path = m_dir.file("design" + std::to_string(++m_files) + ".sof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    // A chain of an SRAM FPGA and the SDM device, which is to be configured with a design that adds
    // a TAP in front of it; the SDM's element.
    PGM_CHAIN_ELEMENT* sdm_with_tap_design()
    {
        // The FPGA at position 0 stays unconfigured and makes the positions telling: the new TAP
        // must land between the two devices, not at the start of the chain.
        chain({"ar5c10", "ts1s40"}, true);
        PGM_CHAIN_ELEMENT* element = m_chain[1];
        // Nothing is configured yet. The mask makes init() register the configuration, and the
        // design takes effect when program() runs it.
        element->set_operation_mask(1);
        element->set_path(FIO_PATH(design_file(
            "ts1s40", {.adds_tap = true, .tap_idcode = EXTRA_TAP_IDCODE, .tap_ir_length = 6})));
        return element;
    }

    PGME_UNIFIED_ALGORITHM& algorithm()
    {
        // The object receives the address of m_chain, not a copy, which is how the tests see
        // elements inserted and removed. Each call destroys the previous object, so references
        // returned earlier are dead afterwards.
        m_algorithm = std::make_unique<PGME_UNIFIED_ALGORITHM>(&m_programmer, &m_chain, m_programmer.get_chain_id());
        return *m_algorithm;
    }

    std::set<PGMALGO_ENGINE_TYPE> types_of(size_t position)
    {
        std::set<PGMALGO_ENGINE_TYPE> types;
        // Several keys of one engine type collapse into one entry, so the result tells which types
        // are registered but not how many operations each has.
        for (const auto& [key, type] : m_algorithm->pgmalgo_elements().at(position)->operation_keys)
            types.insert(type);
        return types;
    }

    std::string text_of(unsigned id) const
    {
        // Returns the first match in posting order. A test that expects the same id twice must
        // clear the recorder in between, or it would read the older text.
        for (const MSG_RECORD& record : m_messages.records)
            if (record.id == id)
                return record.text;
        // Returned as text rather than failing here, so the caller's comparison shows that the
        // message was missing.
        return "(not posted)";
    }

    PGMTEST_TEMP_DIR m_dir;
    PGMTEST_MESSAGE_RECORDER m_messages;
    PGME_PROGRAMMER m_programmer;
    // Owns the elements that chain() created. Elements inserted by the algorithm appear in m_chain
    // alone.
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    // Declared after the programmer and the chain, so it would also be destroyed before them,
    // members being destroyed in reverse order.
    std::unique_ptr<PGME_UNIFIED_ALGORITHM> m_algorithm;
    SIM_WORLD* m_world = nullptr;

private:
    MSG_INTERNAL_ERROR_HOOK m_previous_hook;
    unsigned m_files = 0;
};

TEST_F(UNIFIED_TEST, RegistrationFollowsMasksFilesAndFamilies)
{
    // One row is one element's setup and the exact set of engine types it must register. An empty
    // set means that init() still succeeds but has nothing to run.
    struct CASE
    {
        const char* what;
        const char* part;
        unsigned mask;
        const char* file;
        const char* helper;
        bool volatile_program;
        const char* pr_file;
        const char* fuse_file;
        bool volatile_key;
        std::set<PGMALGO_ENGINE_TYPE> types;
    };
    // Masks 0x800 and 0x1000 count only when they stand alone. With 0x800 the SOF and the volatile
    // program flag are both passed over, while 0x801 falls back to plain configuration. A trace
    // does not keep the PR file from being registered beside it.
    const CASE cases[] = {
        {"sof", "ts1s40", 0x1, "a.sof", "", false, "", "", false, {PGMALGO_ENGINE_CONFIG}},
        {"rbf in capitals", "ts1s40", 0x1, "a.RBF", "", false, "", "", false, {PGMALGO_ENGINE_CONFIG}},
        // The library has no algorithm for families configured over JTAG into SRAM.
        {"SRAM FPGA", "ar5c10", 0x1, "a.sof", "", false, "", "", false, {}},
        {"flash FPGA", "zb10s04", 0x1, "a.sof", "h.pof", false, "", "", false, {}},
        {"special operation", "ts1s40", 0x800, "a.sof", "", true, "", "", false, {PGMALGO_ENGINE_SPECIAL_OP}},
        {"trace", "ts1s40", 0x1000, "", "", false, "p.rbf", "", false, {PGMALGO_ENGINE_DEBUG_TRACE, PGMALGO_ENGINE_PR}},
        {"0x801 is no special operation", "ts1s40", 0x801, "a.sof", "", false, "", "", false, {PGMALGO_ENGINE_CONFIG}},
        {"sof helper of a pof", "ts1s40", 0x1, "a.pof", "h.sof", false, "", "", false, {PGMALGO_ENGINE_CONFIG}},
        {"pof with helper", "ts1e02", 0x3, "a.pof", "h.pof", false, "", "", false,
         {PGMALGO_ENGINE_SOF_CONFIG, PGMALGO_ENGINE_INTERNAL_CONFIG}},
        // Only families with an internal configuration flash take a POF's own data.
        {"pof without internal flash", "ts1s40", 0x3, "a.pof", "h.pof", false, "", "", false,
         {PGMALGO_ENGINE_SOF_CONFIG}},
        {"volatile program", "ts1s40", 0x1, "a.sof", "", true, "", "", false,
         {PGMALGO_ENGINE_CONFIG, PGMALGO_ENGINE_VOLATILE_PROGRAM}},
        {"key file", "ts1s40", 0x0, "", "", false, "", "k.akf", false, {PGMALGO_ENGINE_AKF}},
        {"volatile key file", "ts1s40", 0x0, "", "", false, "", "k.akf", true, {PGMALGO_ENGINE_AKF_VOLATILE}},
        {"fuse file", "ts1s40", 0x0, "", "", false, "", "f.fuse", false, {PGMALGO_ENGINE_FUSE}},
        {"certificate", "ts1s40", 0x0, "", "", false, "", "c.cert", false, {PGMALGO_ENGINE_CERT}},
        {"compact certificate", "ts1s40", 0x0, "", "", false, "", "c.ccert", false, {PGMALGO_ENGINE_CCERT}},
        {"puf", "ts1s40", 0x0, "", "", false, "", "p.puf", false, {PGMALGO_ENGINE_PUF}},
        {"wrapped key", "ts1s40", 0x0, "", "", false, "", "w.wkey", false, {PGMALGO_ENGINE_WKEY}},
        {"nothing", "ts1s40", 0x0, "a.txt", "", false, "", "", false, {}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Both are emptied because chain() appends; otherwise m_chain[0] would still be the
        // element of the row before.
        m_elements.clear();
        m_chain.clear();
        chain({c.part});
        PGM_CHAIN_ELEMENT& element = *m_chain[0];
        element.set_operation_mask(c.mask);
        // These are bare names and no such files are written, so registration must manage with the
        // extension. That is also why c.ccert gives the plain certificate type: there is no
        // content to read a type from.
        element.set_path(FIO_PATH(c.file));
        element.setup().helper_path = FIO_PATH(c.helper);
        element.setup().volatile_program = c.volatile_program;
        element.setup().pr_path = FIO_PATH(c.pr_file);
        // Set for every row, as is the fuse mask below. Only an empty path therefore keeps PR and
        // fuse operations out of the expected types.
        element.setup().pr_operation_mask = 1;
        element.setup().fuse_paths = {FIO_PATH(c.fuse_file)};
        element.setup().fuse_operation_mask = 1;
        element.setup().volatile_security_key = c.volatile_key;
        ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
        EXPECT_EQ(types_of(0), c.types);
    }
    // Keys begin with the family's debug string and the engine type's name.
    m_elements.clear();
    m_chain.clear();
    chain({"ts1s40"});
    m_chain[0]->set_operation_mask(1);
    m_chain[0]->set_path(FIO_PATH("a.sof"));
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    ASSERT_EQ(m_algorithm->pgmalgo_elements()[0]->operation_keys.size(), 1u);
    // rfind with start position 0 can match at the beginning only, so this is a prefix test; the
    // rest of the key is left open.
    EXPECT_EQ(m_algorithm->pgmalgo_elements()[0]->operation_keys.begin()->first.rfind("TARNWELL:", 0), 0u);
}

TEST_F(UNIFIED_TEST, CompactCertificatesRegisterByTheirTypeAndAttestationByItsFlow)
{
    chain({"ts1s40"});
    PGM_CHAIN_ELEMENT& element = *m_chain[0];
    element.setup().fuse_operation_mask = 0x1;
    // Builds and initialises a new algorithm on each call, so the returned keys reflect the
    // element's setup as it is at that moment.
    const auto keys = [this]() {
        std::vector<std::string> names;
        EXPECT_TRUE(algorithm().init(DEFAULT_STATE));
        for (const auto& [key, type] : m_algorithm->pgmalgo_elements()[0]->operation_keys)
            names.push_back(key);
        return names;
    };

    // The certificate's type decides: the element's when it records one, else the file's.
    report_write_file(m_dir.file("fips.ccert"), report_ccert_bytes(10, 26, {}, {}));
    element.setup().fuse_paths = {FIO_PATH(m_dir.file("fips.ccert"))};
    EXPECT_EQ(keys(), std::vector<std::string>{"TARNWELL:CCERT_FIPS:PROGRAM"});
    // The file still says type 10. The plain key shows that the element's 11 wins over it.
    element.setup().compact_cert.type = 11;
    EXPECT_EQ(keys(), std::vector<std::string>{"TARNWELL:CCERT:PROGRAM"});
    element.setup().compact_cert.type = 10;
    // With type 10 recorded in the element, the file is not needed for the choice: a path to a
    // file that was never written still gives the FIPS key.
    element.setup().fuse_paths = {FIO_PATH(m_dir.file("missing.ccert"))};
    EXPECT_EQ(keys(), std::vector<std::string>{"TARNWELL:CCERT_FIPS:PROGRAM"});

    // Attestation: one key per flow, inserted whatever the fuse mask; flow 3 registers nothing.
    element.setup().attestation = true;
    element.setup().fuse_paths = {FIO_PATH("attest.der")};
    const char* const flows[] = {"TARNWELL:ATTESTATION:CREATE_RELOAD", "TARNWELL:ATTESTATION:EXAMINE",
                                 "TARNWELL:ATTESTATION:GENERATE_VPCS_URL"};
    for (unsigned flow = 0; flow < 3; ++flow)
    {
        element.setup().attestation_flow = flow;
        EXPECT_EQ(keys(), std::vector<std::string>{flows[flow]});
    }
    // Only flows 0 to 2 have a key. For any other value tried here, 3, init() succeeds with an
    // empty list instead of failing.
    element.setup().attestation_flow = 3;
    EXPECT_TRUE(keys().empty());
    // Without the attestation flag the same .der path is an ordinary fuse file that no algorithm
    // reads, so init() itself fails.
    element.setup().attestation = false;
    m_messages.records.clear();
    EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(text_of(21837), "File " + FIO_PATH("attest.der").fullpath() + " is corrupted.");
}

TEST_F(UNIFIED_TEST, EveryElementCarriesItsDevicesFuseBanks)
{
    chain({"ts1s40", "ar5c10"});
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    const PGMALGO_ELEMENT& sdm = *m_algorithm->pgmalgo_elements()[0];
    ASSERT_EQ(sdm.get_fuse_bank_count(), 2u);
    EXPECT_EQ(sdm.get_fuse_bank_info(0)->get_rows(), 10u);
    // Ten rows with 40 bytes of content make four bytes a row.
    EXPECT_EQ(sdm.get_fuse_bank_info(0)->get_content().size(), 40u);
    EXPECT_EQ(sdm.get_fuse_bank_info(1)->get_rows(), 12u);
    ASSERT_EQ(sdm.get_fuse_bank_info(1)->get_fuse_info_list().size(), 1u);
    EXPECT_TRUE(sdm.get_fuse_bank_info(1)->get_fuse_info_list()[0].hidden);
    // The SRAM FPGA has no fuse banks, and its element still has to exist with a count of zero.
    EXPECT_EQ(m_algorithm->pgmalgo_elements()[1]->get_fuse_bank_count(), 0u);
    EXPECT_EQ(PGME_UNIFIED_ALGORITHM::convert_puf_type(ZOZ_EZIICE_PUF_TYPE_UDS_INTEL), 4u);
    // The cast makes a value that has no PUF type of its own, and the conversion must answer 0 for
    // it.
    EXPECT_EQ(PGME_UNIFIED_ALGORITHM::convert_puf_type(static_cast<ZOZ_EZIICE_PUF_TYPE_ENUM>(7)), 0u);
}

TEST_F(UNIFIED_TEST, AFuseFileNoAlgorithmReadsIsACorruptedFileUnlessDeviceInfoIsAsked)
{
    chain({"ts1s40"});
    // The file is never written and its extension belongs to no algorithm. init() reports it as
    // corrupted, under the same message id as a damaged file.
    m_chain[0]->setup().fuse_paths = {FIO_PATH(m_dir.file("data.xyz"))};
    EXPECT_FALSE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(text_of(21837), "File " + m_dir.file("data.xyz") + " is corrupted.");
    m_chain[0]->setup().read_device_info = true;
    // The path stays as it was. Asking for device information with mask 0x8 is what turns the same
    // setup into a successful registration.
    m_chain[0]->setup().fuse_operation_mask = 0x8;
    ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
    EXPECT_EQ(types_of(0), std::set<PGMALGO_ENGINE_TYPE>{PGMALGO_ENGINE_DEVICE_INFO});
}

TEST_F(UNIFIED_TEST, ConfigurationFromAFileRaisesConfDoneAndReportsThePmfStatus)
{
    chain({"ar5c10", "ts1s40"}, true);
    m_chain[1]->set_operation_mask(1);
    m_chain[1]->set_path(FIO_PATH(design_file("ts1s40")));
    m_chain[1]->sdm().pmf_diag_request = true;
    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    // Starts as true so that the check below proves program() wrote false, as this design adds no
    // TAP.
    bool changed = true;
    EXPECT_TRUE(algo.program(PGMALGO_ENGINE_CONFIG, &changed, DEFAULT_STATE));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(sdm(1).state().conf_done());
    EXPECT_TRUE(m_chain[1]->is_handled_by_sdm());
    // The mark belongs to the element that was configured, not to its neighbours in the chain.
    EXPECT_FALSE(m_chain[0]->is_handled_by_sdm());
    // Posted because pmf_diag_request was set on the element before the run.
    EXPECT_EQ(text_of(24366), "Power Management Firmware (PMF) diagnostic status: PMF OK");
    // A type no element registered runs nothing and succeeds.
    EXPECT_TRUE(algo.program(PGMALGO_ENGINE_QSPI, nullptr, DEFAULT_STATE));
}

TEST_F(UNIFIED_TEST, ATapThatAppearsIsInsertedAndOneThatGoesIsHandedToTheCallback)
{
    PGM_CHAIN_ELEMENT* configured = sdm_with_tap_design();
    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    // Starts as false, the opposite of the expected result, so an untouched variable cannot pass.
    bool changed = false;
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_CONFIG, &changed, 1));
    EXPECT_TRUE(changed);
    ASSERT_EQ(m_chain.size(), 3u);
    EXPECT_EQ(m_chain[2], configured);
    // The new element takes index 1, in front of the SDM device, which moves from 1 to 2. The
    // message below counts devices from one, so index 1 is reported as device index 2.
    EXPECT_EQ(m_chain[1]->get_device()->get_name(), "UNKNOWN_0ABCD0DD");
    EXPECT_EQ(m_chain[1]->get_position(), 1u);
    EXPECT_EQ(configured->get_position(), 2u);
    EXPECT_EQ(text_of(20104), "Added UNKNOWN_0ABCD0DD at device index 2 after configuration succeeded.");
    // The algorithm's own list has to grow with the chain, since runs find their element by its
    // index there.
    EXPECT_EQ(algo.pgmalgo_elements().size(), 3u);

    // A design without the TAP takes it away again: the callback sees it, then it is deleted.
    static std::vector<std::string> removed;
    // Static so that the callback can reach it without a capture, and therefore cleared, since it
    // would keep its content if the test ran again in one process.
    removed.clear();
    // Copies the name instead of keeping the pointer, because the element does not outlive the
    // removal.
    m_programmer.set_remove_element_callback(
        [](PGM_CHAIN_ELEMENT* element) { removed.push_back(element->get_device()->get_name()); });
    // No new init() is needed: the registered key stays and program() reads whatever file the path
    // names at the time of the run.
    configured->set_path(FIO_PATH(design_file("ts1s40")));
    m_messages.clear();
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_CONFIG, &changed, 2));
    EXPECT_TRUE(changed);
    EXPECT_EQ(removed, std::vector<std::string>{"UNKNOWN_0ABCD0DD"});
    ASSERT_EQ(m_chain.size(), 2u);
    EXPECT_EQ(m_chain[1], configured);
    EXPECT_EQ(text_of(20103), "Removed UNKNOWN_0ABCD0DD from device index 2 after reconfiguration.");
    // With the TAP gone the SDM device is back at position 1 of the cable.
    EXPECT_TRUE(sdm(1).state().conf_done());
}

TEST_F(UNIFIED_TEST, WithoutACallbackTheRemovedElementLeavesTheProgrammersChain)
{
    PGM_CHAIN_ELEMENT* configured = sdm_with_tap_design();
    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    // A null pointer is accepted in place of the changed flag; the chain is updated all the same.
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_CONFIG, nullptr, DEFAULT_STATE));
    ASSERT_EQ(m_chain.size(), 3u);
    // The caller's own view of the chain holds the new element too.
    std::vector<PGM_CHAIN_ELEMENT*> callers = m_chain;
    // A second vector with the same three elements. With no callback set, the algorithm must take
    // the removed element out of this one as well as out of m_chain, or the caller would be left
    // with a pointer to a removed element.
    m_programmer.set_device_chain(&callers);
    configured->set_path(FIO_PATH(design_file("ts1s40")));
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_CONFIG, nullptr, DEFAULT_STATE));
    EXPECT_EQ(callers, (std::vector<PGM_CHAIN_ELEMENT*>{m_chain[0], configured}));
    EXPECT_EQ(m_chain.size(), 2u);
}

TEST_F(UNIFIED_TEST, CombinedRunsAndWhatEachEngineTypeIsHanded)
{
    chain({"ts1s40"});
    PGM_CHAIN_ELEMENT& element = *m_chain[0];
    element.set_operation_mask(0x1000);
    element.sdm().debug_trace_level = 3;
    element.setup().helper_path = FIO_PATH("sdm_only.sof");
    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    // Mask 0x1000 with no PR file registers the trace alone, so the first key is the trace key.
    const std::string key = algo.pgmalgo_elements()[0]->operation_keys.begin()->first;
    PGMALGO::register_test_algorithm(key, [](const PGMALGO_CREATE_ARGS& args) { return new RECORDING_ALGORITHM(args); });
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_DEBUG_TRACE, nullptr, DEFAULT_STATE));
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(g_runs[0].type, PGMALGO_ENGINE_DEBUG_TRACE);
    // Both bits of 0x5000000 must be set; the others are left open.
    EXPECT_EQ(g_runs[0].flags & 0x5000000u, 0x5000000u);
    EXPECT_EQ(algo.pgmalgo_elements()[0]->get_debug_trace_level(), 3u);

    // Keys whose data-base flags are negative run once, together, after the others.
    auto& keys = algo.pgmalgo_elements()[0]->operation_keys;
    keys.clear();
    PGMALGO::gen_operation_keys(0x87, "TARNWELL:QSPI:", PGMALGO_ENGINE_QSPI, &keys);
    int combined = 0;
    for (const auto& [k, type] : keys)
    {
        PGMALGO::register_test_algorithm(k, [](const PGMALGO_CREATE_ARGS& args) { return new RECORDING_ALGORITHM(args); });
        // The comparison adds 1 for a key with negative flags and 0 otherwise.
        combined += PGMALGO::get_algo_db_info(k).flags < 0;
    }
    // With fewer than two such keys, a merged run could not be told from a plain one.
    ASSERT_GE(combined, 2);
    PGM_CHILD flash;
    flash.sec_device = ZOZ_EZIICE_INDEX::lookup_device("ksc1");
    element.children().push_back(flash);
    g_runs.clear();
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_QSPI, nullptr, DEFAULT_STATE));
    // The keys with negative flags share one run and the rest get one each. Five keys with two
    // negative ones, for instance, would make 5 - 2 + 1 = 4 runs.
    ASSERT_EQ(g_runs.size(), keys.size() - combined + 1);
    // Bit 31 is the sign bit, so this shows that the last run is the merged one.
    EXPECT_NE(g_runs.back().flags & 0x80000000u, 0u);
    uint32_t merged = 0;
    for (const auto& [k, type] : keys)
        if (PGMALGO::get_algo_db_info(k).flags < 0)
            merged |= static_cast<uint32_t>(PGMALGO::get_algo_db_info(k).flags);
    // The merged run must carry the flags of all the keys it stands for; it may carry more.
    EXPECT_EQ(g_runs.back().flags & merged, merged);
}

TEST_F(UNIFIED_TEST, RejectedInputsFailTheRunWithAMessage)
{
    chain({"ar5c10", "ts1s40"}, true);
    PGM_CHAIN_ELEMENT& element = *m_chain[1];
    element.set_operation_mask(1);
    // init() accepts the path, since it registers by extension, and the failure comes when
    // program() opens the file.
    element.set_path(FIO_PATH(m_dir.file("missing.sof")));
    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    EXPECT_FALSE(algo.program(PGMALGO_ENGINE_CONFIG, nullptr, DEFAULT_STATE));
    EXPECT_EQ(text_of(21837), "File " + m_dir.file("missing.sof") + " is corrupted.");
    EXPECT_FALSE(element.is_handled_by_sdm());
    EXPECT_FALSE(sdm(1).state().conf_done());

    // A PR bitstream in a PMSF without its PR element, and a registered key the library cannot serve.
    m_messages.clear();
    // Drops the configuration, so that after the second init() the element has PR work only. The
    // same algorithm object can be initialised again.
    element.set_operation_mask(0);
    element.setup().pr_path = FIO_PATH(m_dir.file("region.pmsf"));
    element.setup().pr_operation_mask = 1;
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    EXPECT_FALSE(algo.program(PGMALGO_ENGINE_PR, nullptr, DEFAULT_STATE));
    EXPECT_EQ(text_of(21837), "File " + m_dir.file("region.pmsf") + " is corrupted.");

    // With its PR element linked, the PMSF's region is that element's bitstream: a partial stream
    // for the design the device runs.
    sdm(1).state().config_state = SIM_SDM_CONFIG_STATE::CONFIGURED;
    sdm(1).state().design_id = 0x5A17;
    sdm(1).state().design_regions = 1;
    PGMTEST_PROGRAMMING_FILE partial;
    partial.kind = PGMIO_CONTAINER_SOF;
    partial.device = "ts1s40";
    partial.config = sdm_build_partial(0x5A17, 0, {7, 8, 9});
    ASSERT_TRUE(partial.write(m_dir.file("region.sof")));
    auto pr_element = std::make_shared<PGM_CHAIN_ELEMENT>(element.get_device());
    pr_element->set_path(FIO_PATH(m_dir.file("region.sof")));
    element.set_pr_element(pr_element);
    m_messages.clear();
    EXPECT_TRUE(algo.program(PGMALGO_ENGINE_PR, nullptr, DEFAULT_STATE));
    EXPECT_EQ(sdm(1).state().regions.at(0), (std::vector<uint8_t>{7, 8, 9}));
    // Unlinks the region's element again before the last case.
    element.set_pr_element(nullptr);

    m_messages.clear();
    const std::string key = algo.pgmalgo_elements()[1]->operation_keys.begin()->first;
    // A factory that returns null stands for a key the library cannot serve. The run must fail
    // with the key in its message, and the device number counts from one: index 1 is device 2.
    PGMALGO::register_test_algorithm(key, [](const PGMALGO_CREATE_ARGS&) -> PGMALGO* { return nullptr; });
    EXPECT_FALSE(algo.program(PGMALGO_ENGINE_PR, nullptr, DEFAULT_STATE));
    EXPECT_EQ(text_of(209048), key + " failure on device number 2");
}

} // namespace

namespace {

TEST_F(UNIFIED_TEST, VolatileProgramSetsTheDevicesOptions)
{
    chain({"ar5c10", "ts1s40"}, true);
    PGM_CHAIN_ELEMENT& element = *m_chain[1];
    // No mask and no file are set, so the flag alone must bring about the registration.
    element.setup().volatile_program = true;
    element.setup().volatile_security_key = true;
    element.sdm().user_entropy = "seed-42";
    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    EXPECT_EQ(types_of(1), std::set<PGMALGO_ENGINE_TYPE>{PGMALGO_ENGINE_VOLATILE_PROGRAM});
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_VOLATILE_PROGRAM, nullptr, DEFAULT_STATE));
    EXPECT_TRUE(sdm(1).state().volatile_program);
    // The seven characters arrive as seven bytes, without a terminating zero.
    EXPECT_EQ(sdm(1).state().user_entropy, (std::vector<uint8_t>{'s', 'e', 'e', 'd', '-', '4', '2'}));
}

} // namespace

TEST_F(UNIFIED_TEST, SofConfigurationTakesTheConfDoneIndexAndRunsCarryFamilyAndVabFlags)
{
    // Built without a simulated world: each key run here is given a recording algorithm further
    // down, so no device is reached.
    chain({"zb10s04", "os2a15", "ts1s40"});
    // The family configured from the SOF stream: its PCF entry's status register names CONF_DONE.
    m_chain[0]->set_operation_mask(1);
    m_chain[0]->set_path(FIO_PATH(design_file("zb10s04")));
    // A design built for verified-authority boot on a family with the second SDM flag, and one of
    // neither kind.
    PGMTEST_PROGRAMMING_FILE vab;
    vab.kind = PGMIO_CONTAINER_SOF;
    vab.device = "os2a15";
    vab.config = sdm_build_design(DESIGN_BYTES, {});
    vab.named_flag("vab_supported", true);
    ASSERT_TRUE(vab.write(m_dir.file("vab.sof")));
    m_chain[1]->set_path(FIO_PATH(m_dir.file("vab.sof")));
    m_chain[1]->set_operation_mask(1);
    // Of the three elements, this is the only one that also goes through create_chain_element; the
    // other two have just a path and a mask.
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(m_chain[1], true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                        false, false));
    m_chain[2]->set_operation_mask(1);
    m_chain[2]->set_path(FIO_PATH(design_file("ts1s40")));

    PGME_UNIFIED_ALGORITHM& algo = algorithm();
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    // The library serves no key of a family configured another way; the run is the engine's all the same.
    const std::string sof_key = "ZEB10M:" + PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_SOF_CONFIG) + ":PROGRAM";
    // Added by hand because init() registers nothing for this family. program() looks at the
    // element's keys at run time, so it is picked up.
    algo.pgmalgo_elements()[0]->operation_keys[sof_key] = PGMALGO_ENGINE_SOF_CONFIG;
    for (PGMALGO_ELEMENT* element : algo.pgmalgo_elements())
        for (const auto& [key, type] : element->operation_keys)
            PGMALGO::register_test_algorithm(key, [](const PGMALGO_CREATE_ARGS& args) { return new RECORDING_ALGORITHM(args); });
    // Checked before the run, so the 3 found afterwards must have been set by program() for the
    // SOF configuration.
    ASSERT_EQ(algo.pgmalgo_elements()[0]->get_jtag_info().get_confdone_index(), -1);
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_SOF_CONFIG, nullptr, DEFAULT_STATE));
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(algo.pgmalgo_elements()[0]->get_jtag_info().get_confdone_index(), 3);

    g_runs.clear();
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_CONFIG, nullptr, DEFAULT_STATE));
    // One run for each SDM device, in chain order: os2a15 first, then ts1s40. The SOF
    // configuration key has another type and is not run again.
    ASSERT_EQ(g_runs.size(), 2u);
    // 0x60000 is two bits, 0x40000 and 0x20000. The first run must have both and the second
    // neither, so flags cannot leak from one element to the next.
    EXPECT_EQ(g_runs[0].flags & 0x60000u, 0x60000u);
    EXPECT_EQ(g_runs[1].flags & 0x60000u, 0u);
}
