// Security data of SDM devices through engage: key files and fuse files into the simulated device's
// fuses and back into the chain element, PUF data and wrapped keys to and from files, compact and
// HPS debug certificates, attestation files and the device information file, and the inputs that
// are refused.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_unified_algorithm.h"

#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "platform/proglib/proglib_common.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/report_signature_builder.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{
constexpr unsigned CORRUPTED = 21837;
constexpr unsigned INVALID_INPUT = 22502;
constexpr unsigned FUSE_FILE_REFUSED = 213014;
constexpr unsigned FILE_WRITE = 213008;
constexpr unsigned NO_DATA_RETURNED = 291014;

std::vector<uint8_t> read_file(const std::string& path)
{
    MEM_BYTES bytes;
    return fio_read_file(path, &bytes) ? pgmtest_as_vector(bytes) : std::vector<uint8_t>();
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned file_mode(const std::string& path)
{
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

std::vector<uint8_t> with_header(uint32_t tag, const std::vector<uint8_t>& data, std::optional<uint32_t> layout)
{
    REPORT_BYTES bytes(layout ? 12 : 8, 0);
    report_put_u32(bytes, 0, tag);
    report_put_u32(bytes, 4, static_cast<uint32_t>(data.size()));
    if (layout)
        report_put_u32(bytes, 8, *layout);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}
std::vector<uint8_t> puf_file(const std::vector<uint8_t>& data) { return with_header(0x44465550, data, 1u); }
std::vector<uint8_t> wkey_file(const std::vector<uint8_t>& data) { return with_header(0x59454B57, data, {}); }

// A compact certificate signed with the sample keychain, or unsigned.
std::vector<uint8_t> ccert(uint32_t type, uint32_t subtype, bool signed_cert = true)
{
    const REPORT_KEYCHAIN keychain = report_sample_keychain();
    std::vector<REPORT_BYTES> blocks;
    if (signed_cert)
        blocks.push_back(report_signature_block_bytes(keychain, 7));
    return report_ccert_bytes(type, subtype, {0x10, 0x20, 0x30, 0x40}, blocks);
}

class SDM_SECURITY_TEST : public ENGAGE_TEST
{
protected:
    // One SDM device of the part, its element asking for nothing but the files given below.
    PGM_CHAIN_ELEMENT& sdm_element(const std::string& part = "ts1s40")
    {
        install_kinds({{part, "sdm"}});
        PGMTEST_CDF cdf;
        cdf.add(part, 0);
        chain(cdf);
        return *m_chain[0];
    }

    SIM_SDM_STATE& device() { return dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(0)).state(); }

    // engage with the element's fuse files (written first when given as bytes) and fuse mask; a run
    // that succeeds posts what success posts.
    bool run(PGM_CHAIN_ELEMENT& element, const std::vector<std::string>& paths, unsigned ops)
    {
        element.setup().fuse_paths.clear();
        for (const std::string& path : paths)
            element.setup().fuse_paths.emplace_back(path.empty() ? std::string() : m_dir.file(path));
        element.setup().fuse_operation_mask = ops;
        m_posted.clear();
        const bool ok = engage(PGM_MODE_JTAG);
        if (ok)
            expect_clean_success();
        return ok;
    }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        EXPECT_TRUE(pgmtest_write_bytes(m_dir.file(name), bytes));
        return name;
    }
    std::string text_file(const std::string& name, const std::string& text)
    {
        return file(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
};

std::vector<uint8_t> words_as_bytes(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (unsigned i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(w >> (8 * i)));
    return bytes;
}
} // namespace

TEST_F(SDM_SECURITY_TEST, KeyFilesAreConcatenatedProgrammedAndTheirFusesReadBack)
{
    // os2a15 takes four key files; the second slot is empty.
    PGM_CHAIN_ELEMENT& element = sdm_element("os2a15");
    REPORT_KEYCHAIN second = report_sample_keychain();
    for (unsigned char& b : second.root_hash)
        b = static_cast<unsigned char>(0xC0 | (b & 0x3F));
    file("a.akf", report_key_file_bytes(report_sample_keychain()));
    file("c.akf", report_key_file_bytes(second));
    ASSERT_TRUE(run(element, {"a.akf", "", "c.akf"}, PGM_OP_PROGRAM));
    ASSERT_EQ(device().programmed_keys.size(), 1u);
    std::vector<uint8_t> expected = report_sample_keychain().root_hash;
    expected.insert(expected.end(), second.root_hash.begin(), second.root_hash.end());
    EXPECT_EQ(device().programmed_keys[0], expected);

    // An examine reads the fuse banks back into the element's fuse object: the owner bank holds the
    // first key's root hash 00 01 02 ... 2F.
    ASSERT_TRUE(run(element, {"a.akf"}, PGM_OP_EXAMINE));
    const PGMIO_FUSE* fuse = element.get_fuse_info();
    EXPECT_EQ(fuse->row(1, 0), 0x03020100u);
    EXPECT_EQ(fuse->row(1, 11), 0x2F2E2D2Cu);

    // A key file the analyser cannot read is refused with its path and nothing is programmed.
    text_file("bad.akf", "not a key file");
    EXPECT_FALSE(run(element, {"bad.akf"}, PGM_OP_PROGRAM));
    EXPECT_EQ(count(CORRUPTED), 1u);
    EXPECT_NE(text_of(CORRUPTED).find("bad.akf"), std::string::npos);
    EXPECT_EQ(device().programmed_keys.size(), 1u);
}

TEST_F(SDM_SECURITY_TEST, AFuseFileBlowsTheDevicesFusesAndAnExamineCopiesTheBanksBack)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    text_file("opts.fuse", "PGMFUSE 1\n# security options and the user fuses\nrow 0 0 0x00000011\nrow 0 8 1\n"
                           "row 0 9 0x3\n");
    ASSERT_TRUE(run(element, {"opts.fuse"}, PGM_OP_PROGRAM));
    EXPECT_EQ(device().fuse_banks[0][0], 0x11u);
    EXPECT_EQ(device().fuse_banks[0][8], 0x1u);

    device().fuse_banks[0][7] = 0xABCD; // an FP counter the device counted itself
    ASSERT_TRUE(run(element, {"opts.fuse"}, PGM_OP_EXAMINE));
    const PGMIO_FUSE* fuse = element.get_fuse_info();
    uint32_t fp = 0;
    fuse->get_fuse_fp_counters(fp);
    EXPECT_EQ(fp, 0xABCDu);
    EXPECT_EQ(fuse->get_fuse_security_options(), 0x11u);
    EXPECT_TRUE(fuse->get_fuse_full_seu());
}

