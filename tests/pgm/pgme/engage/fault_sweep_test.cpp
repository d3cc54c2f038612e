// Every JTAG-client and debug-hub call of a run failing once in turn: the run fails with a message,
// leaves nothing locked or open, no device in ISP, the cable's pins and clock as it found them, and
// never reaches an internal error. One row per kind of run; images are kept small, so a whole sweep
// takes a few seconds.
#include "sfl_fixture.h"

#include "pgm/pgme/pgme_pfl_algorithm.h"
#include "platform/debughub/debughub_api.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "support/fault_sweep.h"
#include "support/jbc_assembler.h"
#include "support/loader_elements.h"
#include "support/pr_bitstream_builder.h"
#include "support/sdm_builders.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace
{
constexpr unsigned SUCCEEDED = 209011;

// The instructions a debug-hub session claims on its device.
constexpr unsigned long k_hub_instructions[] = {0x04C, 0x04E};

using CALL = PGMTEST_CALL;

// Calls whose failure leaves the run whole: the result of the cable-name read only tells an old
// network cable apart, and the unregistration after the shift only keeps the client from calling back.
bool harmless(const CALL& call)
{
    return call.operation == "hwl_print_hardware_name" ||
           (call.operation == "hwl_register_progress_callback" && call.nth % 2 == 0);
}

// What a run must give back to the cable: its pins and its clock.
struct CABLE_STATE
{
    unsigned long pins = 0;
    std::map<std::string, unsigned long> parameters;
    bool operator==(const CABLE_STATE&) const = default;
};

CABLE_STATE state_of(const SIM_CABLE& cable)
{
    CABLE_STATE state{cable.pins(), {}};
    for (const char* name : {"JtagClock", "JtagClockAutoAdjust"})
    {
        unsigned long value = 0;
        if (cable.get_parameter(name, value))
            state.parameters[name] = value;
    }
    return state;
}

// A byte-code program of two actions that wait a millisecond, then select the device's USER register
// and write to it.
const char* const k_byte_code = R"(
ACTION PROGRAM P
ACTION VERIFY P
BOOLEAN DATA[16] = 0x5AA5
PROCEDURE P
  PSHL 1000
  PSHL 0
  WAIT IDLE IDLE
  PSHL 10
  PSHL 0x00E
  ISS
  PSHL 16
  PSHL 1
  PSHL 2
  PSHL DATA
  EXPV "DATA"
  PSTR "played"
  PRNT
)";
} // namespace

class FAULT_SWEEP_TEST : public SFL_TEST
{
protected:
    using SETUP = void (FAULT_SWEEP_TEST::*)();
    struct RUN
    {
        const char* name;
        SETUP setup;
        PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
        // False for a run that still completes past some failed calls (listed by the test's output
        // as open cases): its repeats are held to everything but the failed result.
        bool strict = true;
        // Calls whose failure the run may outlive: an operation ("hwl_unlock", every call of it) or
        // one call of it ("hwl_delay #1", "hwl_delay #last", "hwl_delay #last-1" the one before it),
        // each with its reason where the row names it.
        std::vector<std::string> may_complete = {};
        // A completed repeat that recovered from the failure, leaving its mark in the device (a failed
        // page moved to a replacement block), is not a silent success.
        bool (FAULT_SWEEP_TEST::*recovered)() = nullptr;
        // Notes what recovered compares with, after the good run.
        void (FAULT_SWEEP_TEST::*remember_good_run)() = nullptr;
    };

    static bool may_complete(const RUN& run, const CALL& call)
    {
        const std::string nth = call.operation + " #" + std::to_string(call.nth);
        const std::string last = call.last ? call.operation + " #last" : std::string();
        const std::string before_last = call.operation + " #last-" + std::to_string(call.from_end);
        return std::any_of(run.may_complete.begin(), run.may_complete.end(), [&](const std::string& allowed) {
            return allowed == call.operation || allowed == nth || allowed == last || allowed == before_last;
        });
    }

