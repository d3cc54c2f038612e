// Every proper prefix of a good key file and a good certificate is refused, and nothing reads past
// the prefix (this file also runs under AddressSanitizer, see extra.cmake).
#include "platform/proglib/bitstream/bitasm_key_file.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "support/report_signature_builder.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A copy of the prefix in a buffer of exactly its size, so that a read past it is a heap overflow.
std::unique_ptr<unsigned char[]> exact_copy(const REPORT_BYTES& bytes, std::size_t length)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length ? length : 1]);
    std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(length), copy.get());
    return copy;
}

TEST(Truncation, EveryPrefixOfAKeyFileIsRefused)
{
    const REPORT_BYTES bytes = report_key_file_bytes(report_sample_keychain());
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const auto prefix = exact_copy(bytes, length);
        BITASM_SIGNATURE_CHAIN_INFO chain;
        BITASM_KEYCHAIN_LAYOUT layout;
        EXPECT_NE(bitasm_parse_key_file(BITASM_BYTE_READER(prefix.get(), length), chain, layout), "") << length;
    }
}

TEST(Truncation, EveryPrefixOfACertificateIsRefused)
{
    const REPORT_BYTES bytes =
        report_ccert_bytes(10, 26, {1, 2, 3, 4}, {report_signature_block_bytes(report_sample_keychain(), 3)});
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const auto prefix = exact_copy(bytes, length);
        const uint32_t count = uint32_t(length);
        PGMIO_COMPACT_CERT_READER::ITEMS items;
        EXPECT_FALSE(PGMIO_COMPACT_CERT_READER::read_compact_cert(prefix.get(), count, items)) << length;
        std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
        EXPECT_NE(BITASM_MGR::analyze_ccert_signature(prefix.get(), count, chains), "") << length;
        EXPECT_TRUE(chains.empty()) << length;
    }
}

// A signature list cut anywhere, with the certificate's own length field made to agree, is refused
// by the signature analysis alone.
TEST(Truncation, EveryCutOfTheSignaturesIsRefusedEvenWhenTheHeaderAgrees)
{
    const REPORT_BYTES bytes =
        report_ccert_bytes(10, 26, {}, {report_signature_block_bytes(report_sample_keychain(), 3)});
    for (std::size_t length = 21; length < bytes.size(); ++length) {
        REPORT_BYTES cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
        report_put_u32(cut, 4, uint32_t(length));
        const auto prefix = exact_copy(cut, length);
        std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
        EXPECT_NE(BITASM_MGR::analyze_ccert_signature(prefix.get(), uint32_t(length), chains), "") << length;
    }
}

} // namespace