TEST_F(SDM_SECURITY_TEST, AFuseBankOfTenRowsIsCopiedBackAsFortyBytes)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    // The device's bank 0 answers 10 rows; a short answer leaves the rest of the bank blank.
    for (uint32_t row = 0; row < 10; ++row)
        device().fuse_banks[0][row] = 0x01010101u * (row + 1);
    device().fuse_banks[1] = {0x55, 0x66, 0x77};
    ASSERT_TRUE(run(element, {"f.fuse"}, PGM_OP_EXAMINE)) << "the examine needs no fuse file content";
    PGMIO_FUSE* fuse = element.get_fuse_info();
    uint32_t first = 0, second = 0, rows = 0;
    unsigned char* data = nullptr;
    ASSERT_TRUE(fuse->get_fuse_bank_info(0, first, second, rows, &data, nullptr, nullptr));
    EXPECT_EQ(rows, 10u);
    std::vector<uint32_t> expected;
    for (uint32_t row = 0; row < 10; ++row)
        expected.push_back(0x01010101u * (row + 1));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 40), words_as_bytes(expected));
    EXPECT_EQ(fuse->row(1, 2), 0x77u);
    EXPECT_EQ(fuse->row(1, 3), 0u);
}

TEST_F(SDM_SECURITY_TEST, FuseFilesTheReaderRefusesProgramNothing)
{
    const struct
    {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "it does not start with"},
        {"FUSES 1\nrow 0 0 1\n", "it does not start with"},
        {"PGMFUSE 1\n", "it sets no fuse"},
        {"PGMFUSE 1\nrow 0 10 1\n", "no row 10 in bank 0"},
        {"PGMFUSE 1\nrow 2 0 1\n", "no row 0 in bank 2"},
        {"PGMFUSE 1\nrow 0 0 1\nrow 0 0 2\n", "given twice"},
        {"PGMFUSE 1\nrow 0 0 0x100000000\n", "is not \"row <bank> <row> <value>\""},
        {"PGMFUSE 1\nrow 0 0 -1\n", "is not \"row"},
        {"PGMFUSE 1\nblow everything\n", "line 2 is not"},
    };
    PGM_CHAIN_ELEMENT& element = sdm_element();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        text_file("bad.fuse", c.text);
        EXPECT_FALSE(run(element, {"bad.fuse"}, PGM_OP_PROGRAM));
        ASSERT_EQ(count(FUSE_FILE_REFUSED), 1u);
        EXPECT_NE(text_of(FUSE_FILE_REFUSED).find(c.reason), std::string::npos) << text_of(FUSE_FILE_REFUSED);
        EXPECT_EQ(device().fuse_banks[0], std::vector<uint32_t>(10, 0));
    }
}