    // Runs the setup, records the calls of a good run, then repeats the run once per call with that
    // call failing.
    void sweep(const RUN& run)
    {
        SCOPED_TRACE(run.name);
        (this->*run.setup)();
        m_world->set_call_log(true);
        ASSERT_TRUE(engage(run.mode));
        const std::vector<std::string> log = m_world->call_log();
        const std::vector<CALL> calls = pgmtest_calls_of(log);
        ASSERT_FALSE(calls.empty());
        if (run.remember_good_run)
            (this->*run.remember_good_run)();

        std::vector<std::string> completed;
        for (std::size_t i : pgmtest_calls_to_fail(calls))
        {
            const CALL& call = calls[i];
            const int code = pgmtest_fault_code(call, i);
            SCOPED_TRACE(call.operation + " #" + std::to_string(call.nth) + " fails with " + std::to_string(code));
            (this->*run.setup)();
            const CABLE_STATE before = state_of(m_world->cable(0));
            m_world->inject_error(call.operation, call.nth, code);
            bool result = true;
            EXPECT_NO_THROW(result = engage(run.mode));
            const bool allowed = harmless(call) || may_complete(run, call) ||
                                 (result && run.recovered && (this->*run.recovered)());
            if (result && !allowed)
                completed.push_back(call.operation + " #" + std::to_string(call.nth));
            if (!result || (run.strict && !allowed))
            {
                EXPECT_FALSE(result);
                EXPECT_EQ(count(SUCCEEDED), 0u);
                EXPECT_TRUE(std::any_of(m_posted.begin(), m_posted.end(),
                                        [](const MSG_RECORD& r) { return r.type == MSG_ERROR; }));
            }
            expect_left_as_found(before);
        }
        if (!completed.empty())
        {
            std::string list;
            for (const std::string& call : completed)
                list += " " + call;
            std::printf("%s: %zu of %zu runs completed past a failed call:%s\n", run.name, completed.size(),
                        calls.size(), list.c_str());
        }
        sweep_hub_calls(run, pgmtest_calls_of(log, true));
    }

    // The run repeated once per debug-hub call of its good run with that call failing: it fails with
    // an error message unless the row lets it outlive the call; either way it leaves no hub open and
    // nothing locked.
    void sweep_hub_calls(const RUN& run, const std::vector<CALL>& calls)
    {
        for (std::size_t i : pgmtest_calls_to_fail(calls))
        {
            const CALL& call = calls[i];
            const int code = pgmtest_fault_code(call, i);
            SCOPED_TRACE(call.operation + " #" + std::to_string(call.nth) + " fails with hub error " +
                         std::to_string(code));
            (this->*run.setup)();
            const CABLE_STATE before = state_of(m_world->cable(0));
            m_world->inject_error(call.operation, call.nth, code);
            bool result = true;
            EXPECT_NO_THROW(result = engage(run.mode));
            if (!may_complete(run, call) && !(result && run.recovered && (this->*run.recovered)()))
            {
                EXPECT_FALSE(result);
                EXPECT_EQ(count(SUCCEEDED), 0u);
                EXPECT_TRUE(std::any_of(m_posted.begin(), m_posted.end(),
                                        [](const MSG_RECORD& r) { return r.type == MSG_ERROR; }));
            }
            expect_left_as_found(before);
            expect_no_hub_open();
        }
    }

    void expect_left_as_found(const CABLE_STATE& before)
    {
        expect_nothing_held();
        EXPECT_TRUE(state_of(m_world->cable(0)) == before) << "the cable's pins or clock changed";
        expect_no_device_in_isp();
    }

    // No debug-hub session holds a device: another program may claim the hub's instructions for itself.
    void expect_no_hub_open()
    {
        HWL_HARDWARE other{};
        ASSERT_EQ(hwl_find_hardware(m_cable_id, &other, 0), 0);
        for (std::size_t position = 0; position < m_world->cable(0).chain().size(); ++position)
        {
            const HWL_CLAIM claims[] = {{HWL_CLAIM_EXCLUSIVE, k_hub_instructions[0]},
                                        {HWL_CLAIM_EXCLUSIVE, k_hub_instructions[1]}};
            HWL_OPEN* handle = nullptr;
            EXPECT_EQ(hwl_open_device(other.chain, position, &handle, claims, 2, "checker"), 0)
                << "a hub of device " << position + 1 << " is still open";
            if (handle)
                hwl_close_device(handle);
        }
    }

