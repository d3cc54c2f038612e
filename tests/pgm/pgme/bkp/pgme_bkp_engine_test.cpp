// The key-provisioning engine and its plug-in host, driven by a test plug-in over a simulated SDM
// device: packets, PUF data in the device's flash, saved data, configuration, log levels, the
// plug-in's loading and the secrets of the options.
#include "pgm/pgme/pgme_bkp_engine.h"
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/jtaglink/jtaglink_server.h"
#include "platform/proglib/algo/pgmalgo_types.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_world.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries the text of an internal error out of the hook that SetUp installs, so a test stops where
// the error arose instead of running on.
struct BKP_INTERNAL_ERROR : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

constexpr const char* CABLE = "USB-Zapline [USB-0]";
// Zero-based position in the chain; it must agree with the order in which install() adds the
// parts.
constexpr unsigned SDM_INDEX = 1;
constexpr uint64_t FLASH_BYTES = 1u << 20;
// The last 64 KB of the flash: 0x100000 - 0x10000 = 0xF0000. Sectors are 0x1000 bytes, so sector 8
// starts at 0xF8000.
constexpr uint64_t PUF_AREA = FLASH_BYTES - 0x10000;
// This and the proxy password are unusual strings, so that a search of the logs for them cannot
// match by chance.
constexpr const char* KEY_PASS = "Pass-Phrase-7fq2";
constexpr const char* PROXY_PASSWORD = "Proxy-Secret-k9w4";

// A file that cannot be opened gives an empty vector, so a comparison with expected bytes fails in
// the normal way.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Each field has a value of its own, so an answer taken from the wrong field shows up in the
// configuration test.
PGMBKP_OPTIONS options(const std::string& plugin)
{
    PGMBKP_OPTIONS o;
    o.cfg_id = "cfg-7";
    o.plugin_path = plugin;
    o.ip = "127.0.0.1";
    o.port = "50051";
    o.tls_ca_cert = "ca.pem";
    o.tls_prog_cert = "prog.pem";
    o.tls_prog_key = "prog.key";
    o.tls_prog_key_pass = KEY_PASS;
    o.proxy_address = "proxy.local";
    o.proxy_user = "proxy-user";
    o.proxy_password = PROXY_PASSWORD;
    return o;
}