// Key and fuse files are programmed or examined: a verify among fuse_ops is refused, naming the
// device, as the run registers the file, and nothing is written; front ends ask the same question
// before the run.
TEST_F(SDM_SECURITY_TEST, AnOperationTheFilesRoadDoesNotTakeIsRefusedNamingTheDevice)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    text_file("user.fuse", "PGMFUSE 1\nrow 0 8 0x1\n");
    file("owner.akf", report_key_file_bytes(report_sample_keychain()));
    for (const char* name : {"user.fuse", "owner.akf"})
        for (const unsigned ops : {0x2u, 0x3u})
        {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(ops));
            EXPECT_FALSE(run(element, {name}, ops));
            char text[160];
            std::snprintf(text, sizeof text, "Programming error: device 1 (ts1s40) does no operation 0x2 of "
                                             "fuse_ops=0x%X on %s: it takes ", ops, name);
            EXPECT_EQ(text_of(209004).rfind(text, 0), 0u) << text_of(209004);
            unsigned served = 0;
            EXPECT_EQ(PGME_UNIFIED_ALGORITHM::fuse_operations_not_taken(element, &served), 0x2u);
            EXPECT_EQ(served, 0x9u);
            EXPECT_EQ(text_of(209004), std::string(text) + "0x9");
            EXPECT_EQ(device().fuse_banks[0], std::vector<uint32_t>(10, 0));
            EXPECT_TRUE(device().programmed_keys.empty());
        }
}

TEST_F(SDM_SECURITY_TEST, PufDataAndWrappedKeysGoToTheDeviceAndComeBackAsFiles)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    const std::vector<uint8_t> puf = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(run(element, {file("in.puf", puf_file(puf))}, PGM_OP_PROGRAM));
    EXPECT_EQ(device().puf_data, puf);
    ASSERT_TRUE(run(element, {"out.puf"}, PGM_OP_EXAMINE));
    EXPECT_EQ(read_file(m_dir.file("out.puf")), puf_file(puf));
    EXPECT_EQ(file_mode(m_dir.file("out.puf")), 0600u);

    const std::vector<uint8_t> wkey = wkey_file({0xA0, 0xA1, 0xA2});
    ASSERT_TRUE(run(element, {file("in.wkey", wkey)}, PGM_OP_PROGRAM));
    EXPECT_EQ(device().wrapped_key, wkey);
    element.setup().puf_exam_from_flash = true; // no certificate to examine against
    ASSERT_TRUE(run(element, {"out.wkey"}, PGM_OP_EXAMINE));
    EXPECT_EQ(read_file(m_dir.file("out.wkey")), wkey);
    EXPECT_EQ(file_mode(m_dir.file("out.wkey")), 0600u);
}

TEST_F(SDM_SECURITY_TEST, ThePufOfAnOstrandDeviceIsWrittenInThatFamilysLayout)
{
    PGM_CHAIN_ELEMENT& element = sdm_element("os2a15");
    device().puf_data = {0x51, 0x52, 0x53};
    ASSERT_TRUE(run(element, {"ostrand.puf"}, PGM_OP_EXAMINE));
    EXPECT_EQ(read_file(m_dir.file("ostrand.puf")), with_header(0x44465550, {0x51, 0x52, 0x53}, 2u));
    // ... and such a file programs like any other.
    device().puf_data.clear();
    ASSERT_TRUE(run(element, {"ostrand.puf"}, PGM_OP_PROGRAM));
    EXPECT_EQ(device().puf_data, (std::vector<uint8_t>{0x51, 0x52, 0x53}));
}

