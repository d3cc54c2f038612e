/*
 * Builds sample bitstreams, signature blocks and key files with the support builders, runs them
 * through BITASM_MGR and the section splitter, and checks what comes back. A bitstream here is a
 * row of sections, of which the second starts at 8192 and the third at 16384; a section's
 * signature data begins 4096 bytes into it. The analysis returns an error text that is empty on
 * success, and fills a section list and a device info. Where the sections come from kept bytes or
 * from a file, the tests also check that they outlive the caller's own handle. Refusals are
 * checked for their effect on the outputs as well as for their text.
 */
#include "platform/proglib/bitstream/bitasm_file_source.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/bitasm_sdm_bitstream.h"
#include "support/sdm_bitstream_builder.h"
#include "support/sdm_rbf_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Holds the outputs of one analysis and releases the section list in its destructor, so the list
// is also given back when an ASSERT leaves the test early.
struct ANALYSIS
{
    // Filled by the first test alone; the other tests compare the returned text directly.
    std::string error;
    std::vector<BITASM_DATA> data;
    BITASM_BITSTREAM_INFO info;

    ~ANALYSIS() { bitasm_release_data(data); }

    // Gives the section types in list order, so that one comparison checks the number of sections,
    // their kinds and their order together.
    std::vector<uint32_t> codes() const
    {
        std::vector<uint32_t> result;
        for (const BITASM_DATA& block : data)
            result.push_back(block.type);
        return result;
    }
};

TEST(SdmBitstream, SplitsSectionsAndNamesTheDeviceFromItsIdentity)
{
    const REPORT_BYTES bytes = sdm_sample_rich_bitstream();
    ANALYSIS analysis;
    // The last two flags matter: with false and true the device must be named by the bitstream and
    // the sections are listed. The image piece test below passes true and false, and gets neither
    // demand nor list.
    analysis.error =
        BITASM_MGR::analyze_bitstream(bytes.data(), uint32_t(bytes.size()), analysis.data, analysis.info, false, true);
    EXPECT_EQ(analysis.error, "");
    EXPECT_EQ(analysis.codes(), (std::vector<uint32_t>{2, 3, 4}));
    // The lines below index the list, so a wrong count has to end the test here.
    ASSERT_EQ(analysis.data.size(), 3u);
    // The second section covers bytes 8192 up to 16384, which is 8192 bytes, and the next line
    // compares just that range.
    EXPECT_EQ(analysis.data[1].size, 8192u);
    EXPECT_TRUE(std::equal(bytes.begin() + 8192, bytes.begin() + 16384, analysis.data[1].data));
    EXPECT_EQ(analysis.info.device_name, "ts1s40");
    EXPECT_EQ(analysis.info.family_name, "Tarnwell");
    EXPECT_EQ(analysis.info.jtag_user_code, 0x00C0FFEEu);
    EXPECT_EQ(analysis.info.config_scheme, 24u);
}

// Bytes with a keeper are split into views that share it: no section is copied, and the sections
// stay readable after everyone else has let the bytes go.
TEST(SdmBitstream, SectionsOfKeptBytesAreViewsIntoThem)
{
    const REPORT_BYTES sample = sdm_sample_rich_bitstream();
    ANALYSIS analysis;
    ANALYSIS named;
    {
        const auto kept = std::make_shared<REPORT_BYTES>(sample);
        // The keeper is a shared pointer that points at the first byte but shares ownership of the
        // whole vector, so any section that holds a copy of it keeps all the bytes alive.
        const BITASM_DATA bytes{uint32_t(kept->size()), kept->data(), 0, {kept, kept->data()}};
        EXPECT_EQ(BITASM_MGR::analyze_bitstream(bytes, analysis.data, analysis.info, false, true), "");
        ASSERT_EQ(analysis.codes(), (std::vector<uint32_t>{2, 3, 4}));
        // Comparing addresses, not contents, is what proves that nothing was copied.
        EXPECT_EQ(analysis.data[1].data, kept->data() + 8192);
        EXPECT_EQ(analysis.info.device_name, "ts1s40");
        // The entry that takes a part name must give views too, so its third section is checked by
        // address at 16384.
        EXPECT_EQ(BITASM_MGR::analyze_bitstream_with_opn(bytes, named.data, named.info, "ts1e10"), "");
        ASSERT_EQ(named.data.size(), 3u);
        EXPECT_EQ(named.data[2].data, kept->data() + 16384);
    }
    // The local pointer and the whole description are gone here, so only the keepers in the two
    // lists still hold the vector. The comparison uses the separate sample, which was never handed
    // to the analysis.
    const BITASM_DATA& last = analysis.data[2];
    EXPECT_TRUE(std::equal(sample.begin() + 16384, sample.begin() + 16384 + last.size, last.data));
}

