/*
 * Builds key files, signature blocks and compact certificates in memory, parses them, and checks
 * the fields or the error text. Most parsers here return an error string that is empty on success,
 * while the certificate reader returns a bool with an optional text. The refusal tests start from
 * valid bytes and damage one thing at a time, so the reported reason can be tied to that change. A
 * keychain has the same form inside a key file and inside a signature block, so both groups expect
 * the same chain fields.
 */
#include "platform/proglib/bitstream/bitasm_key_file.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "support/report_signature_builder.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Gives the upper-case hex text of one byte repeated count times, which is how the builders fill
// hashes and coordinates: 0xA1 and 48 give 96 digits.
std::string hex_of(unsigned char byte, std::size_t count)
{
    static const char* digits = "0123456789ABCDEF";
    std::string pair{digits[byte >> 4], digits[byte & 15]};
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += pair;
    return text;
}

// For tests that need only the chain and the error text; the layout is dropped.
std::string parse_key_file(const REPORT_BYTES& bytes, BITASM_SIGNATURE_CHAIN_INFO& chain)
{
    BITASM_KEYCHAIN_LAYOUT layout;
    return bitasm_parse_key_file(BITASM_BYTE_READER(bytes.data(), bytes.size()), chain, layout);
}

TEST(KeyFile, GoodFileGivesItsChain)
{
    const REPORT_BYTES bytes = report_key_file_bytes(report_sample_keychain());
    BITASM_SIGNATURE_CHAIN_INFO chain;
    BITASM_KEYCHAIN_LAYOUT layout;
    ASSERT_EQ(bitasm_parse_key_file(BITASM_BYTE_READER(bytes.data(), bytes.size()), chain, layout), "");

    // The fuse text is the root hash, here the 48 bytes 0x00 to 0x2F.
    EXPECT_EQ(chain.fuse, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                          "202122232425262728292A2B2C2D2E2F");
    EXPECT_EQ(chain.keychain_permission, "0x00000006");
    EXPECT_EQ(chain.keychain_cancel_id, "7");
    // A key file holds a keychain but no signature, so this field stays empty.
    EXPECT_EQ(chain.signature_cancel_id, "");
    // The keychain starts behind the file's tag and length, four bytes each. Its hash follows four
    // more words (tag, length, key count, hash length), which gives 8 + 16 = 24 below.
    EXPECT_EQ(chain.block_offset, 8u);
    EXPECT_EQ(chain.block_length, bytes.size() - 8);
    EXPECT_EQ(layout.root_hash_offset, 8u + 16u);
    EXPECT_EQ(layout.root_hash_length, 48u);

    ASSERT_EQ(chain.entries.size(), 2u);
    EXPECT_EQ(chain.entries[0].curve, "secp384r1");
    EXPECT_EQ(chain.entries[0].x, hex_of(0xA1, 48));
    EXPECT_EQ(chain.entries[0].y, hex_of(0xA2, 48));
    EXPECT_EQ(chain.entries[0].permission, "");   // the root key carries neither
    EXPECT_EQ(chain.entries[0].cancellation, "");
    EXPECT_EQ(chain.entries[1].permission, "0x00000006");
    EXPECT_EQ(chain.entries[1].cancellation, "7");
}

TEST(KeyFile, MixedCurvesAndAnUncancellableSigningKey)
{
    REPORT_KEYCHAIN keychain;
    keychain.root_hash.assign(32, 0xEE);
    // Each entry gives curve, permission, cancel id and a fill byte. Curve 1 is secp256r1 with
    // 32-byte coordinates, curve 2 is secp384r1 with 48-byte ones.
    keychain.entries = {{1, 0xFFFFFFFF, 0xFFFFFFFF, 0x10}, {2, 0xF0F0F0F0, 0xFFFFFFFF, 0x20}, {1, 0x0FFFFFFF, 0xFFFFFFFF, 0x30}};
    BITASM_SIGNATURE_CHAIN_INFO chain;
    ASSERT_EQ(parse_key_file(report_key_file_bytes(keychain), chain), "");
    EXPECT_EQ(chain.fuse, hex_of(0xEE, 32));
    // The keychain permission is the AND of its entries: 0xFFFFFFFF & 0xF0F0F0F0 & 0x0FFFFFFF =
    // 0x00F0F0F0.
    EXPECT_EQ(chain.keychain_permission, "0x00F0F0F0");
    // Cancel id 0xFFFFFFFF stands for a key that cannot be cancelled and is shown as empty text.
    EXPECT_EQ(chain.keychain_cancel_id, "");
    ASSERT_EQ(chain.entries.size(), 3u);
    EXPECT_EQ(chain.entries[1].curve, "secp384r1");
    EXPECT_EQ(chain.entries[2].x, hex_of(0x30, 32));
    EXPECT_EQ(chain.entries[2].cancellation, "");
}