// Runs each test in a fresh simulated world with its messages and debug lines captured. A test
// calls install() first: set_up(), sdm() and expect_nothing_held() depend on the world, cable and
// chain it creates.
class BKP_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
        // The hook and the sink are global, so the previous ones are kept for TearDown to put
        // back.
        m_previous_hook = msg_set_internal_error_hook(
            [](const std::string& text, const char*, const char*, int) { throw BKP_INTERNAL_ERROR(text); });
        // The sink holds a pointer to this fixture and must be replaced before the fixture is
        // destroyed.
        m_previous_debug = msg_set_debug_sink(
            [this](const std::string&, int, const std::string& text) { m_debug.push_back(text); });
        ASSERT_NE(::getcwd(m_cwd, sizeof m_cwd), nullptr);
        // Data saved under its default name lands in the working folder.
        ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    }
    void TearDown() override
    {
        // The programmer goes first, while the simulated world holding its open handles is still
        // installed.
        m_programmer.reset();
        // Later tests in the same process would otherwise start in this test's folder.
        ASSERT_EQ(::chdir(m_cwd), 0);
        // An empty world takes the place of the test's own; m_world is not to be used from here
        // on.
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_debug_sink(m_previous_debug);
        msg_set_internal_error_hook(m_previous_hook);
        // Suppression is kept in a shared index, so the log level test would otherwise silence
        // messages for the tests after it.
        MSG_INDEX::get_default_index().clear_suppressed();
        cfg_clear_all();
    }

    // A cable whose chain holds an SRAM FPGA and the SDM device `sdm_part` (position 1), with a
    // 1 MB flash on chip select 0; a programmer on it and the chain's elements.
    void install(const std::string& sdm_part = "ts1s40")
    {
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable(CABLE, 0x6001, HWL_FEATURE_JTAG);
        // The list order fixes the positions: the SRAM FPGA at 0, the SDM device at 1. The
        // elements are appended, so a test that installs twice must empty m_elements and m_chain
        // in between.
        for (const std::string& part : {std::string("ar5c10"), sdm_part})
        {
            const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(part);
            ASSERT_NE(device, nullptr) << part;
            SIM_DEVICE_DESCRIPTION description;
            description.kind = part == sdm_part ? "sdm" : "generic";
            description.name = part;
            // The ID code and instruction length come from the same device entry as the chain
            // element, so the simulated chain and the programmer's view of it agree.
            description.idcode = device->get_jtag_info()->idcode(0).value;
            description.ir_length = device->get_jtag_info()->get_ir_length();
            if (part == sdm_part)
                description.options["qspi0_size"] = std::to_string(FLASH_BYTES);
            cable.chain().add(sim_create_device(description));
            // m_elements owns the elements and m_chain lists them as plain pointers in the same
            // order. They are held by unique_ptr, so their addresses stay put when the vector
            // grows.
            m_elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
            m_chain.push_back(m_elements.back().get());
        }
        // The pointer and the cable ID are taken before the world is moved away.
        m_world = world.get();
        m_cable_id = cable.id();
        sim_install_world(std::move(world));
        // The cable can be selected only after its world is installed.
        ASSERT_TRUE(m_programmer->set_hardware(m_cable_id));
    }

    // The cast is unchecked and relies on install() having put a device of kind "sdm" at this
    // position.
    SIM_SDM_DEVICE& sdm() { return static_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(SDM_INDEX)); }

    // The words of the flash block at a sector of the PUF area (tag, flag, count, data).
    std::vector<uint32_t> flash_block(unsigned sector, unsigned n_words)
    {
        const std::vector<uint8_t>& bytes = sdm().state().qspi[0]->bytes();
        std::vector<uint32_t> words;
        // Sector 10, for example, starts at 0xF0000 + 0xA000 = 0xFA000.
        const uint64_t at = PUF_AREA + sector * 0x1000ull;
        // Words are stored least significant byte first: 02 00 F0 B0 gives 0xB0F00002. The top
        // byte is widened to unsigned before the shift, because 0xB0 shifted by 24 does not fit a
        // signed int.
        for (unsigned i = 0; i < n_words; ++i)
            words.push_back(bytes[at + 4 * i] | bytes[at + 4 * i + 1] << 8 | bytes[at + 4 * i + 2] << 16 |
                            uint32_t(bytes[at + 4 * i + 3]) << 24);
        return words;
    }

    // Returns the result of the set-up unchanged, so tests can expect refusals as well as success.
    bool set_up(const std::string& plugin, PGMBKP_OPERATION operation, unsigned index = SDM_INDEX)
    {
        return m_programmer->bkp_programmer_init(m_chain, index, options(plugin), operation);
    }

    // Keeps the order of posting, which lets a test compare a whole sequence of lines at once.
    std::vector<std::string> texts_of(unsigned id) const
    {
        std::vector<std::string> texts;
        for (const MSG_RECORD& record : m_messages.records)
            if (record.id == id)
                texts.push_back(record.text);
        return texts;
    }

    // Nothing of the engine is left open: another session takes the chain lock and opens every
    // device exclusively.
    void expect_nothing_held()
    {
        // The check comes in as a second client with a hardware handle of its own, so anything the
        // engine still held would get in its way.
        HWL_HARDWARE other{};
        ASSERT_EQ(hwl_find_hardware(m_cable_id, &other, 0), 0);
        ASSERT_EQ(hwl_lock_chain(other.chain, 0), 0);
        unsigned long scanned = 0;
        hwl_read_device_chain(other.chain, &scanned, nullptr, true);
        for (unsigned long position = 0; position < m_chain.size(); ++position)
        {
            const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, 0x006};
            HWL_OPEN* handle = nullptr;
            // A plain expectation, not a fatal one: a device that is still held is reported, the
            // others are still tried, and the chain lock is released below.
            EXPECT_EQ(hwl_open_device(other.chain, position, &handle, &claim, 1, "checker"), 0) << position;
            if (handle)
                hwl_close_device(handle);
        }
        hwl_unlock_chain(other.chain);
        // The device's own record of its flash session, which the exclusive opens above do not
        // look at.
        EXPECT_FALSE(sdm().state().qspi_open);
        // No handle of the algorithm library's mailbox is left open in the JTAG server.
        for (const auto& [token, open] : JTL_SERVER::current().opens())
            EXPECT_FALSE(open.client == "PGMALGO") << "position " << open.position;
    }

    PGMTEST_TEMP_DIR m_dir;
    PGMTEST_MESSAGE_RECORDER m_messages;
    // Debug lines arrive through the sink and are kept apart from the posted messages in
    // m_messages.
    std::vector<std::string> m_debug;
    std::unique_ptr<PGME_PROGRAMMER> m_programmer = std::make_unique<PGME_PROGRAMMER>();
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    // Not owned: the installed world belongs to the simulation.
    SIM_WORLD* m_world = nullptr;
    unsigned long m_cable_id = 0;

