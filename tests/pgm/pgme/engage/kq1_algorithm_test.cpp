// Product-term CPLDs programmed in system by engage, one element at a time: the row image of each
// device-code group, the model's rows after program, the program-done column end writes, timing
// codes, candidates and their checks.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_kq1_algorithm.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_kq1_cpld.h"
#include "support/pin_states.h"

namespace
{

// Shape of one part, from which the tests work out how many bits a file needs and where each row's
// bits start. With D = rows - 3 data rows, a file holds D x (80 x blocks + extra_bits) bits: 9 x
// 325 = 2925 for kq1a32 and 7 x 644 = 4508 for kq1b64.
struct KQ1_PART
{
    const char* name;
    unsigned blocks;
    unsigned extra_bits;
    // Counts all rows of the device. Rows 0 and 1 and the last one take no file data, so this must
    // stay above 3: the subtraction in pof is unsigned and would wrap.
    unsigned rows;
};
// Shapes as the device database gives them.
constexpr KQ1_PART KQ1A32{"kq1a32", 4, 5, 12};
constexpr KQ1_PART KQ1B64{"kq1b64", 8, 4, 10};

// Reads bit p with the lowest bit of each byte first, so p = 10 is bit 2 of byte 1. There is no
// range check; p must stay below 8 times the byte count.
bool bit_of(std::span<const std::uint8_t> bytes, std::size_t p)
{
    return (bytes[p / 8] >> (p % 8)) & 1u;
}

class KQ1_TEST : public ENGAGE_TEST
{
protected:
    // A POF whose data rows (2 .. rows - 2) each hold 80 x B column bits, then G extra bits.
    std::string pof(const KQ1_PART& part, unsigned seed, std::vector<std::uint8_t>* data = nullptr)
    {
        const std::size_t bits = std::size_t{part.rows - 3} * (80 * part.blocks + part.extra_bits);
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = part.name;
        // The byte count is rounded up, as neither shape fills its last byte: 4508 bits take 564
        // bytes. The exact bit count travels beside it in config_bits.
        file.config = pgmtest_pattern_bytes((bits + 7) / 8, seed);
        file.config_bits = bits;
        if (data)
            *data = file.config;
        // Part name and seed together form the file name, so files of one test stay apart as long
        // as one of the two differs. The same pair writes the same path again.
        const std::string path = m_dir.file(std::string(part.name) + std::to_string(seed) + ".pof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    // The cast is to a reference, so a device of another model throws instead of giving a null
    // pointer. The reference belongs to the installed chain; fetch it again after another install.
    SIM_KQ1_CPLD& cpld(std::size_t i) { return dynamic_cast<SIM_KQ1_CPLD&>(m_world->cable(0).chain().device(i)); }

    // Every data row of the model holds the file's bits where the device keeps them.
    void expect_rows(std::size_t i, const KQ1_PART& part, const std::vector<std::uint8_t>& data)
    {
        // Runs on across rows and is never reset, because the file is one unbroken bit stream.
        std::size_t p = 0;
        for (unsigned r = 2; r + 1 < part.rows; ++r)
        {
            // The file goes word by word with the blocks innermost, so word j, block b of row r is
            // file bit (r - 2) x (80 x blocks + extra_bits) + j x blocks + b. The loops must keep
            // this nesting or p no longer matches.
            for (unsigned j = 0; j < 80; ++j)
                for (unsigned b = 0; b < part.blocks; ++b, ++p)
                    ASSERT_EQ(cpld(i).row(r).get(cpld(i).image_bit(j, b)), bit_of(data, p)) << part.name << " row " << r;
            // Steps over the extra bits without comparing them; the examine in
            // ProgramVerifyAndEndLeaveTheFileInTheRows does cover them, since it compares the
            // whole stream.
            p += part.extra_bits;
        }
    }

    // The program-done column (row 0, words 5 .. 8 by default) is programmed.
    bool done_column(std::size_t i, unsigned first_word = 5)
    {
        // A programmed cell reads 0, so a single set bit among the four words means the column is
        // not written. Block 0 alone is looked at.
        for (unsigned j = first_word; j < first_word + 4; ++j)
            if (cpld(i).row(0).get(cpld(i).image_bit(j, 0)))
                return false;
        return true;
    }
};
} // namespace

// Works without cable or device: each case sets one bit in one word and expects exactly one bit in
// the image. For kq1a32 the image is block 3, block 2, five extra bits, block 0, block 1, each
// part stored backwards. Block 0 therefore starts at 165, and its word 0 lands at 165 + 79 = 244.
TEST(KQ1_ROW_IMAGE, EachDeviceCodeGroupPlacesItsBitsAsTheTableSays)
{
    struct CASE
    {
        const char* part;
        // 0 to 79 is a column word whose bit number is the block; 80 is the word that carries the
        // extra bits.
        unsigned word;
        unsigned bit;
        std::size_t image_bit;
    };
    // Hand-built from the block orders: upper halves first, the extra bits, then the lower halves.
    const CASE cases[] = {
        {"kq1a32", 0, 3, 79},     {"kq1a32", 79, 2, 80},    {"kq1a32", 80, 0, 164},   {"kq1a32", 80, 4, 160},
        {"kq1a32", 0, 0, 244},    {"kq1a32", 10, 1, 314},   {"kq1b128", 0, 8, 399},   {"kq1b128", 0, 12, 79},
        {"kq1b128", 5, 15, 314},  {"kq1b128", 80, 0, 642},  {"kq1b128", 80, 2, 640},  {"kq1b128", 0, 0, 1042},
        {"kq1b128", 0, 5, 802},   {"kq1c256", 0, 16, 1279}, {"kq1c256", 0, 17, 639},  {"kq1c256", 0, 18, 559},
        {"kq1c256", 0, 19, 1199}, {"kq1c256", 80, 0, 1286}, {"kq1c256", 0, 1, 2006},  {"kq1c256", 0, 2, 2086},
    };
    for (const CASE& c : cases)
    {
        PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device(c.part));
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        PGME_JTAG_CHAIN jtag_chain(chain);
        // The programmer and the chain identifier may be null here because only the image builder
        // and its decoder are called.
        PGME_KQ1_ALGORITHM kq1(nullptr, &jtag_chain, nullptr);
        std::uint32_t words[256] = {};
        words[c.word] = 1u << c.bit;
        kq1.build_row_image(words, element);
        // Must stop the test rather than just record a failure, as the next line reads the image
        // at this position.
        ASSERT_LT(c.image_bit, element.pdata.get_size()) << c.part;
        EXPECT_TRUE(element.pdata.get_bit(c.image_bit)) << c.part << " word " << c.word << " bit " << c.bit;
        // Counting the ones catches a bit that was also placed somewhere else, which the check of
        // the expected position alone would let through.
        std::size_t ones = 0;
        for (std::size_t p = 0; p < element.pdata.get_size(); ++p)
            ones += element.pdata.get_bit(p);
        EXPECT_EQ(ones, 1u) << c.part;

        // The decoder is the exact inverse.
        element.capture = element.pdata;
        std::uint32_t decoded[256] = {};
        kq1.decode_row_image(decoded, element);
        EXPECT_EQ(decoded[c.word], words[c.word]) << c.part;
    }
}

TEST_F(KQ1_TEST, ProgramVerifyAndEndLeaveTheFileInTheRows)
{
    install({"kq1b64", "kq1a32"}, "kq1_cpld");
    std::vector<std::uint8_t> data_b, data_a;
    const std::string file_b = pof(KQ1B64, 1, &data_b);
    const std::string file_a = pof(KQ1A32, 2, &data_a);
    PGMTEST_CDF cdf;
    // The two elements ask for different stages, so one run covers verify on the first device and
    // an explicit erase on the second.
    cdf.add("kq1b64", PGM_OP_PROGRAM | PGM_OP_VERIFY, file_b).add("kq1a32", PGM_OP_ERASE | PGM_OP_PROGRAM, file_a);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(DISPLAY_SIID), "Device 1 silicon ID is KQ1B64   (2)");
    expect_rows(0, KQ1B64, data_b);
    expect_rows(1, KQ1A32, data_a);
    EXPECT_TRUE(done_column(0));
    EXPECT_TRUE(done_column(1));
    EXPECT_FALSE(cpld(0).in_isp());
    EXPECT_EQ(cpld(1).erases(), 1u);
    expect_nothing_held();