TEST_F(SDM_SECURITY_TEST, PufAndWrappedKeyInputsThatAreNotWholeFilesAreRefused)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    std::vector<uint8_t> long_count = puf_file({1, 2});
    long_count[4] = 9;
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty.puf", {}},
        {"tag.puf", {'P', 'U'}},
        {"header.puf", puf_file({})},
        {"count.puf", long_count},
        {"wrong.puf", wkey_file({1, 2, 3})},
        {"wrong.wkey", puf_file({1, 2, 3})},
        {"short.wkey", {'W', 'K', 'E', 'Y', 4, 0, 0, 0, 1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(element, {file(c.name, c.bytes)}, PGM_OP_PROGRAM));
        ASSERT_EQ(count(CORRUPTED), 1u);
        EXPECT_NE(text_of(CORRUPTED).find(c.name), std::string::npos);
    }
    EXPECT_TRUE(device().puf_data.empty());
    EXPECT_TRUE(device().wrapped_key.empty());

    // A device that holds none gives nothing back: a failed run that says so, and no file.
    element.setup().puf_exam_from_flash = true; // no certificate to examine a wrapped key against
    for (const auto& [name, what] : {std::pair{"none.puf", "PUF"}, {"none.wkey", "wrapped key"}})
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(run(element, {name}, PGM_OP_EXAMINE));
        EXPECT_EQ(text_of(NO_DATA_RETURNED), std::string("Device 1 (ts1s40) returned no ") + what + " data");
        EXPECT_EQ(count(FILE_WRITE), 0u);
        EXPECT_FALSE(std::filesystem::exists(m_dir.file(name)));
    }
}

TEST_F(SDM_SECURITY_TEST, AWrappedKeyExamineIsMadeAgainstADeviceIdentityCertificate)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    device().wrapped_key = wkey_file({5, 6});
    // Generated from the element's certificate information when it names no file.
    element.setup().compact_cert = {2, 1, ""};
    ASSERT_TRUE(run(element, {"gen.wkey"}, PGM_OP_EXAMINE));
    EXPECT_EQ(read_file(m_dir.file("gen.wkey")), device().wrapped_key);

    // A certificate file of type 2 is taken; one of another type is refused with its path.
    element.setup().compact_cert = {0, 0, m_dir.file(file("id.ccert", ccert(2, 1)))};
    EXPECT_TRUE(run(element, {"ok.wkey"}, PGM_OP_EXAMINE));
    element.setup().compact_cert = {0, 0, m_dir.file(file("other.ccert", ccert(3, 1)))};
    EXPECT_FALSE(run(element, {"no.wkey"}, PGM_OP_EXAMINE));
    EXPECT_NE(text_of(CORRUPTED).find("other.ccert"), std::string::npos);
    EXPECT_TRUE(read_file(m_dir.file("no.wkey")).empty());

    // Taken from flash, the examine loads no certificate at all.
    element.setup().puf_exam_from_flash = true;
    EXPECT_TRUE(run(element, {"flash.wkey"}, PGM_OP_EXAMINE));
    EXPECT_EQ(count(CORRUPTED), 0u);
}

TEST_F(SDM_SECURITY_TEST, AttestationWritesOneFilePerCertificateOrTheServiceUrls)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    element.setup().attestation = true;
    element.setup().attestation_flow = 1;
    element.setup().attestation_certs = {1, 64, 4, 0x100};
    device().certificates[64] = {0x64};
    device().certificates[0x100] = {0x01, 0x00};
    // A type the device does not hold fails the run, and no type is written.
    EXPECT_FALSE(run(element, {"attest.der"}, PGM_OP_EXAMINE));
    EXPECT_EQ(text_of(NO_DATA_RETURNED), "Device 1 (ts1s40) returned no attestation certificate type 4 (enrol_deviceid) data");
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(m_dir.file("attest_firmware.der")));

    element.setup().attestation_certs = {1, 64, 0x100};
    ASSERT_TRUE(run(element, {"attest.der"}, PGM_OP_EXAMINE));
    EXPECT_EQ(read_text(m_dir.file("attest_firmware.der")), "firmware certificate");
    EXPECT_EQ(read_file(m_dir.file("attest_uds_iid_puf_alias.der")), std::vector<uint8_t>{0x64});
    EXPECT_EQ(read_file(m_dir.file("attest_.der")), (std::vector<uint8_t>{0x01, 0x00}));  // a type without a name

    element.setup().attestation_flow = 2;
    ASSERT_TRUE(run(element, {"urls.txt"}, 0));
    EXPECT_EQ(read_text(m_dir.file("urls.txt")), "vpcs/device/0123456789ABCDEF\n");

    element.setup().attestation_flow = 0;
    ASSERT_TRUE(run(element, {"reload.der"}, PGM_OP_EXAMINE));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(m_dir.file("reload.der")));

    // An examine that asks for no certificate type gets nothing to write: a failure with a message.
    element.setup().attestation_flow = 1;
    element.setup().attestation_certs.clear();
    EXPECT_FALSE(run(element, {"none.der"}, PGM_OP_EXAMINE));
    EXPECT_EQ(count(FAILED_FOR_DEVICE), 1u);
}