// A bitstream in a file is analysed by reading the pieces asked for: its sections are views into the
// file that read its bytes, across the source's pieces, as they lie there.
TEST(SdmBitstream, SectionsOfAFileSourceReadTheFileWhereTheyLie)
{
    REPORT_BYTES sample = sdm_sample_rich_bitstream();
    // The file is 100 bytes longer than the bitstream, whose size is given below without them, so
    // the end of the section and the end of the file are different places.
    sample.resize(sample.size() + 100); // a tail of no whole piece
    // The header is left as built, or the section could not be recognised. As 13 is odd, any 256
    // neighbouring bytes all differ, so a read that is off by a few bytes shows up.
    for (std::size_t i = 16384 + 64; i < sample.size(); ++i) // past the last section's header
        sample[i] = static_cast<unsigned char>(i * 13);
    // The process id keeps test processes that run at the same time from writing the same file.
    const std::string path = testing::TempDir() + "/source_" + std::to_string(::getpid()) + ".rbf";
    report_write_file(path, sample);
    ANALYSIS analysis;
    {
        // The test's own pointer to the source ends with this block; the reads further down depend
        // on the sections sharing the source.
        const auto file = std::make_shared<BITASM_FILE_SOURCE>();
        ASSERT_TRUE(file->open(path));
        const BITASM_DATA bytes = bitasm_source_data(file, uint32_t(sample.size() - 100));
        EXPECT_EQ(BITASM_MGR::analyze_bitstream(bytes, analysis.data, analysis.info, false, true), "");
        EXPECT_EQ(analysis.info.device_name, "ts1s40");
    }
    // On POSIX an open file stays readable after its name is removed, so the reads below work only
    // through the file the source still holds open.
    std::filesystem::remove(path);
    ASSERT_EQ(analysis.codes(), (std::vector<uint32_t>{2, 3, 4}));
    const BITASM_DATA& last = analysis.data[2];
    // A section of a file source has no address in memory. Its bytes must be fetched with
    // bitasm_read, and code that uses the pointer directly cannot work on it.
    EXPECT_EQ(last.data, nullptr);
    struct PIECE
    {
        uint64_t offset;
        std::size_t length;
    };
    // A piece read for the section's second block, one back before it, within it, across its blocks,
    // and reads that do not fit the section.
    for (const PIECE& piece : {PIECE{4100, 8}, PIECE{12, 4}, PIECE{0, 4}, PIECE{4094, 4}, PIECE{100, 6000},
                               PIECE{last.size - 1, 1}}) {
        // The order of the pieces counts, as the second goes back after the first. Piece {4094, 4}
        // takes bytes 4094 to 4097 and so crosses the block boundary at 4096, {100, 6000} ends at
        // byte 6099, and the last piece is the section's final byte.
        std::vector<unsigned char> read(piece.length);
        // Offsets count from the start of the section, hence the 16384 added when the same bytes
        // are looked up in the sample.
        ASSERT_TRUE(bitasm_read(last, piece.offset, read.data(), piece.length)) << piece.offset;
        EXPECT_TRUE(std::equal(read.begin(), read.end(), sample.begin() + 16384 + std::ptrdiff_t(piece.offset)))
            << piece.offset;
    }
    unsigned char bytes[4] = {};
    // A read that does not fit is refused and not shortened: at the section's size no byte is
    // left, and four bytes from two before the end would need two more than there are. The file
    // does go on there, so the section's size must be the limit.
    EXPECT_FALSE(bitasm_read(last, last.size, bytes, 1));
    EXPECT_FALSE(bitasm_read(last, last.size - 2, bytes, 4));
}