    // A later verify checks the rows and the program-done column; examine reads the file back.
    PGMTEST_CDF verify;
    verify.add("kq1b64", PGM_OP_VERIFY, file_b).add("kq1a32", PGM_OP_EXAMINE);
    std::vector<PGM_CHAIN_ELEMENT*>& examined = chain(verify);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    ASSERT_NE(examined[1]->get_bitfield(), nullptr);
    const PGMIO_DATA_BLOCK& read_back = examined[1]->get_bitfield()->primary();
    // The length is asserted first because it bounds the loop below, which indexes both the bytes
    // read back and the original data.
    ASSERT_EQ(read_back.n_bits, std::size_t{KQ1A32.rows - 3} * (80 * KQ1A32.blocks + KQ1A32.extra_bits));
    for (std::size_t p = 0; p < read_back.n_bits; ++p)
        ASSERT_EQ(bit_of(read_back.bytes, p), bit_of(data_a, p)) << p;

    // A row that does not hold the file fails verify.
    cpld(0).row(4).set(cpld(0).image_bit(7, 1), !cpld(0).row(4).get(cpld(0).image_bit(7, 1)));
    // The description and its file are the same as before, so the flipped cell is the only
    // difference. Row 4, word 7, block 1 is file bit 2 x 644 + 7 x 8 + 1 = 1345, inside the data
    // that verify compares.
    chain(verify);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(VERIFY_ERROR), "Verification failed for device number 1");
    expect_nothing_held();
}