private:
    MSG_INTERNAL_ERROR_HOOK m_previous_hook;
    MSG_DEBUG_SINK m_previous_debug;
    char m_cwd[4096] = {};
};

TEST_F(BKP_TEST, ProvisionExchangesPacketsWithTheSdmAndSavesTheWrappedKey)
{
    install();
    // Without this name the key would go to the default file in the working folder.
    cfg_set_string_value("PGM_BKP_SAVE_PUF_DATA_AS", m_dir.file("key.wkey"));
    ASSERT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PROVISION));
    PGMBKP_PROVISION_FUNC provision = m_programmer->get_bkp_provision_func();
    ASSERT_NE(provision, nullptr);
    // The programmer only loads the plug-in and hands out its entry point; the test makes the
    // call. The engine is the context the plug-in receives, so its packets, keys and log lines all
    // pass through the engine.
    EXPECT_EQ(provision(*m_programmer->get_bkp_programmer()), STATUS_SUCCESS);

    // The plug-in saw the supported commands and the chip ID the simulated SDM answered with.
    EXPECT_EQ(texts_of(20511), (std::vector<std::string>{"BKP PLUGIN: commands 3F",
                                                         "BKP PLUGIN: reply 00002000 89ABCDEF 01234567"}));
    // The plug-in logs this line at debug level, so it reaches the sink and is absent from the
    // messages compared above.
    EXPECT_NE(std::find(m_debug.begin(), m_debug.end(), "BKP PLUGIN: provisioning cfg-7"), m_debug.end());
    // The wrapped key: its words least significant byte first, readable by the owner alone.
    EXPECT_EQ(read_file(m_dir.file("key.wkey")),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}));
    // The mask drops the file type bits and leaves the permissions.
    struct stat info{};
    ASSERT_EQ(::stat(m_dir.file("key.wkey").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Terminate must destroy the engine and also give back every handle it opened on the chain.
    m_programmer->bkp_programmer_terminate();
    EXPECT_EQ(m_programmer->get_bkp_programmer(), nullptr);
    expect_nothing_held();
}

TEST_F(BKP_TEST, PrefetchSharesTheProvisionEntryPoint)
{
    install();
    ASSERT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PREFETCH));
    // The operation decides which plug-in function this getter returns. The single "prefetch" line
    // proves that bkp_prefetch ran: bkp_provision would have logged the command mask.
    ASSERT_NE(m_programmer->get_bkp_provision_func(), nullptr);
    EXPECT_EQ(m_programmer->get_bkp_provision_func()(*m_programmer->get_bkp_programmer()), STATUS_SUCCESS);
    EXPECT_EQ(texts_of(20511), std::vector<std::string>{"BKP PLUGIN: prefetch"});
    // A prefetch set-up does not look up the PUF entry point, although this plug-in has one.
    EXPECT_EQ(m_programmer->get_bkp_puf_activate_func(), nullptr);
}