// With the sections comes each one's signature data: the block after its first, cut where the
// bitstream ends and filled with zeros, tagged with the section's code; a section whose signature
// data would start at the end has none. A refused bitstream hands out no signature data either.
TEST(SdmBitstream, SplitHandsOutEachSectionsSignatureData)
{
    struct CASE
    {
        REPORT_BYTES last;   // the section after the sample's two
        std::size_t blocks;  // of signature data
        std::size_t kept;    // bytes of the last block that lie in the bitstream
    };
    // The third section starts at 16384. With 6000 bytes it ends at 22384 and its signature data
    // starts at 20480, which leaves 1904 bytes, or 6000 - 4096. With 4096 bytes nothing follows
    // its first block, so only the sample's two sections give signature data, both blocks whole.
    const CASE cases[] = {{sdm_section("HPS", 6000), 3, 6000 - 4096}, {sdm_section("PR", 4096), 2, 4096}};
    for (const CASE& c : cases) {
        std::vector<REPORT_BYTES> sections = sdm_sample_bitstream(SDM_SAMPLE_TS1S40);
        sections.push_back(c.last);
        REPORT_BYTES bytes = sdm_join(sections);
        // Sections start at multiples of 8192, so i % 8192 is the offset within the section. The
        // pattern makes copied bytes differ from the zeros used as filling.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (i % 8192 >= 4096 + 64) // the signature data, past the slots the builder writes
                bytes[i] = static_cast<unsigned char>(i * 7);
        std::vector<BITASM_DATA> split, signature_data;
        ASSERT_EQ(bitasm_split_sdm_sections(BITASM_DATA{uint32_t(bytes.size()), bytes.data(), 0}, split, signature_data),
                  "");
        ASSERT_EQ(split.size(), 3u);
        ASSERT_EQ(signature_data.size(), c.blocks);
        // Only the last section can lack signature data, so entry k of both lists belongs to the
        // same section.
        for (std::size_t k = 0; k < c.blocks; ++k) {
            const BITASM_DATA& block = signature_data[k];
            // Blocks before the last are complete. In the first case k = 2 gives 1904, in the
            // second k = 1 gives 4096.
            const std::size_t kept = k + 1 < c.blocks ? 4096 : c.kept;
            EXPECT_EQ(block.type, split[k].type) << k;
            ASSERT_EQ(block.size, 4096u) << k;
            // For k = 2 the block is compared from byte 20480 of the bitstream on, for as many
            // bytes as lie in it.
            EXPECT_TRUE(std::equal(block.data, block.data + kept, bytes.begin() + std::ptrdiff_t(k * 8192 + 4096))) << k;
            // Checks the filling, bytes 1904 to 4095 in the first case. For a whole block the
            // range is empty and the check holds by itself.
            EXPECT_TRUE(std::all_of(block.data + kept, block.data + 4096, [](unsigned char b) { return b == 0; })) << k;
        }

        // With one byte less the last section's stated size no longer fits, while the two before
        // it are still good.
        bytes.resize(bytes.size() - 1);
        std::vector<BITASM_DATA> refused_split, refused_signature_data;
        EXPECT_NE(bitasm_split_sdm_sections(BITASM_DATA{uint32_t(bytes.size()), bytes.data(), 0}, refused_split,
                                            refused_signature_data),
                  "");
        // Signature data of the good sections must not be left in the list when a later section is
        // refused.
        EXPECT_TRUE(refused_signature_data.empty());
    }
}