// One row of the table below: a label for the failure output, a change made in place to a good
// file, and the text that the error must contain.
struct FAULT
{
    const char* name;
    std::function<void(REPORT_BYTES&)> damage;
    const char* expected; // part of the error text
};

// Each row breaks one rule. For example, a keychain length of 100 ends the keychain at 8 + 100 =
// 108, inside the first entry, which starts at 72 and has 16 bytes of fields before its 96 bytes
// of coordinates; so the error names key entry 0.
TEST(KeyFile, InconsistentFilesAreRefusedWithAReason)
{
    // Offsets in the sample key file: 0 file tag, 4 file length, 8 keychain tag, 12 keychain length,
    // 16 key count, 20 hash length, 24 hash (48), 72 first entry (length, curve, permission, cancel).
    const FAULT faults[] = {
        {"file tag", [](REPORT_BYTES& b) { b[0] ^= 1; }, "key file tag"},
        {"file length", [](REPORT_BYTES& b) { report_put_u32(b, 4, uint32_t(b.size() + 1)); }, "header gives"},
        {"keychain tag", [](REPORT_BYTES& b) { b[8] ^= 1; }, "keychain does not start"},
        {"keychain length past the end", [](REPORT_BYTES& b) { report_put_u32(b, 12, 0xFFFFFFFF); }, "exceeds"},
        {"keychain length short", [](REPORT_BYTES& b) { report_put_u32(b, 12, 100); }, "Key entry 0"},
        {"no keys", [](REPORT_BYTES& b) { report_put_u32(b, 16, 0); }, "holds 0 keys"},
        {"too many keys", [](REPORT_BYTES& b) { report_put_u32(b, 16, 9); }, "holds 9 keys"},
        {"more keys than bytes", [](REPORT_BYTES& b) { report_put_u32(b, 16, 3); }, "Key entry 2 is cut short"},
        {"fewer keys than bytes", [](REPORT_BYTES& b) { report_put_u32(b, 16, 1); }, "after its last key"},
        {"hash length", [](REPORT_BYTES& b) { report_put_u32(b, 20, 40); }, "neither 32 nor 48"},
        {"unknown curve", [](REPORT_BYTES& b) { report_put_u32(b, 76, 3); }, "unknown curve 3"},
        {"entry length", [](REPORT_BYTES& b) { report_put_u32(b, 72, 0xFFFFFFF0); }, "does not fit its curve"},
        {"curve narrower than the entry", [](REPORT_BYTES& b) { report_put_u32(b, 76, 1); }, "does not fit its curve"},
        {"bytes after the keychain",
         [](REPORT_BYTES& b) {
             // The file length is updated along with the four extra bytes, so the file header
             // stays right and only the keychain's end disagrees.
             b.insert(b.end(), 4, 0);
             report_put_u32(b, 4, uint32_t(b.size()));
         },
         "after its keychain"},
    };
    for (const FAULT& fault : faults) {
        // Built anew for each row, so damage does not add up.
        REPORT_BYTES bytes = report_key_file_bytes(report_sample_keychain());
        fault.damage(bytes);
        BITASM_SIGNATURE_CHAIN_INFO chain;
        // A marker value: a refused file must leave the caller's chain as it was, not partly
        // filled.
        chain.fuse = "untouched";
        const std::string error = parse_key_file(bytes, chain);
        EXPECT_NE(error.find(fault.expected), std::string::npos) << fault.name << ": " << error;
        EXPECT_EQ(chain.fuse, "untouched") << fault.name;
        EXPECT_TRUE(chain.entries.empty()) << fault.name;
    }
}

TEST(SignatureBlocks, EachBlockIsOneChainWithItsPlace)
{
    REPORT_KEYCHAIN second = report_sample_keychain();
    second.entries.back().curve = 1; // a secp256r1 signing key makes a narrower signature
    const REPORT_BYTES first_block = report_signature_block_bytes(report_sample_keychain(), 0xFFFFFFFF);
    const REPORT_BYTES second_block = report_signature_block_bytes(second, 12);
    // The three payload bytes follow a 20-byte certificate header, so the first block starts at 23
    // and the second directly behind the first.
    const REPORT_BYTES cert = report_ccert_bytes(10, 26, {1, 2, 3}, {first_block, second_block});

    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    ASSERT_EQ(BITASM_MGR::analyze_ccert_signature(cert.data(), uint32_t(cert.size()), chains), "");
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0].block_offset, 23u);
    EXPECT_EQ(chains[0].block_length, first_block.size());
    // Cancel id 0xFFFFFFFF is shown as empty here too, while the second block's 12 appears as
    // decimal text.
    EXPECT_EQ(chains[0].signature_cancel_id, "");
    EXPECT_EQ(chains[1].block_offset, 23u + first_block.size());
    EXPECT_EQ(chains[1].signature_cancel_id, "12");
    EXPECT_EQ(chains[1].entries[1].curve, "secp256r1");
}