// Where each PUF kind lands: the BOS partition from device version 1.5 on (sections 1, 3, 4 in
// sectors 8, 10, 11, tagged, no flag), else the PUF data block (sector = section - 1, the section
// number as its tag, the flag kept). Kind 4 overwrites kind 3's block.
TEST_F(BKP_TEST, PufDataLandsInTheBlockTheDeviceVersionChooses)
{
    // The three arrays run in parallel with kinds below: index i picks the sector, tag and flag
    // expected for kinds[i].
    struct CASE
    {
        const char* part;
        unsigned sectors[3];
        uint32_t tags[3];
        uint32_t flags[3];
    };
    const CASE cases[] = {
        {"ts1e10", {8, 10, 11}, {0x00444949, 0x40444949, 0x00444850}, {0, 0, 0}},  // version "1.5"
        {"ts1s40", {0, 2, 3}, {1, 3, 4}, {0, 1, 1}},                                // version "1"
    };
    // Kind 3 is pushed too but has no entry, because its block no longer holds its data when the
    // flash is read.
    const uint32_t kinds[3] = {2, 4, 5};
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.part);
        // The second part needs a clean start. The old programmer is destroyed before the chain
        // elements it was given.
        m_programmer = std::make_unique<PGME_PROGRAMMER>();
        m_elements.clear();
        m_chain.clear();
        install(c.part);
        cfg_set_string_value("PGM_BKP_SAVE_PUF_DATA_AS", m_dir.file("puf.bin"));
        ASSERT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PUF_ACTIVATE));
        ASSERT_NE(m_programmer->get_bkp_puf_activate_func(), nullptr);
        EXPECT_EQ(m_programmer->get_bkp_puf_activate_func()(*m_programmer->get_bkp_programmer(), PUF_TYPE_USER),
                  STATUS_SUCCESS);
        for (int i = 0; i < 3; ++i)
        {
            // Expected block: tag, flag, word count 2, then the two words the plug-in made from
            // the kind. Kind 4 gives 0xB0F00004 and 0x04080C10.
            EXPECT_EQ(flash_block(c.sectors[i], 5),
                      (std::vector<uint32_t>{c.tags[i], c.flags[i], 2, 0xB0F00000u | kinds[i], 0x01020304u * kinds[i]}));
        }
        // The last push (kind 5, flagged) keeps the configured name.
        EXPECT_EQ(read_file(m_dir.file("puf.bin")),
                  (std::vector<uint8_t>{0x05, 0x00, 0xF0, 0xB0, 0x14, 0x0F, 0x0A, 0x05}));
        m_programmer->bkp_programmer_terminate();
        expect_nothing_held();
    }
}

// Which pushes save their data, and where, by the two settings (the working folder is the test's).
TEST_F(BKP_TEST, PushesSaveByTheSettings)
{
    struct CASE
    {
        Message_t kind;
        bool name_set;
        bool save_to_machine;
        const char* saved;  // null: nothing saved
    };
    // In these rows section 1 data need BKP_SAVE_WKEY_TO_MACHINE, and a configured name alone does
    // not save them. Flagged data go by the name: the first row saves nothing with the machine
    // setting on, the fifth saves with it off. A wrapped key is saved either way, and the name
    // only decides where.
    const CASE cases[] = {
        {MESSAGE_PUF_SECTION_3_FLAGGED, false, true, nullptr},
        {MESSAGE_PUF_SECTION_1, false, true, "bkp_auto.wkey"},
        {MESSAGE_PUF_SECTION_1, false, false, nullptr},
        {MESSAGE_PUF_SECTION_1, true, false, nullptr},
        {MESSAGE_PUF_SECTION_4_FLAGGED, true, false, "named.bin"},
        {MESSAGE_WRAPPED_KEY, false, false, "bkp_auto.wkey"},
        {MESSAGE_WRAPPED_KEY, true, true, "named.bin"},
    };
    install();
    // The engine is driven directly, without a plug-in; the programmer only supplies the chain ID.
    PGME_BKP_ENGINE engine(&m_chain, m_programmer->get_chain_id());
    ASSERT_TRUE(engine.init(options(""), SDM_INDEX));
    const uint32_t words[] = {0x0A0B0C0D};
    for (const CASE& c : cases)
    {
        // Both files are removed first, so one left by an earlier row cannot satisfy this one.
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " name " << c.name_set << " save " << c.save_to_machine);
        ::unlink("bkp_auto.wkey");
        ::unlink("named.bin");
        // The engine was initialised once, before the loop, so the rows can differ only if it
        // reads the settings at each push.
        cfg_clear_all();
        if (c.name_set)
            cfg_set_string_value("PGM_BKP_SAVE_PUF_DATA_AS", "named.bin");
        cfg_set_on("BKP_SAVE_WKEY_TO_MACHINE", c.save_to_machine);
        uint32_t* reply = nullptr;
        uint64_t reply_count = 0;
        EXPECT_EQ(engine.send_message(c.kind, words, 1, &reply, reply_count), STATUS_SUCCESS);
        // The null test comes first because a std::string cannot be built from a null pointer.
        EXPECT_EQ(file_exists("bkp_auto.wkey"), c.saved && std::string(c.saved) == "bkp_auto.wkey");
        EXPECT_EQ(file_exists("named.bin"), c.saved && std::string(c.saved) == "named.bin");
        if (c.saved)
        {
            EXPECT_EQ(read_file(c.saved), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
        }
    }
}