    void expect_no_device_in_isp()
    {
        SIM_CHAIN& chain = m_world->cable(0).chain();
        for (std::size_t i = 0; i < chain.size(); ++i)
        {
            const auto* cpld = dynamic_cast<const SIM_ZEBII_CPLD*>(&chain.device(i));
            EXPECT_FALSE(cpld && cpld->in_isp()) << "device " << i << " left in ISP";
        }
    }

    // A file of the fixture's folder, written once.
    template <typename WRITE>
    const std::string& file_once(const std::string& name, WRITE write)
    {
        std::string& path = m_files[name];
        if (path.empty())
        {
            path = m_dir.file(name);
            write(path);
        }
        return path;
    }

    const std::string& sof_once(const std::string& part, unsigned seed)
    {
        std::string& path = m_files[part + std::to_string(seed) + ".sof"];
        if (path.empty())
            path = sof(part, seed);
        return path;
    }

public:
    // ---- The runs (public, so that the tests can name them) -------------------------------------

    void sram_configuration()
    {
        install({"ar5c10"});
        PGMTEST_CDF cdf;
        cdf.add("ar5c10", PGM_OP_PROGRAM, sof_once("ar5c10", 21));
        chain(cdf);
    }

    void passive_serial_configuration()
    {
        install({"ar5c10"}, "ps_fpga");
        PGMTEST_CDF cdf;
        cdf.add("ar5c10", PGM_OP_PROGRAM, sof_once("ar5c10", 22));
        chain(cdf);
    }

    void sdm_configuration()
    {
        install_kinds({{"ts1s40", "sdm"}});
        PGMTEST_CDF cdf;
        cdf.add("ts1s40", PGM_OP_PROGRAM, file_once("sdm.sof", [](const std::string& path) {
                    PGMTEST_PROGRAMMING_FILE file;
                    file.kind = PGMIO_CONTAINER_SOF;
                    file.device = "ts1s40";
                    file.config = sdm_build_design(256);
                    file.write(path);
                }));
        chain(cdf);
    }

    void serial_flash_program() { serial_flash_program_by_loader_version(3); }

    // The same through loaders without speed mode, whose erase and page writes wait on status polls:
    // an enhanced one, and a legacy one that takes its commands through a window of the stream.
    void serial_flash_program_polled() { serial_flash_program_by_loader_version(1); }
    void serial_flash_program_legacy() { serial_flash_program_by_loader_version(0); }

    void serial_flash_program_by_loader_version(unsigned version)
    {
        m_elements.clear();
        install_loader({{"flash", "KRNS1"}}, version);
        // An image for a device of 4 KiB: each run of the sweep reads back a few pages only.
        set_image(pgmtest_pattern_bytes(600, 7), pgmtest_serial_flash_device(4096 * 8), PGM_OP_PROGRAM | PGM_OP_VERIFY);
    }

    void cfi_flash_program()
    {
        PGME_PFL_ALGORITHM::reset_process_state();
        install({"ar5c10"});
        sim_configure_fpga(fpga(0));
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "pfl";
        node.type = 5;
        node.version = 6;
        node.options = {{"part", "10"}};
        fpga(0).debug_hub()->add_node(sim_create_hub_node(node));
        flash_element(pgmtest_pattern_bytes(0x300, 8), "FLASH_16MBIT", 0);
    }

    void nand_program_with_a_bad_block()
    {
        install({"ar5c10"});
        sim_configure_fpga(fpga(0));
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "npfl";
        node.type = 12;
        node.manufacturer = 110;
        node.version = 1;
        node.options = {{"part", "VN128S08"}, {"rba", "8"}};
        fpga(0).debug_hub()->add_node(sim_create_hub_node(node));
        static_cast<SIM_NPFL_NODE&>(fpga(0).debug_hub()->node(0)).flash().mark_factory_bad(1, 1);
        flash_element(pgmtest_pattern_bytes(16384 + 512, 9), "FLASH_128MBIT", PGM_LOADER_MARK_NPFL_2, "NAND_128Mb");
    }

