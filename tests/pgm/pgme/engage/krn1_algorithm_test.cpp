// The KRN1 configuration device in a socket adapter through engage: a simulated KRN1 behind the
// simulated adapter, driven only through cable parameters, and what it holds after a run.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_krn1_algorithm.h"
#include "platform/devdb/devdb_krn1.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_krn1.h"
#include "platform/sim/models/sim_krn2.h"

#include <set>

namespace
{
constexpr unsigned long CONFIG_ADAPTER = 0x31;
constexpr std::size_t KRN1_BYTES = std::size_t{2048} * 128 * 2;
constexpr std::size_t BLOCK_BYTES = 256;
// The index runs from word 0 of the device, so this is word 383. Its high byte, which holds bits
// 12..15, is byte 383 * 2 + 1 = 767 of an image.
constexpr std::size_t FORCED_WORD = 3 * 128 - 1;   // last word of block 2: bits 12..15 read as 1

// Program values and block headers of the two known silicon of krn1c4.
constexpr unsigned long PROGRAM_VALUE_0 = 0x0C80;
constexpr unsigned long PROGRAM_VALUE_1 = 0x0D48;

// Data of the given length; word 1 without the first-block bit unless asked for.
std::vector<std::uint8_t> krn1_image(std::size_t bytes, unsigned seed, bool first_block_bit = false)
{
    // Words are stored low byte first, so data[3] is the high byte of word 1, and 0x08 there is
    // 0x800 in the word. The bit is forced either way because the pattern alone would make it
    // depend on the seed. The length must be at least 4 bytes.
    std::vector<std::uint8_t> data = pgmtest_pattern_bytes(bytes, seed);
    data[3] = static_cast<std::uint8_t>(first_block_bit ? (data[3] | 0x08) : (data[3] & ~0x08));
    return data;
}

// The device after programming `data`: the data, then blank words.
std::vector<std::uint8_t> device_image(const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> full(KRN1_BYTES, 0xFF);
    std::copy(data.begin(), data.end(), full.begin());
    return full;
}

// The cable writes of the KRN1 protocol (not the adapter's own), consecutive ones of a name
// counted together; H keeps its value.
using RUNS = std::vector<std::pair<std::string, unsigned long>>;
// Folds the write log, in order, into runs that a test can compare with one short list. Other
// names are dropped before the last run is looked at, so an adapter write between two G writes
// does not split their run.
RUNS protocol_runs(const SIM_CABLE& cable)
{
    static const std::set<std::string> letters = {"F", "H", "I", "K", "J", "G"};
    RUNS runs;
    for (const auto& [name, value] : cable.parameter_writes())
    {
        if (!letters.count(name))
            continue;
        // An H write gets an entry of its own even when it repeats the one before. Its entry is
        // named with the decimal value, such as H=0, so a following G cannot match it and starts a
        // new count. That keeps the read-back and verify groups apart.
        if (name == "H")
            runs.emplace_back("H=" + std::to_string(value), 1);
        else if (!runs.empty() && runs.back().first == name)
            ++runs.back().second;
        else
            runs.emplace_back(name, 1);
    }
    return runs;
}
} // namespace

class KRN1_TEST : public ENGAGE_TEST
{
protected:
    // The adapter takes ownership of the model, and the returned reference is good while the
    // adapter keeps it; after a second install a test must go on with the new reference. The name
    // is set after the caller's options, so a name passed in has no effect.
    SIM_KRN1_DEVICE& install_krn1(std::map<std::string, std::string> options = {})
    {
        SIM_SOCKET_ADAPTER& adapter = install_adapter_cable(HWL_FEATURE_JTAG, CONFIG_ADAPTER, SIM_SOCKET_CONTENT::DEVICE);
        options["name"] = "krn1c4";
        std::string fault;
        std::unique_ptr<SIM_KRN1_DEVICE> device = SIM_KRN1_DEVICE::from_options(options, fault);
        EXPECT_TRUE(device) << fault;
        SIM_KRN1_DEVICE& model = *device;
        adapter.set_device(std::move(device));
        return model;
    }

