// Every JTAG-client and debug-hub call of a run failing once in turn: the run fails with a message,
// leaves nothing locked or open, no device in ISP or programming mode, no temporary file, the cable's
// pins and clock as it found them, and never reaches an internal error. One row per kind of run, of
// every family the engine serves; images are kept as small as still makes every call of the run, so
// a sweep takes a few seconds.
#include "sfl_fixture.h"

#include "pgm/pgme/pgme_pfl_algorithm.h"
#include "platform/debughub/debughub_api.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/fault_sweep.h"
#include "support/jbc_assembler.h"
#include "support/loader_elements.h"
#include "support/pr_bitstream_builder.h"
#include "support/report_signature_builder.h"
#include "support/sdm_builders.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace
{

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
        // The most repeats spread over a long run (the first and last call of each operation come
        // on top): a run whose calls repeat over a large device keeps its sweep short.
        std::size_t budget = 400;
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
        ASSERT_TRUE(engage(run.mode)) << m_recorder.errors();
        const std::vector<std::string> log = m_world->call_log();
        const std::vector<CALL> calls = pgmtest_calls_of(log);
        ASSERT_FALSE(calls.empty());
        if (run.remember_good_run)
            (this->*run.remember_good_run)();

        std::vector<std::string> completed;
        for (std::size_t i : pgmtest_calls_to_fail(calls, run.budget))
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
        for (std::size_t i : pgmtest_calls_to_fail(calls, run.budget))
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
        EXPECT_EQ(pgmtest_devices_in_programming_state(m_world->cable(0)), std::vector<std::size_t>{})
            << "positions left in ISP or programming mode";
        if (!m_temp.empty())
        {
            EXPECT_TRUE(std::filesystem::is_empty(m_temp)) << "a temporary file is left";
        }
    }

    void TearDown() override
    {
        gen_set_temp_path("");
        SFL_TEST::TearDown();
    }

    // A world of the hardware description text; a programmer on its first cable.
    void install_text(const std::string& text)
    {
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
        ASSERT_TRUE(world) << "line " << error.line << ": " << error.message;
        m_world = world.get();
        m_cable_id = m_world->cable(0).id();
        sim_install_world(std::move(world));
        ASSERT_TRUE(m_programmer->set_hardware(m_cable_id));
    }

    // The chain of description lines (after the header), read with their files.
    void chain_lines(const std::string& lines)
    {
        m_chain = pgmtest_read_chain("PGMCDF 1\n" + lines, m_elements);
        ASSERT_FALSE(m_chain.empty()) << lines;
    }

    // A programming file of the fixture's folder, written once.
    const std::string& container_once(const std::string& name, PGMIO_CONTAINER_KIND kind, const std::string& device,
                                      const std::vector<std::uint8_t>& config)
    {
        return file_once(name, [&](const std::string& path) {
            PGMTEST_PROGRAMMING_FILE file;
            file.kind = kind;
            file.device = device;
            file.config = config;
            file.write(path);
        });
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

    // ---- The runs of the families above the engine's core: each as short as covers its calls ------

    // A cable with one device (or an adapter and its socket device), as a hardware description.
    static std::string one_device(const std::string& lines, const char* features = "0x3")
    {
        return std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=") + features +
               " JtagClock=24000000\n" + lines + "\n";
    }

    void product_term_cpld_program()
    {
        install_text(one_device("device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10"));
        const std::string& pof = file_once("kq1.pof", [](const std::string& path) {
            // The rows the file fills: eight blocks of 80 columns and four further bits, rows 2..8.
            constexpr std::uint64_t bits = 7 * (80 * 8 + 4);
            PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "kq1b64", (bits + 7) / 8, 31);
            file.config_bits = bits;
            file.write(path);
        });
        m_elements.clear();
        chain_lines("device kq1b64 ops=0x3 file=\"" + pof + "\"\n");
    }

    // The KQ2 CPLD on a JTAG chain, by the byte code the engine writes into the temporary folder.
    void kq2_byte_code_program()
    {
        use_temp_folder();
        install_text(one_device("device kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10"));
        m_elements.clear();
        chain_lines("device kq2b64 ops=0x3 file=\"" +
                    container_once("kq2.pof", PGMIO_CONTAINER_POF, "kq2b64", pgmtest_pattern_bytes(64, 32)) + "\"\n");
    }

    void kq2_socket_program()
    {
        install_text(one_device("adapter id=0x21\nsocket_device kq2 name=kq2b64", "0x5"));
        m_elements.clear();
        chain_lines("mode JTAG_SOCKET\ndevice kq2b64 ops=0x3 file=\"" +
                    container_once("kq2.pof", PGMIO_CONTAINER_POF, "kq2b64", pgmtest_pattern_bytes(64, 32)) + "\"\n");
    }

    void krn1_socket_program()
    {
        install_text(one_device("adapter id=0x31\nsocket_device krn1 name=krn1c4", "0x5"));
        m_elements.clear();
        chain_lines("mode JTAG_SOCKET\ndevice krn1c4 ops=0x3 file=\"" +
                    container_once("krn1.pof", PGMIO_CONTAINER_POF, "krn1c4", pgmtest_pattern_bytes(300, 33)) + "\"\n");
    }

    void krn2_program()
    {
        install_text(one_device("device krn2 name=KRN2 idcode=0x0E0030DD ir=10"));
        m_elements.clear();
        chain_lines("device KRN2 ops=0x83 file=\"" +
                    container_once("krn2.pof", PGMIO_CONTAINER_POF, "KRN2", pgmtest_pattern_bytes(64, 34)) + "\"\n");
    }

    // The enhanced configuration device by the current algorithm, and by the older one.
    void configuration_device_program()
    {
        install_text(one_device("device oskin name=kce1 idcode=0x0100A0DD ir=10"));
        m_elements.clear();
        // Blank but for a few words at its start and the done bit of word 0x8000, which the file
        // must reach.
        std::vector<std::uint8_t> data(0x10002, 0xFF);
        const std::vector<std::uint8_t> words = pgmtest_pattern_bytes(64, 35);
        std::copy(words.begin(), words.end(), data.begin());
        data[0x10001] |= 0x20;
        chain_lines("device kce1 ops=0x3 file=\"" + container_once("kce1.pof", PGMIO_CONTAINER_POF, "kce1", data) +
                    "\"\n");
    }
    void configuration_device_program_older()
    {
        configuration_device_program();
        cfg_set_on("PGME_REVERT_OSKIN_ALGO", true);
    }

    // A flash FPGA's key, then its flash image (its sectors over JTAG, without a speed-mode design).
    void flash_fpga_key_program()
    {
        install_text(one_device("device flash_fpga name=zb10m08 idcode=0x031820DD ir=10"));
        m_elements.clear();
        chain_lines("device zb10m08 ops=0x1\n");
        PGMIO_FLASH_KEY_DATA key;
        for (unsigned bit = 0; bit < 23; ++bit)
            if (SIM_FLASH_FPGA::KEY_ADDRESS & (1u << (22 - bit)))
                key.address[bit / 8] = std::uint8_t(key.address[bit / 8] | (1u << (bit % 8)));
        const std::vector<std::uint8_t> words = pgmtest_pattern_bytes(16, 36);
        std::copy(words.begin(), words.end(), key.words.begin());
        auto* bitfield = new PGMIO_BITFIELD("key");
        bitfield->set_flash_key_data(key);
        m_chain[0]->file().extension = "ekp";
        m_chain[0]->set_bitfield(bitfield);
    }
    void flash_fpga_image_program()
    {
        install_text(one_device("device flash_fpga name=zb10m08 idcode=0x031820DD ir=10"));
        m_elements.clear();
        chain_lines("device zb10m08 ops=0x3\n");
        auto* image = new PGMIO_BITFIELD("image");
        image->primary().bytes = pgmtest_pattern_block(0x20000, 37);
        image->primary().n_bits = std::uint64_t(image->primary().bytes.size()) * 8;
        m_chain[0]->file().extension = "pof";
        m_chain[0]->set_bitfield(image);
    }

    void quad_spi_flash_program()
    {
        install_text(one_device("device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode qpfl type=11 count=1 mbit=128"));
        sim_configure_fpga(fpga(0));
        flash_element(pgmtest_pattern_bytes(300, 38), "FLASH_128MBIT", PGM_LOADER_MARK_QPFL_1, "QSPI_128Mb");
    }

    void active_serial_program()
    {
        install_text(one_device("active_serial flash=KRNS1", "0x9"));
        m_elements.clear();
        const std::string& pof = file_once("ksc1.pof", [](const std::string& path) {
            PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ksc1", 300, 39).write(path);
        });
        chain_lines("mode AS\ndevice ksc1 ops=0x3 file=\"" + pof + "\"\n");
    }

    void design_security_key_program()
    {
        install_text(one_device("device key_fpga name=gt3k30 idcode=0x02D330DD ir=10"));
        const std::string& ekp = file_once("key.ekp", [](const std::string& path) {
            PGMIO_KEY_DATA key;
            key.key.bytes = pgmtest_pattern_bytes(32, 40);
            key.key.n_bits = 256;
            pgmtest_write_bytes(path, pgmio_write_ekp(key));
        });
        m_elements.clear();
        chain_lines("device gt3k30 ops=0x1 volatile_key=1 file=\"" + ekp + "\"\n");
    }

    void sdm_key_program()
    {
        install_text(one_device("device sdm name=ts1s40 idcode=0x0341A0DD ir=10"));
        const std::string& akf = file_once("root.akf", [](const std::string& path) {
            pgmtest_write_bytes(path, report_key_file_bytes(report_sample_keychain()));
        });
        m_elements.clear();
        chain_lines("device ts1s40 ops=0x0 fuse_ops=0x1 fuse0=\"" + akf + "\"\n");
    }

    void sdm_flash_program()
    {
        install_text(one_device("device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=0x20000"));
        const std::string& pof = file_once("qspi.pof", [](const std::string& path) {
            PGMTEST_PROGRAMMING_FILE file;
            file.kind = PGMIO_CONTAINER_POF;
            file.device = "ts1s40";
            file.flash_blocks.push_back({0, "ksc1", pgmtest_pattern_bytes(300, 41)});
            file.write(path);
        });
        m_elements.clear();
        chain_lines("device ts1s40 ops=0x0 child0=0x3 file=\"" + pof + "\"\n");
    }

    // The general service's temporary folder, where a run writes its byte code: one of the fixture's.
    void use_temp_folder()
    {
        m_temp = m_dir.file("tmp");
        std::filesystem::create_directories(m_temp);
        gen_set_temp_path(m_temp);
    }
    std::string m_temp;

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
            // closing the devices. It opens the device again and sends five instructions, each with
            // its idle clocks and data; no other multi-device scan comes in the run.
            "hwl_lock_chain #last", "hwl_read_device_chain #last", "hwl_read_device_chain #last-1",
            "hwl_read_device_chain #last-2", "hwl_open_device #last", "hwl_unlock_chain #last", "hwl_lock #last",
            "hwl_access_ir_multiple #last", "hwl_access_ir_multiple #last-1", "hwl_access_ir_multiple #last-2",
            "hwl_access_ir_multiple #last-3", "hwl_access_ir_multiple #last-4", "hwl_access_dr_multiple #last",
            "hwl_access_dr_multiple #last-1", "hwl_access_dr_multiple #last-2", "hwl_access_dr_multiple #last-3",
            "hwl_access_dr_multiple #last-4", "hwl_run_test_idle #last", "hwl_run_test_idle #last-1",
            "hwl_run_test_idle #last-2", "hwl_run_test_idle #last-3", "hwl_run_test_idle #last-4", "hwl_flush #last",
            // The flush that sends the first block's erase command (after the one that returns the
            // flash to read mode after its query), or the first wait of its status poll, fails the
            // poll: the erase is tried a second time, and that one's poll sees it done.
            "dhub_node_flush #13", "hwl_delay #3",
            // Releases after the flash was written: the hub's close closes its nodes and drops their
            // locks, and is tried once more.
            "dhub_node_unlock", "dhub_node_close", "dhub_hub_close"}});
}