    void cpld_program()
    {
        install({"zb2c240"}, "zebii_cpld");
        PGMTEST_CDF cdf;
        cdf.add("zb2c240", PGM_OP_PROGRAM | PGM_OP_VERIFY, file_once("cpld.pof", [](const std::string& path) {
                    PGMTEST_PROGRAMMING_FILE file;
                    file.kind = PGMIO_CONTAINER_POF;
                    file.device = "zb2c240";
                    file.config = pgmtest_pattern_bytes(2000, 10);
                    file.user_flash = pgmtest_pattern_bytes(1024, 11);
                    file.write(path);
                }));
        chain(cdf);
    }

    void partial_reconfiguration()
    {
        install({"ar5c10"});
        sim_configure_fpga(fpga(0));
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "pr_ip";
        node.type = SIM_PR_IP_NODE::TYPE;
        node.version = 2;
        fpga(0).debug_hub()->add_node(sim_create_hub_node(node));
        m_chain.clear();
        m_elements.clear();
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
        element->setup().pr_path = FIO_PATH(file_once("region.rbf", [](const std::string& path) {
            PGMTEST_PR_FRAME frame;
            frame.persona = pgmtest_pr_persona(12, 64);
            const std::vector<std::uint8_t> bytes = pgmtest_pr_bytes(pgmtest_pr_frame(frame));
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         std::streamsize(bytes.size()));
        }));
        element->setup().pr_operation_mask = PGM_OP_PROGRAM;
        m_chain.push_back(element.get());
        m_elements.push_back(std::move(element));
    }

    void byte_code_play()
    {
        install({"ar5c10"}, "generic");
        PGMTEST_CDF cdf;
        cdf.add("MULTIPLE", PGM_OP_PROGRAM, file_once("play.jbc", [](const std::string& path) {
                    const std::vector<unsigned char> bytes = pgmtest_jbc::assemble(k_byte_code);
                    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 std::streamsize(bytes.size()));
                }));
        chain(cdf);
    }

    // The NAND flash's bad-block table: the highest block whose page 0 or 16 begins A1 00 or A1 01,
    // and its entries (count and pairs big-endian).
    struct NAND_TABLE
    {
        uint32_t block = 0;
        std::vector<std::pair<unsigned, unsigned>> entries;
        bool operator==(const NAND_TABLE&) const = default;
    };
    NAND_TABLE nand_table()
    {
        SIM_NAND_FLASH& nand = static_cast<SIM_NPFL_NODE&>(fpga(0).debug_hub()->node(0)).flash();
        for (uint32_t block = nand.part().block_count; block-- > 0;)
            for (const uint32_t page : {0u, 16u})
            {
                const std::vector<uint8_t>& b = nand.page(block, page);
                if (b[0] != 0xA1 || b[1] > 1)
                    continue;
                NAND_TABLE table{block, {}};
                for (unsigned i = 0, n = unsigned(b[2] << 8 | b[3]); i < n && 8 + 4 * i <= b.size(); ++i)
                    table.entries.emplace_back(b[4 + 4 * i] << 8 | b[5 + 4 * i], b[6 + 4 * i] << 8 | b[7 + 4 * i]);
                return table;
            }
        return {};
    }
    // The failed call failed a page, whose block's data went to another block, or failed the table's
    // write, which went to the next reserved block: the table differs from the good run's. The run's
    // verify read the data back through it.
    bool nand_replaced_a_block()
    {
        const NAND_TABLE table = nand_table();
        return table.block != 0 && !(table == m_good_table);
    }
    NAND_TABLE m_good_table;
    void remember_nand_table() { m_good_table = nand_table(); }