TEST_F(BKP_TEST, FailedSavesAndPushesWithoutAnEngine)
{
    install();
    // The parent folders do not exist, so every attempt to save fails while the flash still works.
    cfg_set_string_value("PGM_BKP_SAVE_PUF_DATA_AS", m_dir.file("no/such/folder/data.bin"));
    const uint32_t words[] = {1, 2};
    uint32_t* reply = nullptr;
    uint64_t reply_count = 0;

    // Without an SDM utility: a packet and a flash push fail; a wrapped key is only saved.
    PGME_BKP_ENGINE idle(&m_chain, m_programmer->get_chain_id());
    // This engine was never initialised, so it has nothing to send a packet through.
    EXPECT_EQ(idle.send_message(MESSAGE_SDM_PACKET, words, 2, &reply, reply_count), STATUS_FAILURE);
    EXPECT_EQ(idle.send_message(MESSAGE_PUF_SECTION_1, words, 2, &reply, reply_count), STATUS_FAILURE);

    PGME_BKP_ENGINE engine(&m_chain, m_programmer->get_chain_id());
    ASSERT_TRUE(engine.init(options(""), SDM_INDEX));
    // Drops anything posted during init, so the comparison below sees only what the push posts.
    m_messages.clear();
    // A PUF push keeps the flash's status and warns that the data were not saved.
    EXPECT_EQ(engine.send_message(MESSAGE_PUF_SECTION_3_FLAGGED, words, 2, &reply, reply_count), STATUS_SUCCESS);
    EXPECT_EQ(m_messages.ids(), std::vector<unsigned>{20512});
    // A wrapped key that cannot be saved is a failure.
    m_messages.clear();
    EXPECT_EQ(engine.send_message(MESSAGE_WRAPPED_KEY, words, 2, &reply, reply_count), STATUS_FAILURE);
    EXPECT_EQ(m_messages.ids(), std::vector<unsigned>{20513});
    // An unknown kind, and counts no packet can hold, fail with no reply.
    reply = reinterpret_cast<uint32_t*>(&reply_count);
    // The non-null reply set above and this count are markers: the checks below pass only if the
    // failing call resets both. The fake pointer is never read through.
    reply_count = 9;
    EXPECT_EQ(engine.send_message(static_cast<Message_t>(6), words, 2, &reply, reply_count), STATUS_FAILURE);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(reply_count, 0u);
    // A count of 2 to the 32 becomes 0 when cut to 32 bits and would pass for an empty packet. The
    // array holds two words, so the count must be refused before the data are read.
    EXPECT_EQ(engine.send_message(MESSAGE_SDM_PACKET, words, 1ull << 32, &reply, reply_count), STATUS_FAILURE);
    EXPECT_EQ(engine.send_message(MESSAGE_PUF_SECTION_1, words, 1ull << 32, &reply, reply_count), STATUS_FAILURE);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(BKP_TEST, ConfigurationKeysAndSupportedCommands)
{
    install();
    PGME_BKP_ENGINE engine(&m_chain, m_programmer->get_chain_id());
    ASSERT_TRUE(engine.init(options("plugin.so"), SDM_INDEX));
    // The last six keys show the limits: names are case-sensitive, the plug-in path is not given
    // out even though it is set, and an unknown or empty key gives an empty string.
    const std::pair<const char*, const char*> answers[] = {
        {"bkp_cfg_id", "cfg-7"},           {"bkp_ip", "127.0.0.1"},
        {"bkp_port", "50051"},             {"bkp_tls_ca_cert", "ca.pem"},
        {"bkp_tls_prog_cert", "prog.pem"}, {"bkp_tls_prog_key", "prog.key"},
        {"bkp_tls_prog_key_pass", KEY_PASS}, {"bkp_proxy_address", "proxy.local"},
        {"bkp_proxy_user", "proxy-user"},  {"bkp_proxy_password", PROXY_PASSWORD},
        {"BKP_IP", ""},                    {"bkp_plugin_path", ""},
        {"plugin_path", ""},               {"", ""},
    };
    for (const auto& [key, value] : answers)
        EXPECT_EQ(engine.get_config(key), value) << key;
    EXPECT_EQ(engine.get_supported_commands(), 0x3Fu);

    // A copy answers alike but starts without its own SDM utility; both end cleanly.
    PGME_BKP_ENGINE copy(engine);
    EXPECT_EQ(copy.get_config("bkp_port"), "50051");
    EXPECT_EQ(copy.get_custom_engine(), nullptr);
    EXPECT_NE(engine.get_custom_engine(), nullptr);
    // Starts with other values, so the device index checked below can only have come from the
    // assignment.
    PGME_BKP_ENGINE assigned(&m_chain, nullptr);
    assigned = engine;
    EXPECT_EQ(assigned.get_device_index(), SDM_INDEX);
    EXPECT_EQ(assigned.get_custom_engine(), nullptr);
}

TEST_F(BKP_TEST, LogLevelsGiveTheDebugLineAndTheirMessages)
{
    install();
    PGME_BKP_ENGINE engine(&m_chain, m_programmer->get_chain_id());
    // Levels 1 to 3 post one message each. Level 0 gives only a debug line and level 4 is past the
    // last level that posts, hence three records for five calls.
    for (uint32_t level = 0; level < 5; ++level)
        engine.log(static_cast<LogLevel_t>(level), "note " + std::to_string(level));
    EXPECT_NE(std::find(m_debug.begin(), m_debug.end(), "BKP PLUGIN: note 0"), m_debug.end());
    ASSERT_EQ(m_messages.records.size(), 3u);
    const std::pair<unsigned, MSG_POST_TYPE> expected[] = {{20511, MSG_INFO}, {20512, MSG_WARNING}, {20513, MSG_ERROR}};
    // Record i comes from level i + 1, as level 0 posts nothing.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(m_messages.records[i].id, expected[i].first);
        EXPECT_EQ(m_messages.records[i].type, expected[i].second);
        EXPECT_EQ(m_messages.records[i].text, "BKP PLUGIN: note " + std::to_string(i + 1));
    }

    // Information and warnings can be suppressed; errors cannot.
    m_messages.clear();
    // The error ID is suppressed as well, to show that this has no effect on it.
    for (unsigned id : {20511u, 20512u, 20513u})
        MSG_INDEX::get_default_index().set_suppressed(id, true);
    for (uint32_t level = 1; level < 4; ++level)
        engine.log(static_cast<LogLevel_t>(level), "quiet");
    EXPECT_EQ(m_messages.ids(), std::vector<unsigned>{20513});
}

