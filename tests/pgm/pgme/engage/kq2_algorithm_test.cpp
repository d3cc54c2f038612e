// Product-term CPLDs in a KQ2 socket adapter through engage: the device driven pin by pin through
// the cable's command exchanges, a simulated device behind the simulated adapter, and its rows
// after a run.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_kq2_algorithm.h"
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/models/sim_krn1.h"

#include <filesystem>

namespace
{
constexpr unsigned long KQ2_ADAPTER = 0x21;
constexpr int RCK = 30;

// The "u" writes of a pin-timing value role (low byte: 3 a, 2 b, 0 c, 1 d), in order.
std::vector<unsigned long> timing_values(const SIM_CABLE& cable, unsigned role)
{
    std::vector<unsigned long> values;
    for (const auto& [name, value] : cable.parameter_writes())
        if (name == "u" && (value & 0xFF) == role)
            values.push_back(value >> 8);
    return values;
}
} // namespace

class KQ2_TEST : public ENGAGE_TEST
{
protected:
    SIM_KQ2_SOCKET_DEVICE& install_kq2(const std::string& part = "kq2b64")
    {
        SIM_SOCKET_ADAPTER& adapter = install_adapter_cable(HWL_FEATURE_JTAG, KQ2_ADAPTER, SIM_SOCKET_CONTENT::DEVICE);
        std::string fault;
        std::unique_ptr<SIM_KQ2_SOCKET_DEVICE> device = SIM_KQ2_SOCKET_DEVICE::from_options({{"name", part}}, fault);
        EXPECT_TRUE(device) << fault;
        SIM_KQ2_SOCKET_DEVICE& model = *device;
        adapter.set_device(std::move(device));
        return model;
    }

    void use_file(unsigned mask, unsigned seed, const std::string& part = "kq2b64", std::size_t bytes = 1024)
    {
        PGMTEST_CDF cdf;
        cdf.mode = PGM_MODE_JTAG_SOCKET;
        cdf.add(part, mask, config_pof(part, pgmtest_pattern_bytes(bytes, seed)));
        chain(cdf);
    }

    // The entry of the element's programming-file information in use.
    PGMIO_PCF_FILE_INFO& candidate(std::size_t i = 0)
    {
        PGMIO_PCF_INFO& pcf = *m_chain[i]->get_pcf_info();
        return pcf.entries.at(pcf.get_current_index());
    }

    // Every row with data holds the file's words (8 block bits each).
    void expect_rows_hold_the_image(const SIM_KQ2_SOCKET_DEVICE& device, std::size_t element = 0)
    {
        const std::vector<PGMIO_PCF_ROW>& rows = candidate(element).isp.rows;
        ASSERT_EQ(rows.size(), device.rows().size());
        for (std::size_t r = 0; r < rows.size(); ++r)
        {
            if (rows[r].expected.empty())
                continue;
            for (std::size_t w = 0; w < rows[r].word_count; ++w)
                ASSERT_EQ(device.rows()[r][w], rows[r].expected[w] & 0xFF) << "row " << r << " word " << w;
        }
    }
};

TEST_F(KQ2_TEST, ProgramVerifyAndSecureInTheSocket)
{
    SIM_KQ2_SOCKET_DEVICE& device = install_kq2();
    use_file(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, 1);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    expect_clean_success();

    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is KQ2B64   (2)");
    EXPECT_EQ(device.erases(), 1u) << "programming erases first";
    EXPECT_EQ(device.refused_pulses(), 0u);
    expect_rows_hold_the_image(device);
    // Row 1 holds the security line: every fifth column word programmed to 0.
    for (unsigned w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; ++w)
        EXPECT_EQ(device.rows()[1][w], w % 5 == 0 ? 0 : 0xFF) << w;
    // The verify's read voltage (b) switches at row 89 from the first verify voltage to the second
    // (5500 mV, raised by the adapter's drop to 5541).
    const std::vector<unsigned long> b = timing_values(m_world->cable(0), 2);
    const auto first = std::find(b.begin(), b.end(), 4500ul);
    ASSERT_NE(first, b.end());
    EXPECT_NE(std::find(first, b.end(), 5541ul), b.end());
    // Supplies at identification: B 6200 raised to 6300, C 12500 to 12650, D 5000 kept.
    EXPECT_NE(std::find(b.begin(), b.end(), 6300ul), b.end());
    const std::vector<unsigned long> c = timing_values(m_world->cable(0), 0);
    EXPECT_NE(std::find(c.begin(), c.end(), 12650ul), c.end());
    EXPECT_EQ(m_world->cable(0).parameter_writes().back(), (std::pair<std::string, unsigned long>{"E", 255}))
        << "the adapter is ended";
    expect_nothing_held();
}