protected:
    // The element of one configured FPGA whose flash child (behind a loader) holds the data.
    void flash_element(const std::vector<std::uint8_t>& data, const char* density, unsigned loader_marks,
                       const char* child_name = "")
    {
        m_chain.clear();
        m_elements.clear();
        auto made = pgmtest_loader_element(data, density, PGM_OP_PROGRAM | PGM_OP_VERIFY, loader_marks, child_name);
        m_chain.push_back(made.get());
        m_elements.push_back(std::move(made));
    }

    std::map<std::string, std::string> m_files;
};

TEST_F(FAULT_SWEEP_TEST, JtagSramConfiguration)
{
    sweep({"JTAG SRAM configuration", &FAULT_SWEEP_TEST::sram_configuration});
}

TEST_F(FAULT_SWEEP_TEST, PassiveSerialConfiguration)
{
    sweep({"passive-serial configuration", &FAULT_SWEEP_TEST::passive_serial_configuration, PGM_MODE_PASSIVE_SERIAL});
}

TEST_F(FAULT_SWEEP_TEST, SdmConfiguration)
{
    // Releases, each tried once more.
    sweep({"SDM configuration", &FAULT_SWEEP_TEST::sdm_configuration, PGM_MODE_JTAG, true,
           {"hwl_unlock", "hwl_close_device"}});
}

const std::vector<std::string> k_serial_flash_may_complete = {
    // The probe for dummy positions falls back to the described chain: exact without dummy
    // positions (as here); with them the loader is not found behind the shifted position.
    "hwl_lock_chain #1", "hwl_read_tap_chain", "hwl_open_entire_device_chain #1",
    // Releases, each tried once more.
    "hwl_unlock_chain", "hwl_unlock", "hwl_close_device",
    // The hub was only read for the loader's version; its close is tried once more.
    "dhub_hub_close"};

TEST_F(FAULT_SWEEP_TEST, SerialFlashProgramThroughTheLoader)
{
    sweep({"serial flash program through the loader", &FAULT_SWEEP_TEST::serial_flash_program, PGM_MODE_JTAG, true,
           k_serial_flash_may_complete});
}

TEST_F(FAULT_SWEEP_TEST, SerialFlashProgramThroughAPolledLoader)
{
    sweep({"serial flash program through a polled loader", &FAULT_SWEEP_TEST::serial_flash_program_polled,
           PGM_MODE_JTAG, true, k_serial_flash_may_complete});
}

TEST_F(FAULT_SWEEP_TEST, SerialFlashProgramThroughALegacyLoader)
{
    // Without the cable's name for the debug hub the version scan is skipped and the loaders are
    // taken for legacy ones: right here, and a newer loader then fails its first command.
    std::vector<std::string> may_complete = k_serial_flash_may_complete;
    may_complete.push_back("hwl_find_hardware #1");
    may_complete.push_back("dhub_get_hardware_name #1");
    sweep({"serial flash program through a legacy loader", &FAULT_SWEEP_TEST::serial_flash_program_legacy,
           PGM_MODE_JTAG, true, may_complete});
}

TEST_F(FAULT_SWEEP_TEST, CfiFlashProgram)
{
    sweep({"CFI flash program",
           &FAULT_SWEEP_TEST::cfi_flash_program,
           PGM_MODE_JTAG,
           true,
           {// The chain lock taken to read the cable's clock is given back (tried once more).
            "hwl_unlock_chain #1",
            // Releases: the loader node's lock as the node closes, the hub's device handle.
            "hwl_unlock", "hwl_close_device",
            // The release over JTAG after the hub is closed (flash back in read mode, the loader's
            // access given back) only decides whether its next step runs: the end's result is that of
            // closing the devices.
            "hwl_lock_chain #last", "hwl_read_device_chain #last", "hwl_read_device_chain #last-1",
            "hwl_read_device_chain #last-2", "hwl_open_device #last", "hwl_unlock_chain #last", "hwl_lock #last",
            "hwl_access_ir_multiple", "hwl_access_dr_multiple", "hwl_run_test_idle #last", "hwl_flush #last",
            // The flush that sends the first block's erase command fails its status poll: the erase
            // is tried a second time, and that one's poll sees it done.
            "dhub_node_flush #12",
            // Releases after the flash was written: the hub's close closes its nodes and drops their
            // locks, and is tried once more.
            "dhub_node_unlock", "dhub_node_close", "dhub_hub_close"}});
}