TEST_F(BKP_TEST, SetUpRefusesWhatItCannotServe)
{
    install();
    const std::string not_a_library = m_dir.file("not_a_library.so");
    // The file exists, so the set-up gets past the search for it and fails at loading.
    ASSERT_TRUE(pgmtest_write_bytes(not_a_library, {'t', 'e', 'x', 't'}));
    // The operation is a plain int so that the table can hold values outside the enumeration.
    struct CASE
    {
        const char* what;
        std::string plugin;
        int operation;
        unsigned index;
        unsigned message;
        std::string text;
    };
    // Each row spoils one step of the set-up. The two bad operations also name an absent plug-in,
    // yet the missing file is not reported, so the operation is checked first. The bad index is
    // zero-based 2 in a chain of two, and the message counts from one, hence device number 3.
    const CASE cases[] = {
        {"missing file", m_dir.file("absent.so"), 0, SDM_INDEX, 20515,
         "Cannot find " + m_dir.file("absent.so") + ". Make sure the file is located at the expected location."},
        {"not loadable", not_a_library, 0, SDM_INDEX, 20514,
         "Cannot load " + not_a_library + " plugin object. The specific plugin object is not loadable."},
        {"missing entry", PGM_TEST_BKP_PLUGIN_PROVISION, 2, SDM_INDEX, 20516,
         std::string("Cannot find bkp_puf_activate function in ") + PGM_TEST_BKP_PLUGIN_PROVISION + " plugin object."},
        {"operation", m_dir.file("absent.so"), 4, SDM_INDEX, 209012, "Operation failed"},
        {"operation", m_dir.file("absent.so"), -1, SDM_INDEX, 209012, "Operation failed"},
        {"index", PGM_TEST_BKP_PLUGIN, 0, 2, 209048, "Key provisioning failure on device number 3"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_messages.clear();
        EXPECT_FALSE(set_up(c.plugin, static_cast<PGMBKP_OPERATION>(c.operation), c.index));
        // Fatal, because the next line reads the first record.
        ASSERT_EQ(m_messages.ids(), std::vector<unsigned>{c.message});
        EXPECT_EQ(m_messages.records[0].text, c.text);
        // An engine left behind here would make the next row's set-up be refused without a
        // message.
        EXPECT_EQ(m_programmer->get_bkp_programmer(), nullptr);
    }
    EXPECT_EQ(m_programmer->get_bkp_puf_activate_func(), nullptr);

    // No cable selected.
    PGME_PROGRAMMER no_cable;
    m_messages.clear();
    EXPECT_FALSE(no_cable.bkp_programmer_init(m_chain, SDM_INDEX, options(PGM_TEST_BKP_PLUGIN), PGMBKP_PROVISION));
    EXPECT_EQ(m_messages.ids(), std::vector<unsigned>{209030});
}

TEST_F(BKP_TEST, SecondSetUpIsRefusedQuietlyAndTerminateAllowsANewOne)
{
    install();
    ASSERT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PROVISION));
    PGME_BKP_ENGINE* first = m_programmer->get_bkp_programmer();
    m_messages.clear();
    // The absent plug-in acts as a probe: had the second set-up gone as far as looking for it, a
    // message would have been posted.
    EXPECT_FALSE(set_up(m_dir.file("absent.so"), PGMBKP_PUF_ACTIVATE));
    EXPECT_TRUE(m_messages.records.empty());
    // The refused call must also leave the running engine in place.
    EXPECT_EQ(m_programmer->get_bkp_programmer(), first);

    // After terminate, a plug-in without the PUF entry cannot serve a PUF activation, even though
    // the provision entry of the first set-up is still known.
    m_programmer->bkp_programmer_terminate();
    expect_nothing_held();
    EXPECT_FALSE(set_up(PGM_TEST_BKP_PLUGIN_PROVISION, PGMBKP_PUF_ACTIVATE));
    EXPECT_EQ(m_messages.ids(), std::vector<unsigned>{20516});
    EXPECT_EQ(m_programmer->get_bkp_puf_activate_func(), nullptr);
    EXPECT_EQ(m_programmer->get_bkp_programmer(), nullptr);
}