TEST(SignatureBlocks, ABlockWhoseLengthDisagreesIsRefused)
{
    const REPORT_BYTES block = report_signature_block_bytes(report_sample_keychain(), 1);
    // Offsets count from the start of the block: tag at 0, length at 4, and the keychain's tag at
    // 16 behind the block header. A length of 8 is therefore shorter than the header itself.
    const struct
    {
        const char* name;
        std::size_t offset;
        uint32_t value;
        const char* expected;
    } faults[] = {
        {"tag", 0, 0x12345678, "does not start with its tag"},
        {"length past the end", 4, 0xFFFFFFF0, "past the end of the data"},
        {"length below the header", 4, 8, "past the end of the data"},
        {"keychain tag", 16, 0, "Signature block 0: The keychain"},
    };
    for (const auto& fault : faults) {
        REPORT_BYTES damaged = block;
        report_put_u32(damaged, fault.offset, fault.value);
        // The certificate around the damaged block is built correctly, so the error can only come
        // from the block.
        const REPORT_BYTES cert = report_ccert_bytes(1, 1, {}, {damaged});
        std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
        const std::string error = BITASM_MGR::analyze_ccert_signature(cert.data(), uint32_t(cert.size()), chains);
        EXPECT_NE(error.find(fault.expected), std::string::npos) << fault.name << ": " << error;
        // No chain may be reported for a block that was refused.
        EXPECT_TRUE(chains.empty()) << fault.name;
    }

    // A signature one byte longer than its curve allows.
    REPORT_BYTES longer = block;
    // The block length grows with the extra byte, so it is consistent and only the signature's
    // size is wrong for its curve.
    longer.push_back(0);
    report_put_u32(longer, 4, uint32_t(longer.size()));
    const REPORT_BYTES cert = report_ccert_bytes(1, 1, {}, {longer});
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    EXPECT_NE(BITASM_MGR::analyze_ccert_signature(cert.data(), uint32_t(cert.size()), chains).find("does not fit"),
              std::string::npos);
}

TEST(CompactCert, FieldsInPrintOrderAndRangeChecks)
{
    const REPORT_BYTES cert = report_ccert_bytes(10, 26, {0xDE, 0xAD}, {});
    PGMIO_COMPACT_CERT_READER::ITEMS items;
    ASSERT_TRUE(PGMIO_COMPACT_CERT_READER::read_compact_cert(cert.data(), uint32_t(cert.size()), items));
    // The order counts as well as the contents, since the items are compared as a sequence.
    const PGMIO_COMPACT_CERT_READER::ITEMS expected = {
        {"Certificate type", "10"}, {"Certificate subtype", "26"}, {"Payload size", "2"}, {"Payload", "DEAD"}};
    EXPECT_EQ(items, expected);

    // Tests both ends of each range and the values next to them: types 1 to 0x42444350 and
    // subtypes 1 to 43 are accepted.
    const struct
    {
        uint32_t type, subtype;
        bool valid;
    } ranges[] = {{1, 1, true}, {0x42444350, 43, true}, {0, 1, false}, {0x42444351, 1, false}, {1, 0, false}, {1, 44, false}};
    for (const auto& range : ranges) {
        const REPORT_BYTES bytes = report_ccert_bytes(range.type, range.subtype, {}, {});
        PGMIO_COMPACT_CERT_READER::ITEMS found;
        std::string error;
        EXPECT_EQ(PGMIO_COMPACT_CERT_READER::read_compact_cert(bytes.data(), uint32_t(bytes.size()), found, &error),
                  range.valid)
            << range.type << "/" << range.subtype << ": " << error;
    }

    REPORT_BYTES oversized = cert;
    // Added to the 20-byte header in 32 bits, this length would wrap to 19 and seem to fit, so the
    // check must not be fooled by the sum.
    report_put_u32(oversized, 16, 0xFFFFFFFF); // payload length past the end
    std::string error;
    EXPECT_FALSE(PGMIO_COMPACT_CERT_READER::read_compact_cert(oversized.data(), uint32_t(oversized.size()), items, &error));
    EXPECT_NE(error.find("payload"), std::string::npos) << error;
    // Null data with size 0 is refused like any other certificate that is too short.
    EXPECT_FALSE(PGMIO_COMPACT_CERT_READER::read_compact_cert(nullptr, 0, items, &error));
}

} // namespace