    void use_file(unsigned mask, const std::vector<std::uint8_t>& data)
    {
        PGMTEST_CDF cdf;
        cdf.mode = PGM_MODE_JTAG_SOCKET;
        cdf.add("krn1c4", mask, config_pof("krn1c4", data));
        chain(cdf);
    }

    PGMIO_PCF_FILE_INFO& tree() { return m_chain[0]->get_pcf_info()->entries.at(0); }
};

TEST_F(KRN1_TEST, ProgramAndVerifyLeaveTheImageInTheSecondSilicon)
{
    SIM_KRN1_DEVICE& device = install_krn1({{"candidate", "1"}});
    // 21 blocks with data, the last padded; with block 1024 out of reach the first-block bit is
    // programmed as the file says.
    const std::size_t bytes = 20 * BLOCK_BYTES + 100;
    // The 5220 bytes fill 20 blocks and leave 100 bytes for the last, so 156 bytes of that block
    // are padding that has to read back as 0xFF.
    const std::vector<std::uint8_t> data = krn1_image(bytes, 1, true);
    use_file(PGM_OP_PROGRAM | PGM_OP_VERIFY, data);

    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    expect_clean_success();
    EXPECT_EQ(device.memory_bytes(), device_image(data));
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is KRN1C4B  (3)");
    EXPECT_EQ(text_of(209024), "Programming device 1");
    EXPECT_EQ(text_of(209022), "Performing verification on device 1");
    // Identification, upload, programming, read-back on the fly (group 11) and verify (group 3).
    const RUNS expected = {{"F", 1},    {"H=" + std::to_string(PROGRAM_VALUE_1), 1}, {"I", 1}, {"K", 2048 - 21},
                           {"J", 2048}, {"H=0", 1}, {"G", 21}, {"H=0", 1}, {"G", 21}};
    // The 2048 blocks split into 21 with data and 2027 counted under K, while J comes 2048 times.
    // G comes 21 times in each read group, so blocks beyond the data are not read. The order
    // counts too: a step moved elsewhere fails here even if the memory comes out right.
    EXPECT_EQ(protocol_runs(m_world->cable(0)), expected);
    EXPECT_EQ(device.blocks_programmed(), 21u);
    // The run used 0x0D48, seen above as H=3400. The two silicon have different values, so a
    // record that was not restored would show here.
    EXPECT_EQ(tree().record.program_value, PROGRAM_VALUE_0) << "the element's own record is back";
    EXPECT_EQ(tree().pin_timing.word_at(PGMIO_PIN_TIMING::Z_OFFSET), 0x0030);
    EXPECT_EQ(s_progress.back(), 100u);
    expect_nothing_held();
}