TEST_F(KQ1_TEST, EndMarksOnlyTheDevicesProgrammedInTheRun)
{
    install({"kq1b64", "kq1a32"}, "kq1_cpld");
    PGMTEST_CDF cdf;
    cdf.add("kq1b64", PGM_OP_PROGRAM, pof(KQ1B64, 3)).add("kq1a32", PGM_OP_BLANK_CHECK);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(done_column(0));
    // Row 0 being fully erased shows that end skipped this device, although it took part in the
    // same run.
    EXPECT_TRUE(cpld(1).row(0).all(true));
}

TEST_F(KQ1_TEST, EndWritesTheMatchedCandidatesColumnWithAndWithoutHighSpeedCables)
{
    for (const unsigned long features : {0ul, static_cast<unsigned long>(HWL_FEATURE_HIGH_SPEED)})
    {
        install({"kq1b64"}, "kq1_cpld", "USB-Zapline [USB-0]", {}, features);
        PGMTEST_CDF cdf;
        cdf.add("kq1b64", PGM_OP_PROGRAM, pof(KQ1B64, 4));
        // The candidates can be changed only between chain, which builds the element, and engage,
        // which reads them.
        PGMIO_PCF_INFO* pcf = chain(cdf)[0]->get_pcf_info();
        // A second candidate with the same silicon ID whose column keeps words 5 .. 8 erased (the
        // rest of row 0 is programmed): the last that matches is chosen, and end must still use it
        // after the devices were closed.
        PGMIO_PCF_FILE_INFO other = pcf->entries.front();
        // A set bit leaves its cell erased, so these four words program nothing in the column.
        other.isp.done_columns.front().words.assign(4, 0xFF);
        pcf->entries.push_back(other);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << features;
        EXPECT_FALSE(done_column(0, 5)) << features;
        // Words 0 to 3 prove that row 0 did receive a pulse; without this, an end that wrote
        // nothing would also pass the check above.
        EXPECT_TRUE(done_column(0, 0)) << features;
        expect_nothing_held();
    }
}