TEST_F(KQ2_TEST, ReadStagesFixTheSbiBitAndCompareWithTheFile)
{
    SIM_KQ2_SOCKET_DEVICE& device = install_kq2();
    use_file(PGM_OP_BLANK_CHECK, 2);
    EXPECT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << "row 146 reads its SBI bit as 0 when erased";
    EXPECT_EQ(candidate().isp.rows[146].captured[3] & 0x2, 0x2u);

    use_file(PGM_OP_PROGRAM, 3);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    expect_rows_hold_the_image(device);
    use_file(PGM_OP_BLANK_CHECK, 3);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(count(209026), 1u);
    use_file(PGM_OP_VERIFY, 3);
    EXPECT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    use_file(PGM_OP_VERIFY, 8);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(text_of(209027), "Verification failed for device number 1");
    expect_nothing_held();
}

TEST_F(KQ2_TEST, CommandListsAndRowAccess)
{
    SIM_KQ2_SOCKET_DEVICE& device = install_kq2();
    use_file(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, 4);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET));

    PGME_JTAG_CHAIN shifter(m_chain);
    PGME_KQ2_ALGORITHM kq2(m_programmer.get(), &shifter, m_programmer->get_chain_id());
    ASSERT_TRUE(kq2.init());
    ASSERT_TRUE(kq2.flush());
    // 121 commands go out as 120 and 1.
    const std::size_t before = device.transfer_sizes().size();
    for (int i = 0; i < 121; ++i)
        kq2.set_pin(60, i & 1);
    ASSERT_TRUE(kq2.flush());
    EXPECT_EQ(std::vector<std::size_t>(device.transfer_sizes().begin() + std::ptrdiff_t(before), device.transfer_sizes().end()),
              (std::vector<std::size_t>{120, 1}));
    // Row 130: 110 pulses, a start from row 128, then 2.
    const unsigned rck = device.pulses(RCK);
    kq2.load_row_address(130);
    ASSERT_TRUE(kq2.flush());
    EXPECT_EQ(device.pulses(RCK) - rck, 113u);
    EXPECT_EQ(device.row_address(), 130u);
    // A row read comes back in column order whatever order the samples arrive in.
    std::uint32_t data[80] = {};
    kq2.load_row_address(130);
    ASSERT_TRUE(kq2.read_row(data, 80));
    for (unsigned w = 0; w < 80; ++w)
        EXPECT_EQ(data[w], device.rows()[130][w]) << w;
    EXPECT_FALSE(kq2.read_row(data, 81)) << "a row of another length is not read";
    // Supplies the adapter did not take fail the timing and the secure stage: no pulse is given.
    const unsigned programmed = device.programmed_rows();
    m_world->inject_error("hwl_set_parameter", 1, HWL_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(kq2.set_timing(true, 10, 5000, 0, 12000, 0));
    m_world->inject_error("hwl_set_parameter", 1, HWL_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(kq2.secure());
    EXPECT_EQ(device.programmed_rows(), programmed);
    kq2.end_adapter();
    kq2.release_hardware();
    expect_nothing_held();
}

TEST_F(KQ2_TEST, NoErasePulseFollowsARefusedSupplySetting)
{
    // The erase's supplies write b = 2000 mV ("u" role 2), a value no other step writes: the
    // adapter refuses it in a second run.
    const std::string erase_supply = "hwl_set_parameter(u=" + std::to_string(2000 << 8 | 2) + ")";
    SIM_KQ2_SOCKET_DEVICE& reference = install_kq2();
    use_file(PGM_OP_PROGRAM, 14);
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids());
    ASSERT_EQ(reference.erases(), 1u);
    unsigned nth = 0, refused_call = 0;
    for (const std::string& line : m_world->call_log())
        if (line.rfind("hwl_set_parameter(", 0) == 0 && ++nth && line == erase_supply && refused_call == 0)
            refused_call = nth;
    ASSERT_NE(refused_call, 0u);

    SIM_KQ2_SOCKET_DEVICE& device = install_kq2();
    use_file(PGM_OP_PROGRAM, 14);
    m_world->inject_error("hwl_set_parameter", refused_call, HWL_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(device.erases(), 0u) << "the supplies that were set must not see an erase pulse";
    EXPECT_EQ(device.programmed_rows(), 0u);
    EXPECT_EQ(count(209011), 0u);
    expect_nothing_held();
}

TEST_F(KQ2_TEST, IdentificationAndStartFailures)
{
    // Another device in the socket answers with another silicon ID.
    install_kq2("kq2a32");
    use_file(PGM_OP_PROGRAM, 5);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(count(209025), 1u);
    expect_nothing_held();

    // A device that is not on the socket's pins (a KRN1, driven through cable parameters) answers
    // none of the adapter's commands: the silicon ID reads as nothing, and no client error is said.
    SIM_SOCKET_ADAPTER& adapter = install_adapter_cable(HWL_FEATURE_JTAG, KQ2_ADAPTER, SIM_SOCKET_CONTENT::DEVICE);
    std::string fault;
    std::unique_ptr<SIM_KRN1_DEVICE> krn1 = SIM_KRN1_DEVICE::from_options({{"name", "krn1c4"}}, fault);
    ASSERT_TRUE(krn1) << fault;
    const SIM_KRN1_DEVICE& in_socket = *krn1;
    adapter.set_device(std::move(krn1));
    use_file(PGM_OP_PROGRAM, 5);
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(count(209025), 1u);
    EXPECT_EQ(count(209053), 0u) << m_recorder.errors();
    EXPECT_EQ(in_socket.blocks_programmed(), 0u);
    expect_nothing_held();
}

TEST_F(KQ2_TEST, APartsAreProgrammedVerifiedAndSecuredInTheSocket)
{
    struct CASE
    {
        const char* part;
        const char* silicon_id;
        std::size_t data_bytes;   // the rows that take data (9 and 21), 80 words of 8 bits each
    };
    const CASE cases[] = {
        {"kq2a32", "Device 1 silicon ID is KQ2A32   (1)", 720},
        {"kq2a64", "Device 1 silicon ID is KQ2A64   (3)", 1680},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.part);
        // An A part's socket description is the second entry of its programming-file information.
        SIM_KQ2_SOCKET_DEVICE& device = install_kq2(c.part);
        use_file(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, 6, c.part, c.data_bytes);
        ASSERT_TRUE(engage(PGM_MODE_JTAG_SOCKET)) << ::testing::PrintToString(ids()) << m_recorder.errors();
        EXPECT_EQ(text_of(209018), c.silicon_id);
        EXPECT_EQ(m_chain[0]->get_pcf_info()->get_current_index(), 1u);
        EXPECT_EQ(device.erases(), 1u);
        expect_rows_hold_the_image(device);
        for (unsigned w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; ++w)
            EXPECT_EQ(device.rows()[1][w], w % 5 == 0 ? 0 : 0xFF) << "the security line, word " << w;
        expect_nothing_held();
    }
}