TEST_F(FAULT_SWEEP_TEST, NandProgramWithABadBlock)
{
    sweep({"NAND program with a bad block",
           &FAULT_SWEEP_TEST::nand_program_with_a_bad_block,
           PGM_MODE_JTAG,
           true,
           {// The node lock's error is reported and the run goes on: a lock held elsewhere refuses every
            // node access anyway.
            "hwl_lock #1",
            // The idle mode loaded before the node is unlocked at release; the node is closed anyway.
            "hwl_access_ir #last", "hwl_access_dr #last", "hwl_run_test_idle #last",
            // Releases: the node's lock, the hub's device handle; the device is reopened only to be
            // closed, the end's result being that of the close.
            "hwl_unlock", "hwl_close_device", "hwl_lock_chain", "hwl_read_device_chain #last",
            "hwl_read_device_chain #last-1", "hwl_read_device_chain #last-2", "hwl_open_device #last",
            "hwl_unlock_chain",
            // The node's first lock as above; a lock taken again before a page of the read-back is
            // reported only, the node being locked since the start.
            "dhub_node_lock_manual #1", "dhub_node_lock_manual #last",
            // The marker check of page 1 of block 1, bad from the factory: a check that fails counts
            // the block bad, as it is.
            "dhub_node_rti #819",
            // The status wait before the table's page 0 is read in the verify's search: the page
            // counts as unread and the table is read from its copy in page 16.
            "dhub_node_access_ir #506",
            // The idle mode loaded before the node is unlocked at release, as above.
            "dhub_node_access_ir #last", "dhub_node_rti #last",
            // Releases after the flash was written, as for CFI.
            "dhub_node_unlock", "dhub_node_close", "dhub_hub_close"},
           &FAULT_SWEEP_TEST::nand_replaced_a_block,
           &FAULT_SWEEP_TEST::remember_nand_table});
}

TEST_F(FAULT_SWEEP_TEST, FlashCpldProgram)
{
    // The wait after the ISP exit only lets the parts start before the chain is given back: the exit
    // itself has gone through (the check for parts left in ISP holds every repeat to that).
    sweep({"flash CPLD program", &FAULT_SWEEP_TEST::cpld_program, PGM_MODE_JTAG, true, {"hwl_delay #last"}});
}

TEST_F(FAULT_SWEEP_TEST, PartialReconfiguration)
{
    sweep({"partial reconfiguration", &FAULT_SWEEP_TEST::partial_reconfiguration, PGM_MODE_JTAG, true,
           {// Scans answer as they are made, so a flush loses nothing.
            "hwl_flush", "dhub_node_flush",
            // Releases after the region was written: the hub's close closes the node and drops the
            // device's lock, and is tried once more.
            "hwl_unlock", "hwl_close_device", "dhub_node_close", "dhub_hub_close"}});
}

TEST_F(FAULT_SWEEP_TEST, BytecodePlay)
{
    sweep({"byte-code play", &FAULT_SWEEP_TEST::byte_code_play, PGM_MODE_JTAG, true,
           {// The clock is read only to offer the byte code its high-speed loaders; without it the
            // code runs at the normal speed.
            "hwl_lock_chain #2", "hwl_get_parameter",
            // Releases, each tried once more.
            "hwl_unlock_chain", "hwl_unlock", "hwl_close_device"}});
}

TEST_F(ENGAGE_TEST, DeviceWhoseCloseFailsTwiceIsStillReleasedByTheRunsEnd)
{
    install({"ar5c10"});
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 22));
    chain(cdf);
    m_world->inject_error("hwl_close_device", 1, HWL_ERR_FAILED);
    m_world->inject_error("hwl_close_device", 2, HWL_ERR_FAILED);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(SUCCEEDED), 0u);
    expect_nothing_held();
}