TEST_F(KQ1_TEST, TimingCodesOfTheSignatureRowSetThePulse)
{
    install({"kq1b64"}, "kq1_cpld", "USB-Zapline [USB-0]", {{"tprogram", "31"}, {"terase", "2"}});
    // Has to be switched on before engage, since the waits are counted from the log afterwards.
    m_world->set_call_log(true);
    PGMTEST_CDF cdf;
    cdf.add("kq1b64", PGM_OP_ERASE | PGM_OP_PROGRAM, pof(KQ1B64, 5));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // Matches whole log lines, with the delay in microseconds as text, so 30 ms is looked for as
    // 30000.
    const auto waits = [this](const std::string& us) {
        return std::count(m_world->call_log().begin(), m_world->call_log().end(), "hwl_delay(" + us + ")");
    };
    // Tprogram code 31 is 200 ms for each of the 7 data rows and the column; Terase code 2 is 30 ms.
    EXPECT_EQ(waits("200000"), 8);
    EXPECT_EQ(waits("30000"), 1);
}

TEST_F(KQ1_TEST, SecureOnlyWithAFileIsVerifiedFirst)
{
    install({"kq1b64"}, "kq1_cpld");
    const std::string file = pof(KQ1B64, 6);
    PGMTEST_CDF program;
    program.add("kq1b64", PGM_OP_PROGRAM, file);
    chain(program);
    // This first run puts the file into the rows; the verify that the secure run adds would
    // otherwise have nothing to match.
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    PGMTEST_CDF secure;
    secure.add("kq1b64", PGM_OP_SECURE, file);
    std::vector<PGM_CHAIN_ELEMENT*>& elements = chain(secure);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // The element's own mask is changed by the run: verify was not asked for, but is there
    // afterwards.
    EXPECT_EQ(elements[0]->get_operation_mask(), PGM_OP_SECURE | PGM_OP_VERIFY);
    EXPECT_EQ(count(209022), 1u);
    // The security word lines (row 1, words 10 and 11) are programmed.
    EXPECT_FALSE(cpld(0).row(1).get(cpld(0).image_bit(10, 0)));
    EXPECT_FALSE(cpld(0).row(1).get(cpld(0).image_bit(11, 0)));
}

TEST_F(KQ1_TEST, UnusableCandidatesNeverMatch)
{
    struct CASE
    {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*spoil)(PGMIO_PCF_INFO&);
    };
    const CASE cases[] = {
        {"empty tree", [](PGMIO_PCF_INFO& pcf) { pcf.entries.clear(); }},
        {"33 blocks", [](PGMIO_PCF_INFO& pcf) {
             // The entry holds its layout through a shared pointer, so a copy is altered and
             // swapped in, leaving other holders of the original untouched.
             auto layout = std::make_shared<PGMIO_PCF_KQ_LAYOUT>(*pcf.entries[0].kq);
             // A row word has 32 bits, one for each block, so 33 is the first count that does not
             // fit.
             layout->block_count = 33;
             pcf.entries[0].kq = layout;
         }},
        {"rows beyond the address register", [](PGMIO_PCF_INFO& pcf) {
             auto layout = std::make_shared<PGMIO_PCF_KQ_LAYOUT>(*pcf.entries[0].kq);
             layout->address_length = 4;
             pcf.entries[0].kq = layout;
         }},
        {"no read steps", [](PGMIO_PCF_INFO& pcf) { pcf.entries[0].isp.read_steps.clear(); }},
        {"steps that do not hold the ID", [](PGMIO_PCF_INFO& pcf) { pcf.entries[0].isp.read_steps.pop_back(); }},
    };
    for (const CASE& c : cases)
    {
        install({"kq1b64"}, "kq1_cpld");
        PGMTEST_CDF cdf;
        cdf.add("kq1b64", PGM_OP_PROGRAM, pof(KQ1B64, 7));
        c.spoil(*chain(cdf)[0]->get_pcf_info());
        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << c.what;
        EXPECT_EQ(count(SIID_ERROR), 1u) << c.what;
        // Row 2 is the first data row; still erased, it shows that the run stopped before
        // programming.
        EXPECT_TRUE(cpld(0).row(2).all(true)) << c.what;
        expect_nothing_held();
    }
}