TEST_F(KQ2_TEST, AFailedSdmStartStillCountsTheDeviceInTheSocket)
{
    // A key file no algorithm reads fails the SDM start; the KQ2 device is still one the run
    // serves, so the run fails as such (not as a run of devices nobody serves), and nothing runs.
    SIM_KQ2_SOCKET_DEVICE& device = install_kq2();
    use_file(PGM_OP_PROGRAM, 7);
    m_chain[0]->setup().fuse_paths = {FIO_PATH(m_dir.file("notes.bin"))};
    m_chain[0]->setup().fuse_operation_mask = PGM_OP_PROGRAM;
    EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(count(21837), 1u) << ::testing::PrintToString(ids());
    EXPECT_EQ(count(209012), 1u);
    EXPECT_EQ(count(24306), 0u);
    EXPECT_EQ(device.erases(), 0u);
    EXPECT_EQ(device.programmed_rows(), 0u);
    expect_nothing_held();
}

TEST_F(KQ2_TEST, JtagModeRefusesTwoExaminesAndLeavesNoTemporaryFile)
{
    install_devices({{"generic", "kq2b64", 0x01710B65, 10, 0x059, {}}, {"generic", "kq2a32", 0x01710A33, 10, 0x059, {}}});
    const std::string temp = m_dir.file("tmp");
    std::filesystem::create_directory(temp);
    gen_set_temp_path(temp);
    PGMTEST_CDF cdf;
    cdf.add("kq2b64", PGM_OP_EXAMINE, "").add("kq2a32", PGM_OP_EXAMINE, "");
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209057), 1u);

    // An examine beside another element's programming would share one action: refused, not skipped.
    PGMTEST_CDF mixed;
    mixed.add("kq2b64", PGM_OP_EXAMINE, "").add("kq2a32", PGM_OP_PROGRAM, config_pof("kq2a32", pgmtest_pattern_bytes(512, 9)));
    chain(mixed);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209012), 2u) << "the refusal, then the run's summary";

    // A pass that cannot be written leaves nothing behind.
    PGMTEST_CDF program;
    program.add("kq2b64", PGM_OP_PROGRAM, config_pof("kq2b64", pgmtest_pattern_bytes(1024, 7))).add("kq2a32", PGM_OP_BLANK_CHECK, "");
    chain(program);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    gen_set_temp_path("");
}