TEST(SdmBitstream, RefusedBitstreamsLeaveListAndInfoAlone)
{
    struct CASE
    {
        const char* name;
        // Turns the good sample into the refused one by a single change, so the error can come
        // from nothing else.
        std::function<void(REPORT_BYTES&)> spoil;
        std::string error;
    };
    // The numbers are places in the sample: the second section starts at 8192 (0x2000), with its
    // magic at offset 0 and its size at offset 8. The identity is marked at 3968 and its IDCODE
    // follows at 3972. Dropping the last byte leaves 8191 bytes for a section that states 8192.
    const std::vector<CASE> cases = {
        {"LastSectionPastTheEnd", [](REPORT_BYTES& b) { b.resize(b.size() - 1); },
         "The section at offset 0x00002000 has the size 8192, which does not fit the bitstream"},
        {"ZeroSize", [](REPORT_BYTES& b) { report_put_u32(b, 8192 + 8, 0); },
         "The section at offset 0x00002000 has the size 0, which does not fit the bitstream"},
        {"NoMagic", [](REPORT_BYTES& b) { report_put_u32(b, 8192, 0); },
         "The section at offset 0x00002000 has no valid header"},
        {"NoIdentity", [](REPORT_BYTES& b) { report_put_u32(b, 3968, 0); }, "The bitstream does not name its device"},
        {"UnknownDevice", [](REPORT_BYTES& b) { report_put_u32(b, 3972, 0x0BADBADD); },
         "The bitstream's device, IDCODE 0x0BADBADD, is not in the device index"},
        {"Empty", [](REPORT_BYTES& b) { b.clear(); }, "The bitstream is empty"},
    };
    for (const CASE& refused : cases) {
        SCOPED_TRACE(refused.name);
        REPORT_BYTES bytes = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
        refused.spoil(bytes);
        ANALYSIS analysis;
        // A marker that must still be there afterwards, which shows that a refusal leaves the
        // caller's info as it was.
        analysis.info.device_name = "before";
        EXPECT_EQ(BITASM_MGR::analyze_bitstream(bytes.data(), uint32_t(bytes.size()), analysis.data, analysis.info,
                                                false, true),
                  refused.error);
        EXPECT_TRUE(analysis.data.empty());
        EXPECT_EQ(analysis.info.device_name, "before");
    }
}

TEST(SdmBitstream, ImagePieceWithoutIdentityKeepsTheDeviceAndCanSkipTheCopies)
{
    REPORT_BYTES bytes = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    // The same change that is refused above as a bitstream that does not name its device; here the
    // image piece flag makes it acceptable.
    report_put_u32(bytes, 3968, 0);
    ANALYSIS analysis;
    // The device is known from an earlier step and must come through, since the piece has nothing
    // to replace it with.
    analysis.info.device_name = "ts1e10";
    analysis.info.family_name = "Tarnwell E";
    EXPECT_EQ(BITASM_MGR::analyze_bitstream(bytes.data(), uint32_t(bytes.size()), analysis.data, analysis.info, true,
                                            false),
              "");
    // The last flag was false, so no sections are handed out although the bytes were analysed
    // without error.
    EXPECT_TRUE(analysis.data.empty());
    EXPECT_EQ(analysis.info.device_name, "ts1e10");
}

TEST(SdmBitstream, PartNameGivenByTheCallerNamesTheDevice)
{
    REPORT_BYTES bytes = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    // Without an identity in the bytes, the device can only come from the part name passed below.
    report_put_u32(bytes, 3968, 0);
    ANALYSIS named;
    EXPECT_EQ(BITASM_MGR::analyze_bitstream_with_opn(bytes.data(), uint32_t(bytes.size()), named.data, named.info,
                                                     "ts1e10"),
              "");
    EXPECT_EQ(named.info.device_name, "ts1e10");
    EXPECT_EQ(named.info.family_name, "Tarnwell E");
    EXPECT_EQ(named.codes(), (std::vector<uint32_t>{2, 3}));

    // The bytes are the ones just accepted; only the name differs, so an unknown part alone must
    // cause the refusal and leave the list empty.
    ANALYSIS unknown;
    EXPECT_EQ(BITASM_MGR::analyze_bitstream_with_opn(bytes.data(), uint32_t(bytes.size()), unknown.data, unknown.info,
                                                     "nosuchpart"),
              "The part nosuchpart is not in the device index");
    EXPECT_TRUE(unknown.data.empty());
}