TEST_F(KQ1_TEST, WordLinesThatDoNotFitTheRowTableFailTheirStage)
{
    install({"kq1b64"}, "kq1_cpld");
    const std::string file = pof(KQ1B64, 8);
    PGMTEST_CDF cdf;
    cdf.add("kq1b64", PGM_OP_PROGRAM | PGM_OP_SECURE, file);
    PGMIO_PCF_FILE_INFO& entry = chain(cdf)[0]->get_pcf_info()->entries.front();
    // The row words number 80 plus the one for the extra bits, so a line starting at 255 lies far
    // outside them. The change is made after chain and before engage, so that only the secure
    // stage meets it.
    entry.isp.security_lines.front().first_word = 255;
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Secure failure on device number 1");
    EXPECT_TRUE(cpld(0).row(1).all(true));
    expect_nothing_held();
}

TEST_F(KQ1_TEST, ADeviceAskingForPinStatesHoldsItsPinsBeforeIspEntry)
{
    struct CASE
    {
        const char* what;
        unsigned pin_mask;         // 0x40: the device asks for pin states
        const char* ips_lines;     // null: no file
        bool ok;
    };
    const CASE cases[] = {
        {"file", 0x40, "IO5 low\nIO6 high\nIO31 tri\n", true},
        {"no file", 0x40, nullptr, true},
        {"not asked", 0, "IO5 low\n", true},
        {"unknown pin", 0x40, "IO32 low\n", false},
    };
    for (const CASE& c : cases)
    {
        install({"kq1b64", "kq1a32"}, "kq1_cpld");
        std::vector<std::uint8_t> data_b;
        PGMTEST_CDF cdf;
        // The second device asks for pin states in every case, which lets the last check show that
        // the request alone does not cause a preset.
        cdf.add("kq1b64", PGM_OP_PROGRAM | c.pin_mask, pof(KQ1B64, 30, &data_b)).add("kq1a32", PGM_OP_PROGRAM | 0x40, pof(KQ1A32, 31));
        chain(cdf);
        pgmtest_use_ips_file(*m_chain[0], m_dir.file("pins.ips"), c.ips_lines);
        // Drops messages posted while the case was set up, so the text looked up below comes from
        // this run.
        m_posted.clear();
        EXPECT_EQ(engage(PGM_MODE_JTAG), c.ok) << c.what;
        const SIM_BOUNDARY_SCAN& scan = cpld(0).boundary_scan();
        // The bad pin name has to be found before the device is touched: no scan, no ISP entry and
        // no programmed row.
        if (!c.ok)
        {
            EXPECT_NE(text_of(213012).find("no pin \"IO32\""), std::string::npos) << text_of(213012);
            EXPECT_TRUE(scan.update_log().empty());
            EXPECT_FALSE(cpld(0).in_isp());
            EXPECT_TRUE(cpld(0).row(2).all(true));
            continue;
        }
        // Checked before the pin cases part ways, since the rows must hold the file whether or not
        // the pins were preset.
        expect_rows(0, KQ1B64, data_b);
        if (c.pin_mask == 0)
        {
            EXPECT_TRUE(scan.update_log().empty()) << c.what;
            continue;
        }
        // Two scans: the sample, then the preset.
        ASSERT_EQ(scan.update_log().size(), 2u) << c.what;
        // With no file the map is empty, and the expected vector is the one for 32 pins without
        // any named state.
        const std::map<unsigned, char> states =
            c.ips_lines ? std::map<unsigned, char>{{5, 'L'}, {6, 'H'}, {31, 'Z'}} : std::map<unsigned, char>{};
        EXPECT_EQ(scan.preloaded(), pgmtest_clamp_vector(32, states)) << c.what;
        // The device without a boundary-scan description gets no preset.
        EXPECT_TRUE(cpld(1).boundary_scan().update_log().empty()) << c.what;
    }
}