TEST_F(SDM_SECURITY_TEST, CompactCertificatesAreProgrammedOrRefusedByKind)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool programmed;
        unsigned message; // 0: none
    } cases[] = {
        {"signed.ccert", ccert(5, 3), true, 0},
        {"fips.ccert", ccert(10, 26), true, 0},
        {"fips25.ccert", ccert(10, 25), false, INVALID_INPUT},
        {"unsigned.ccert", ccert(5, 3, false), false, 0},
        {"subtype44.ccert", ccert(5, 44), false, CORRUPTED},
        {"empty.ccert", {}, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = device().programmed_certificates.size();
        EXPECT_EQ(run(element, {file(c.name, c.bytes)}, PGM_OP_PROGRAM), c.programmed);
        ASSERT_EQ(device().programmed_certificates.size(), before + (c.programmed ? 1 : 0));
        if (c.programmed)
        {
            EXPECT_EQ(device().programmed_certificates.back(), c.bytes);
        }
        EXPECT_EQ(count(CORRUPTED) + count(INVALID_INPUT), c.message ? 1u : 0u);
        if (c.message)
        {
            EXPECT_NE(text_of(c.message).find(c.name), std::string::npos);
        }
    }
}

TEST_F(SDM_SECURITY_TEST, AFipsCertificateOfTheWrongSubtypeNamesTheExtension)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    file("x.ccert", ccert(10, 25));
    element.setup().compact_cert = {10, 25, ""};
    EXPECT_FALSE(run(element, {"x.ccert"}, PGM_OP_PROGRAM));
    ASSERT_EQ(count(INVALID_INPUT), 1u);
    EXPECT_EQ(text_of(INVALID_INPUT), "Invalid .ccert input file '" + m_dir.file("x.ccert") +
                                          "'. The file is corrupted or not supported for program operation on "
                                          "target device.");
}

TEST_F(SDM_SECURITY_TEST, ExaminesWriteTheCompactCertificateDeviceInformationAndHpsDebugCertificate)
{
    PGM_CHAIN_ELEMENT& element = sdm_element();
    const std::vector<uint8_t> chip_id = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};

    element.setup().compact_cert = {7, 2, ""};
    ASSERT_TRUE(run(element, {"out.ccert"}, PGM_OP_EXAMINE));
    std::vector<uint8_t> cert = read_file(m_dir.file("out.ccert"));
    PGMIO_COMPACT_CERT_LAYOUT layout;
    ASSERT_EQ(PGMIO_COMPACT_CERT_READER::locate(cert.data(), uint32_t(cert.size()), layout), "");
    EXPECT_EQ(layout.type, 7u);
    EXPECT_EQ(std::vector<uint8_t>(cert.begin() + layout.payload_offset, cert.end()), chip_id);

    element.setup().read_device_info = true;
    ASSERT_TRUE(run(element, {"device.info"}, PGM_OP_EXAMINE));
    EXPECT_EQ(read_text(m_dir.file("device.info")),
              "PGMDEVINFO 1\nchip_id 0x0123456789ABCDEF\nsecurity_challenge 0x0341A0DD\n");

    // Type 9: the certificate file goes to the device; an examine writes the unsigned HPS debug
    // certificate: type 0x1000000, the chip ID, then the challenge.
    ASSERT_TRUE(run(element, {file("debug.cert", ccert(9, 1))}, PGM_OP_PROGRAM));
    EXPECT_EQ(device().programmed_certificates.back(), ccert(9, 1));
    ASSERT_TRUE(run(element, {"hps.cert"}, PGM_OP_EXAMINE));
    cert = read_file(m_dir.file("hps.cert"));
    ASSERT_EQ(PGMIO_COMPACT_CERT_READER::locate(cert.data(), uint32_t(cert.size()), layout), "");
    EXPECT_EQ(layout.type, 0x1000000u);
    std::vector<uint8_t> payload = chip_id;
    const std::vector<uint8_t> challenge = words_as_bytes({0x0341A0DD});
    payload.insert(payload.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(std::vector<uint8_t>(cert.begin() + layout.payload_offset, cert.end()), payload);

    // An unreadable type-9 input is the user's file: refused with its path.
    EXPECT_FALSE(run(element, {"missing.cert"}, PGM_OP_PROGRAM));
    EXPECT_NE(text_of(CORRUPTED).find("missing.cert"), std::string::npos);
}