TEST(SdmBitstream, SignatureDataGivesOneChainPerBlockInEitherLayout)
{
    const REPORT_BYTES block = report_signature_block_bytes(report_sample_keychain(), 3);
    // The family name picks the layout of the signature slots, both when the builder writes them
    // and when the analysis reads them, so the two must be given the same name.
    for (const char* family : {"tarnwell", "ostrand"}) {
        SCOPED_TRACE(family);
        REPORT_BYTES section = sdm_section("IO");
        // The same block goes in twice, so the two chains can be told apart only by where they
        // lie.
        sdm_put_signatures(section, family, {block, block});
        std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
        EXPECT_EQ(BITASM_MGR::analyze_signature_block(section.data(), section.data() + 4096, family, chains), "");
        ASSERT_EQ(chains.size(), 2u);
        EXPECT_EQ(chains[1].keychain_permission, "0x00000006");
        EXPECT_EQ(chains[1].signature_cancel_id, "3");
        // The first block is at 256 and the second follows it directly, so its offset is 256 plus
        // the length of one block.
        EXPECT_EQ(chains[1].block_offset, 256u + block.size());
    }
}

TEST(SdmBitstream, SignatureSlotsOutsideTheSignatureDataAreRefused)
{
    REPORT_BYTES section = sdm_section("IO");
    // The signature data is 4096 bytes long, so a block at 4094 would have only two bytes left.
    report_put_u32(section, 4096 + 64, 4094);
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    EXPECT_NE(BITASM_MGR::analyze_signature_block(section.data(), section.data() + 4096, "tarnwell", chains), "");
    // For the other layout both words count: 100 and 4000 add up to 4100, four more than the
    // signature data holds.
    report_put_u32(section, 4096 + 64, 100);
    report_put_u32(section, 4096 + 68, 4000);
    EXPECT_NE(BITASM_MGR::analyze_signature_block(section.data(), section.data() + 4096, "ostrand", chains), "");
    // A family without a known layout is an error too, not a reason to fall back on one of the
    // two.
    EXPECT_NE(BITASM_MGR::analyze_signature_block(section.data(), section.data() + 4096, "other", chains), "");
    // The list was shared by the three calls, so none of them may have added a chain before
    // refusing.
    EXPECT_TRUE(chains.empty());
}

TEST(SdmBitstream, KeyFileFuseInfoInANewOrTheAnalysersBuffer)
{
    const std::string path = (std::filesystem::path(testing::TempDir()) /
                              ("fuse_" + std::to_string(::getpid()) + ".akf")).string();
    report_write_file(path, report_key_file_bytes(report_sample_keychain()));
    // The fuse information of a key file is the root hash of its keychain.
    const REPORT_BYTES expected = report_sample_keychain().root_hash;

    uint32_t count = 0;
    // With true the caller gets a new array of its own and must free it with delete[].
    unsigned char* owned = BITASM_MGR::get_akf_fuse_info(path, count, true);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(REPORT_BYTES(owned, owned + count), expected);
    delete[] owned;

    // With false the bytes stay in the analyser's buffer: they must not be freed here, and they
    // are compared before the next call is made.
    const unsigned char* kept = BITASM_MGR::get_akf_fuse_info(path, count, false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(REPORT_BYTES(kept, kept + count), expected);

    // Three bytes are no key file. The count still holds the length from the call before, so the
    // zero expected below must have been written by the refusal.
    report_write_file(path, {1, 2, 3});
    EXPECT_EQ(BITASM_MGR::get_akf_fuse_info(path, count, true), nullptr);
    EXPECT_EQ(count, 0u);
    std::filesystem::remove(path);
}

} // namespace