TEST_F(BKP_TEST, SecretsAppearInNoMessageAndNoDebugLine)
{
    install();
    msg_set_debug_level(3);
    cfg_set_string_value("PGM_BKP_SAVE_PUF_DATA_AS", m_dir.file("data.bin"));
    // One full session per operation, each ended before the next, since a second set-up on a live
    // engine is refused.
    for (PGMBKP_OPERATION operation : {PGMBKP_PROVISION, PGMBKP_PUF_ACTIVATE, PGMBKP_SET_AUTHORITY})
    {
        ASSERT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, operation));
        PGME_BKP_ENGINE& engine = *m_programmer->get_bkp_programmer();
        // The entry is there in every round: the first round resolves it and terminate does not
        // forget it.
        m_programmer->get_bkp_provision_func()(engine);
        if (operation == PGMBKP_PUF_ACTIVATE)
            m_programmer->get_bkp_puf_activate_func()(engine, PUF_TYPE_DEVICE);
        // The test plug-in logs at the level it is given, so 0 to 3 cover debug, information,
        // warning and error.
        if (operation == PGMBKP_SET_AUTHORITY)
            for (uint8_t level = 0; level < 4; ++level)
                m_programmer->get_bkp_set_authority_func()(engine, PUF_TYPE_DEVICE, level, true);
        m_programmer->bkp_programmer_terminate();
    }
    // A failed set-up is included, so its message is searched too.
    EXPECT_FALSE(set_up(m_dir.file("absent.so"), PGMBKP_PROVISION));
    // Without these two checks the loops below would pass on empty logs.
    ASSERT_FALSE(m_debug.empty());
    ASSERT_FALSE(m_messages.records.empty());
    for (const std::string& line : m_debug)
    {
        EXPECT_EQ(line.find(KEY_PASS), std::string::npos) << line;
        EXPECT_EQ(line.find(PROXY_PASSWORD), std::string::npos) << line;
    }
    for (const MSG_RECORD& record : m_messages.records)
    {
        EXPECT_EQ(record.text.find(KEY_PASS), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find(PROXY_PASSWORD), std::string::npos) << record.text;
    }
}