TEST_F(FAULT_SWEEP_TEST, NandProgramWithABadBlock)
{
    RUN run{"NAND program with a bad block",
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
           &FAULT_SWEEP_TEST::remember_nand_table};
    // Page by page the run repeats the same calls thousands of times: fewer repeats spread over them
    // (the first and last of each operation still come on top) keep the sweep the suite's longest
    // test by less.
    run.budget = 150;
    sweep(run);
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

const std::vector<std::string> k_byte_code_may_complete = {
    // The clock is read only to offer the byte code its high-speed loaders; without it the code
    // runs at the normal speed.
    "hwl_lock_chain #2", "hwl_get_parameter",
    // Releases, each tried once more.
    "hwl_unlock_chain", "hwl_unlock", "hwl_close_device"};

TEST_F(FAULT_SWEEP_TEST, BytecodePlay)
{
    sweep({"byte-code play", &FAULT_SWEEP_TEST::byte_code_play, PGM_MODE_JTAG, true, k_byte_code_may_complete});
}

TEST_F(FAULT_SWEEP_TEST, ProductTermCpldProgram)
{
    // Releases, each tried once more.
    sweep({"product-term CPLD program", &FAULT_SWEEP_TEST::product_term_cpld_program, PGM_MODE_JTAG, true,
           {"hwl_close_device"}});
}

TEST_F(FAULT_SWEEP_TEST, Kq2CpldProgramByByteCode)
{
    // The byte code the engine wrote plays as any byte code does; its calls repeat row by row.
    RUN run{"KQ2 CPLD program by byte code", &FAULT_SWEEP_TEST::kq2_byte_code_program, PGM_MODE_JTAG, true,
            k_byte_code_may_complete};
    run.budget = 20;
    sweep(run);
}

TEST_F(FAULT_SWEEP_TEST, Kq2CpldProgramInItsSocket)
{
    RUN run{"KQ2 CPLD program in its socket",
            &FAULT_SWEEP_TEST::kq2_socket_program,
            PGM_MODE_JTAG_SOCKET,
            true,
            {// The second supply step of the power-up, whose result goes unused: the device then
             // answers its silicon ID, which the run checks before anything is written.
             "hwl_set_parameter #14",
             // Releases: the adapter switched back on for the next run, the chain lock tried once
             // more.
             "hwl_set_parameter #last", "hwl_unlock_chain"}};
    run.budget = 60;
    sweep(run);
}

TEST_F(FAULT_SWEEP_TEST, Krn1ProgramInItsSocket)
{
    sweep({"KRN1 program in its socket",
           &FAULT_SWEEP_TEST::krn1_socket_program,
           PGM_MODE_JTAG_SOCKET,
           true,
           {// The probe for a KRN2 in the socket, before the KRN1 is identified: a call that fails
            // there counts as no KRN2 found, and the KRN1's own identification follows.
            "hwl_lock_chain #1", "hwl_set_parameter #1", "hwl_get_parameter #1", "hwl_set_parameter #14",
            "hwl_set_parameter #31", "hwl_read_device_chain #1", "hwl_open_device #1", "hwl_unlock_chain #1",
            "hwl_unlock_chain #2"}});
}

TEST_F(FAULT_SWEEP_TEST, Krn2EraseProgramAndVerify)
{
    // Every word of the device is programmed and read: its calls repeat word by word.
    RUN run{"KRN2 erase, program and verify", &FAULT_SWEEP_TEST::krn2_program};
    run.budget = 40;
    sweep(run);
}

const std::vector<std::string> k_configuration_device_may_complete = {
    // Waits: the status polls that follow tell when the device is done.
    "hwl_delay",
    // Releases of the whole-chain handle, each tried once more.
    "hwl_unlock", "hwl_close_device"};

TEST_F(FAULT_SWEEP_TEST, ConfigurationDeviceProgram)
{
    std::vector<std::string> may_complete = k_configuration_device_may_complete;
    // The flushes after the two ISP entries, whose results go unused: the scans that follow answer
    // as they are made.
    may_complete.insert(may_complete.end(), {"hwl_flush #1", "hwl_flush #3"});
    sweep({"configuration device program", &FAULT_SWEEP_TEST::configuration_device_program, PGM_MODE_JTAG, true,
           may_complete});
}

TEST_F(FAULT_SWEEP_TEST, ConfigurationDeviceProgramByTheOlderAlgorithm)
{
    std::vector<std::string> may_complete = k_configuration_device_may_complete;
    // The flush before the first program word's status poll, whose result goes unused.
    may_complete.push_back("hwl_flush #21");
    sweep({"configuration device program, older algorithm", &FAULT_SWEEP_TEST::configuration_device_program_older,
           PGM_MODE_JTAG, true, may_complete});
}

const std::vector<std::string> k_releases = {
    // Releases, each tried once more.
    "hwl_unlock_chain", "hwl_unlock", "hwl_close_device"};

TEST_F(FAULT_SWEEP_TEST, FlashFpgaKeyProgram)
{
    sweep({"flash FPGA key program", &FAULT_SWEEP_TEST::flash_fpga_key_program, PGM_MODE_JTAG, true, k_releases});
}

TEST_F(FAULT_SWEEP_TEST, FlashFpgaImageProgram)
{
    // Every sector of the device is programmed and read: its calls repeat word by word.
    RUN run{"flash FPGA image program", &FAULT_SWEEP_TEST::flash_fpga_image_program, PGM_MODE_JTAG, true, k_releases};
    run.budget = 40;
    sweep(run);
}

TEST_F(FAULT_SWEEP_TEST, QuadSpiFlashProgram)
{
    sweep({"quad-SPI flash program",
           &FAULT_SWEEP_TEST::quad_spi_flash_program,
           PGM_MODE_JTAG,
           true,
           {// The waits between two status polls: the next poll reads the status anyway.
            "hwl_delay #3", "hwl_delay #4", "hwl_delay #5", "hwl_delay #6", "dhub_node_delay #3", "dhub_node_delay #4",
            "dhub_node_delay #5", "dhub_node_delay #6",
            // Releases after the flash was written, each tried once more.
            "hwl_unlock", "hwl_close_device", "dhub_node_unlock", "dhub_node_close", "dhub_hub_close",
            // The loader's reset after the stages (its instruction through the node, and the scans
            // that carry it): clean-up, which does not decide a run whose stages all passed.
            "dhub_node_access_ir #last", "hwl_access_ir #last", "hwl_access_dr #last"}});
}

TEST_F(FAULT_SWEEP_TEST, ActiveSerialProgram)
{
    sweep({"active-serial program", &FAULT_SWEEP_TEST::active_serial_program, PGM_MODE_ACTIVE_SERIAL, true, k_releases});
}

TEST_F(FAULT_SWEEP_TEST, DesignSecurityKeyProgram)
{
    sweep({"design-security key program",
           &FAULT_SWEEP_TEST::design_security_key_program,
           PGM_MODE_JTAG,
           true,
           {// The first IDCODE read of this family, which is tried once more after a reset of its
            // key logic: a call that fails in it is reported, and the second read decides.
            "hwl_access_ir_multiple #2", "hwl_run_test_idle #2", "hwl_access_dr #2", "hwl_run_test_idle #3",
            "hwl_flush #1",
            // Releases, each tried once more.
            "hwl_close_device"}});
}

TEST_F(FAULT_SWEEP_TEST, SdmKeyProgram)
{
    sweep({"SDM key program", &FAULT_SWEEP_TEST::sdm_key_program, PGM_MODE_JTAG, true, k_releases});
}

TEST_F(FAULT_SWEEP_TEST, SdmFlashProgram)
{
    sweep({"SDM flash program",
           &FAULT_SWEEP_TEST::sdm_flash_program,
           PGM_MODE_JTAG,
           true,
           {// The probe for dummy positions before the flash behind the device is named falls back to
            // the described chain: exact without dummy positions (as here).
            "hwl_lock_chain #1", "hwl_read_tap_chain", "hwl_open_entire_device_chain #1",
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