// Plain JTAG: the chain's KQ2 devices worked by generated byte code, played by the byte-code player.
class KQ2_JTAG_TEST : public KQ2_TEST
{
protected:
    void SetUp() override
    {
        KQ2_TEST::SetUp();
        // kq2b64, an SRAM FPGA between, kq2a32.
        install_devices({{"kq2_cpld", "kq2b64", 0x01710B65, 10, 0x059, {}},
                         {"sram_fpga", "ar5c10", 0x020B10DD, 10, 0x006, {}},
                         {"kq2_cpld", "kq2a32", 0x01710A33, 10, 0x059, {}}});
        m_temp = m_dir.file("tmp");
        std::filesystem::create_directory(m_temp);
        gen_set_temp_path(m_temp);
    }
    void TearDown() override
    {
        gen_set_temp_path("");
        KQ2_TEST::TearDown();
    }
    const SIM_KQ2_SOCKET_DEVICE& array(std::size_t i)
    {
        return *dynamic_cast<SIM_KQ2_CPLD&>(m_world->cable(0).chain().device(i)).array();
    }
    std::string m_temp;
};

TEST_F(KQ2_JTAG_TEST, ProgramsVerifiesAndBlankChecksThroughByteCode)
{
    // The first device programmed and verified, the second blank-checked in a pass of its own; the
    // FPGA between stands by.
    PGMTEST_CDF cdf;
    cdf.add("kq2b64", PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("kq2b64", pgmtest_pattern_bytes(1024, 11)))
        .add("ar5c10", 0, "")
        .add("kq2a32", PGM_OP_BLANK_CHECK, config_pof("kq2a32", pgmtest_pattern_bytes(512, 12)));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    expect_clean_success();
    expect_rows_hold_the_image(array(0));
    EXPECT_EQ(array(0).erases(), 1u);
    EXPECT_EQ(array(2).programmed_rows(), 0u) << "the blank-checked device is only read";
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));

    // Programmed now, the second device fails its blank-check; a verify against another image fails.
    PGMTEST_CDF program;
    program.add("kq2b64", PGM_OP_VERIFY, config_pof("kq2b64", pgmtest_pattern_bytes(1024, 11)))
        .add("ar5c10", 0, "")
        .add("kq2a32", PGM_OP_PROGRAM, config_pof("kq2a32", pgmtest_pattern_bytes(512, 12)));
    chain(program);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    expect_clean_success();
    expect_rows_hold_the_image(array(2), 2);
    for (const auto& [mask, seed, id] : {std::tuple{PGM_OP_BLANK_CHECK, 12u, 209002u}, {PGM_OP_VERIFY, 13u, 209000u}})
    {
        m_recorder.clear();
        PGMTEST_CDF check;
        check.add("kq2b64", 0, "").add("ar5c10", 0, "").add("kq2a32", mask, config_pof("kq2a32", pgmtest_pattern_bytes(512, seed)));
        chain(check);
        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << mask;
        EXPECT_EQ(count(id), 1u) << ::testing::PrintToString(ids());
        EXPECT_EQ(count(209011), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));
    expect_nothing_held();
}