TEST_F(BKP_TEST, ProgrammerDestructionEndsBothEngines)
{
    install();
    ASSERT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PROVISION));
    // Runs beside the key-provisioning engine on the same device, so the programmer now owns two
    // engines.
    ASSERT_TRUE(m_programmer->unified_custom_engine_init(m_chain, SDM_INDEX, PGMALGO_ENGINE_SDM_UTIL, false));
    // Neither engine was terminated, so the destructor alone has to close their handles.
    m_programmer.reset();
    expect_nothing_held();

    // Without a cable neither engine starts.
    PGME_PROGRAMMER no_cable;
    m_messages.clear();
    EXPECT_FALSE(no_cable.unified_custom_engine_init(m_chain, SDM_INDEX, PGMALGO_ENGINE_SDM_UTIL, false));
    EXPECT_EQ(m_messages.ids(), std::vector<unsigned>{209030});
    EXPECT_EQ(no_cable.get_unified_custom_programmer(), nullptr);
}

TEST_F(BKP_TEST, AnEngineOnADeviceThatDoesNotAnswerIsKeptUntilTerminate)
{
    install();
    // Position 0 is no SDM device: the utility cannot start there.
    EXPECT_FALSE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PROVISION, 0));
    // Unlike the refusals that post a message and leave no engine, a utility that fails to start
    // leaves the engine object in place without its utility.
    ASSERT_NE(m_programmer->get_bkp_programmer(), nullptr);
    EXPECT_EQ(m_programmer->get_bkp_programmer()->get_custom_engine(), nullptr);
    // The same call would work on a programmer without an engine; here the kept one blocks it
    // until terminate.
    EXPECT_FALSE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PROVISION));
    m_programmer->bkp_programmer_terminate();
    EXPECT_TRUE(set_up(PGM_TEST_BKP_PLUGIN, PGMBKP_PROVISION));
    m_programmer->bkp_programmer_terminate();
    expect_nothing_held();
}

} // namespace