TEST_F(KRN1_TEST, TheFirstBlockBitStaysClearedInTheDeviceOnly)
{
    SIM_KRN1_DEVICE& device = install_krn1();
    // 1025 blocks bring block 1024 just inside the file, and bit 0 of its first byte is the mark.
    // With the first-block bit also set in word 1, this is the case in which programming leaves
    // that bit out.
    std::vector<std::uint8_t> data = krn1_image(1025 * BLOCK_BYTES, 2, true);
    data[1024 * BLOCK_BYTES] |= 0x01;
    use_file(PGM_OP_PROGRAM, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    std::vector<std::uint8_t> expected = device_image(data);
    expected[3] &= static_cast<std::uint8_t>(~0x08);
    EXPECT_EQ(device.memory_bytes(), expected);
    EXPECT_EQ(tree().krn1.words(0).file_words[1] & 0x800, 0x800u) << "the file keeps its bit";

    // The device holds the cleared bit while the file words still have it set, so a plain
    // comparison would fail at word 1.
    m_chain[0]->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << "verify alone clears the bit before it compares";

    // Without the mark in block 1024 the bit is programmed as the file says.
    SIM_KRN1_DEVICE& other = install_krn1();
    data[1024 * BLOCK_BYTES] &= static_cast<std::uint8_t>(~0x01);
    use_file(PGM_OP_PROGRAM, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(other.memory_bytes(), device_image(data));
    expect_nothing_held();
}

TEST_F(KRN1_TEST, ReadStagesOnAProgrammedDevice)
{
    SIM_KRN1_DEVICE& device = install_krn1();
    std::vector<std::uint8_t> data = krn1_image(4 * BLOCK_BYTES, 3);
    // Word 383 lies inside the 4 blocks of data. With its top four bits cleared in the file it
    // differs from what the device returns there, and programming must succeed all the same.
    data[FORCED_WORD * 2 + 1] &= 0x0F;
    use_file(PGM_OP_PROGRAM, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());

    m_chain[0]->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(count(209026), 1u);
    EXPECT_EQ(protocol_runs(m_world->cable(0)).back(), (std::pair<std::string, unsigned long>{"G", 1}))
        << "the blank-check stops after the first block with data";
    expect_nothing_held();

    // Examine copies the device's words into the file's (the forced bits read as 1) and hands
    // over the whole krn1_image; a later verify compares with the examined data.
    m_chain[0]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    std::vector<std::uint8_t> examined = device_image(data);
    examined[FORCED_WORD * 2 + 1] |= 0xF0;
    EXPECT_EQ(pgmtest_as_vector(m_chain[0]->get_bitfield()->primary().bytes), examined);
    EXPECT_EQ(m_chain[0]->get_bitfield()->primary().n_bits, KRN1_BYTES * 8);
    EXPECT_EQ(tree().krn1.words(2).file_words.back() & 0xF000, 0xF000u);
    m_chain[0]->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());

    // Another file does not verify.
    use_file(PGM_OP_VERIFY, krn1_image(4 * BLOCK_BYTES, 4));
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(text_of(209027), "Verification failed for device number 1");
    // The model is still the one installed at the start, since use_file() changes the chain alone.
    // A count of 4, from the first run, shows that blank-check, examine and verify programmed
    // nothing.
    EXPECT_EQ(device.blocks_programmed(), 4u);
    expect_nothing_held();
}

TEST_F(KRN1_TEST, UnknownSiliconIsRefusedAndTheRecordRestored)
{
    struct CASE
    {
        const char* name;
        std::map<std::string, std::string> model;
        void (*damage)(PGMIO_PCF_KRN1_LAYOUT&);
        bool identified;
    };
    // The two revision 7 rows differ in flag 0x10000 of candidate 0 alone: with it the mismatch of
    // the last word is accepted, without it the same device is refused. The last three rows damage
    // the layout and not the device, so the refusal has to come from the checks on the table.
    const CASE cases[] = {
        {"unknown silicon ID", {{"silicon_id", "KRN1C9"}}, nullptr, false},
        {"last word tolerated", {{"revision", "7"}},
         [](PGMIO_PCF_KRN1_LAYOUT& t) { t.candidates[0].parameters.flags |= 0x10000; }, true},
        {"last word not tolerated", {{"revision", "7"}}, nullptr, false},
        {"expected words run out", {{"candidate", "1"}}, [](PGMIO_PCF_KRN1_LAYOUT& t) { t.expected_ids.resize(12); }, false},
        {"items longer than the id", {}, [](PGMIO_PCF_KRN1_LAYOUT& t) { t.signature[0].word_count = 9; t.signature[0].masks.resize(9); }, false},
        {"more than 256 signature words", {},
         [](PGMIO_PCF_KRN1_LAYOUT& t) {
             // Word count, masks and descriptor grow to 300 together, so they agree with each
             // other and the limit of 256 is what stops the run.
             t.signature[0].word_count = 300;
             t.signature[0].masks.resize(300);
             t.descriptors[0].word_count = 300;
         },
         false},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_krn1(c.model);
        use_file(PGM_OP_EXAMINE, krn1_image(BLOCK_BYTES, 5));
        if (c.damage)
        {
            // The device's layout is shared: the element gets a damaged copy of its own.
            auto layout = std::make_shared<PGMIO_PCF_KRN1_LAYOUT>(*tree().krn1.layout);
            c.damage(*layout);
            tree().krn1.layout = std::move(layout);
        }
        // A copy, not a reference, because a run may change the record while it identifies the
        // silicon. Value and flags must end as they were in both outcomes.
        const PGMIO_PCF_PARAMETERS before = tree().record;
        EXPECT_EQ(engage(PGM_MODE_JTAG_SOCKET), c.identified) << ::testing::PrintToString(ids());
        EXPECT_EQ(count(209025), c.identified ? 0u : 1u);
        if (c.identified)
        {
            EXPECT_EQ(text_of(209018), "Device 1 silicon ID is KRN1C4   (1)");
        }
        EXPECT_EQ(tree().record.program_value, before.program_value);
        EXPECT_EQ(tree().record.flags, before.flags);
        expect_nothing_held();
    }
}

TEST_F(KRN1_TEST, AKrn2InTheSocketIsRefusedBeforeAnyKrn1Stage)
{
    install_adapter_cable(HWL_FEATURE_JTAG, CONFIG_ADAPTER, SIM_SOCKET_CONTENT::DEVICE);
    m_world->cable(0).chain().add(sim_create_device({"krn2", "KRN2", 0x0E0031DD, 10, 0x059, {}}));
    use_file(PGM_OP_PROGRAM, krn1_image(BLOCK_BYTES, 6));
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    const std::vector<unsigned> posted = ids();
    // Gives the position of the first message with the id, or the size of the list if there is
    // none. An id on the left of EXPECT_LT must therefore have been posted, while a missing 209054
    // would pass these comparisons and is left to the text check below.
    const auto at = [&](unsigned id) { return std::find(posted.begin(), posted.end(), id) - posted.begin(); };
    EXPECT_LT(at(209017), at(209018));
    EXPECT_LT(at(209018), at(209054));
    EXPECT_EQ(text_of(209054), "Can't program KRN2 device with KRN1 Programmer Object File in current version of the "
                               "Pellwin software");
    EXPECT_TRUE(protocol_runs(m_world->cable(0)).empty()) << "no KRN1 stage ran";
    expect_nothing_held();
}

TEST_F(KRN1_TEST, ASocketRefusalIsSaidOnceForTheDescribedDevice)
{
    // The quiet KRN2 probe says nothing of a socket that holds no KRN2: the KRN1 check says it.
    struct CASE
    {
        const char* name;
        unsigned long adapter;
        SIM_SOCKET_CONTENT content;
        unsigned id;
        const char* text;
    };
    const CASE cases[] = {
        {"empty socket", CONFIG_ADAPTER, SIM_SOCKET_CONTENT::EMPTY, 209050, "Socket must contain device"},
        {"device turned round", CONFIG_ADAPTER, SIM_SOCKET_CONTENT::BACKWARDS, 209058, "Device has pin continuity failure"},
        {"adapter of another family", 0x21, SIM_SOCKET_CONTENT::DEVICE, 209046,
         "Current adapter cannot be used with device krn1c4"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_adapter_cable(HWL_FEATURE_JTAG, c.adapter, c.content);
        use_file(PGM_OP_PROGRAM, krn1_image(BLOCK_BYTES, 10));
        EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
        // The KRN2 probe and the KRN1 check meet the same socket, so a probe that also reported it
        // would give 2.
        EXPECT_EQ(count(c.id), 1u) << ::testing::PrintToString(ids());
        EXPECT_EQ(text_of(c.id), c.text);
        EXPECT_EQ(count(209031), 0u);
        for (const MSG_RECORD& record : m_posted)
            EXPECT_EQ(record.text.find("KRN2"), std::string::npos) << record.text;
        EXPECT_TRUE(protocol_runs(m_world->cable(0)).empty()) << "no KRN1 stage ran";
        expect_nothing_held();
    }
}

TEST_F(KRN1_TEST, NothingStaysHeldWhenTheStartOrALaterStepFails)
{
    // A refused start ("F").
    install_krn1();
    use_file(PGM_OP_PROGRAM, krn1_image(BLOCK_BYTES, 7));
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET));
    // nth counts the hwl_set_parameter lines and start_call keeps the count reached at F=0: if
    // that were the fifth such call, start_call would be 5. The increment stands before the
    // comparison, so writes of other parameters are counted as well.
    unsigned nth = 0, start_call = 0;
    for (const std::string& line : m_world->call_log())
        if (line.rfind("hwl_set_parameter(", 0) == 0 && ++nth && line == "hwl_set_parameter(F=0)")
            start_call = nth;
    ASSERT_NE(start_call, 0u);

    // Device and file are set up as for the logged run, so that the calls come in the same order
    // and the counted position hits F again.
    install_krn1();
    use_file(PGM_OP_PROGRAM, krn1_image(BLOCK_BYTES, 7));
    m_world->inject_error("hwl_set_parameter", start_call, HWL_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(tree().record.program_value, PROGRAM_VALUE_0);
    expect_nothing_held();

    // A run that fails after the KRN1 stages succeeded closes the object: record and lock back.
    SIM_KRN1_DEVICE& device = install_krn1({{"candidate", "1"}});
    use_file(PGM_OP_PROGRAM, krn1_image(BLOCK_BYTES, 8));
    PGME_KRN1_ALGORITHM krn1(m_programmer.get(), &m_chain, m_programmer->get_chain_id());
    ASSERT_TRUE(krn1.init(DEFAULT_STATE));
    // init() leaves the identified silicon's values in the record for the stages that follow, so
    // 0x0D48 stands here until close_devices() puts 0x0C80 back.
    EXPECT_EQ(tree().record.program_value, PROGRAM_VALUE_1);
    EXPECT_EQ(krn1.program(DEFAULT_STATE), 1u);
    krn1.close_devices(true);
    EXPECT_EQ(tree().record.program_value, PROGRAM_VALUE_0);
    EXPECT_EQ(device.blocks_programmed(), 1u);
    expect_nothing_held();
}

TEST_F(KRN1_TEST, AFailedProgrammingStepFailsTheStage)
{
    struct CASE
    {
        const char* name;
        const char* operation;
        unsigned nth;
        unsigned message;
    };
    // "H" of the program stage is the first write after identification; "J" of block 0 fails
    // in the model when its upload was refused.
    const CASE cases[] = {
        {"programming value refused", "hwl_set_parameter", 0, 209048},
        {"status unreadable", "hwl_get_parameter", 0, 0},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        SIM_KRN1_DEVICE& device = install_krn1();
        use_file(PGM_OP_PROGRAM, krn1_image(BLOCK_BYTES, 9));
        PGME_KRN1_ALGORITHM krn1(m_programmer.get(), &m_chain, m_programmer->get_chain_id());
        ASSERT_TRUE(krn1.init(DEFAULT_STATE));
        m_posted.clear();
        // Injected after init(), so call number 1 is the first one made by program() and
        // identification is not disturbed.
        m_world->inject_error(c.operation, 1, HWL_ERR_NOT_SUPPORTED);
        EXPECT_EQ(krn1.program(DEFAULT_STATE), 0u);
        if (c.message != 0)
        {
            EXPECT_EQ(text_of(c.message), "Program failure on device number 1");
        }
        // When the status read fails, the block has already been written, so a return of 0 from
        // program() does not mean that the device is untouched.
        EXPECT_EQ(device.blocks_programmed(), c.message != 0 ? 0u : 1u);
        // Checked while krn1 still exists and without close_devices(), so the failed program() has
        // to release by itself what it held.
        expect_nothing_held();
    }
}