TEST_F(KQ2_JTAG_TEST, ARunThatFailsAfterTheByteCodePassPostsNoSuccess)
{
    // The byte code programs the CPLD; the FPGA's design, configured later in the run, is refused.
    PGMTEST_CDF cdf;
    cdf.add("kq2b64", PGM_OP_PROGRAM, config_pof("kq2b64", pgmtest_pattern_bytes(1024, 15)))
        .add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 16, true))
        .add("kq2a32", 0, "");
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    expect_rows_hold_the_image(array(0));
    EXPECT_EQ(count(209011), 0u) << ::testing::PrintToString(ids());
    EXPECT_EQ(count(209012), 1u);
}

TEST_F(KQ2_JTAG_TEST, ExamineHandsTheRowsTheDeviceHoldsToTheElement)
{
    const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(1024, 17);
    PGMTEST_CDF program;
    program.add("kq2b64", PGM_OP_PROGRAM, config_pof("kq2b64", data)).add("ar5c10", 0, "").add("kq2a32", 0, "");
    chain(program);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());

    // A description that names no file: the element's image is what the device gives back.
    PGMTEST_CDF examine;
    examine.add("kq2b64", PGM_OP_EXAMINE, "").add("ar5c10", 0, "").add("kq2a32", 0, "");
    chain(examine);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    expect_clean_success();
    const PGMIO_BITFIELD* examined = m_chain[0]->get_bitfield();
    ASSERT_NE(examined, nullptr);
    const MEM_BYTES& bytes = examined->primary().bytes;
    ASSERT_GE(bytes.size(), data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(data.size())), data);
    // Bits past the file's data were left erased.
    for (std::uint64_t bit = data.size() * 8; bit < examined->primary().n_bits; ++bit)
        ASSERT_TRUE((bytes[bit / 8] >> (bit % 8)) & 1u) << bit;
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));
}

TEST_F(KQ2_JTAG_TEST, ExaminesOneDeviceAndRefusesTwo)
{
    PGMTEST_CDF examine;
    examine.add("kq2b64", 0, "").add("ar5c10", 0, "").add("kq2a32", PGM_OP_EXAMINE, config_pof("kq2a32", pgmtest_pattern_bytes(512, 4)));
    chain(examine);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(array(2).programmed_rows() + array(2).erases(), 0u) << "an examine only reads";

    PGMTEST_CDF two;
    two.add("kq2b64", PGM_OP_EXAMINE, config_pof("kq2b64", pgmtest_pattern_bytes(1024, 4)))
        .add("ar5c10", 0, "")
        .add("kq2a32", PGM_OP_EXAMINE, config_pof("kq2a32", pgmtest_pattern_bytes(512, 4)));
    chain(two);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209057), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));
}

// One pass programs both CPLDs and secures only the one whose element asks for it: its security
// line is programmed after its rows, the other's is left as it was, and the record says so.
TEST_F(KQ2_JTAG_TEST, APassSecuresOnlyTheDevicesThatAskForIt)
{
    PGMTEST_CDF cdf;
    cdf.add("kq2b64", PGM_OP_PROGRAM | PGM_OP_SECURE, config_pof("kq2b64", pgmtest_pattern_bytes(1024, 31)))
        .add("ar5c10", 0, "")
        .add("kq2a32", PGM_OP_PROGRAM, config_pof("kq2a32", pgmtest_pattern_bytes(512, 32)));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    expect_clean_success();
    for (const std::size_t i : {0u, 2u})
        expect_rows_hold_the_image(array(i), i);
    // Row 1 holds the security line: every fifth column word, its 8 block bits programmed to 0.
    for (unsigned w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; ++w)
    {
        EXPECT_EQ(array(0).rows()[1][w], w % 5 == 0 ? 0 : 0xFF) << w;
        EXPECT_EQ(array(2).rows()[1][w], 0xFF) << w;
    }
    EXPECT_EQ(m_programmer->work_done(m_chain[0])->operations, PGM_OP_PROGRAM | PGM_OP_SECURE);
    EXPECT_EQ(m_programmer->work_done(m_chain[2])->operations, PGM_OP_PROGRAM);
    EXPECT_TRUE(std::filesystem::is_empty(m_temp));
}
