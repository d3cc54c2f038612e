/*
 * Checks how operations are named and described without any device. An operation mask and a prefix
 * become keys such as FAM:QSPI:ERASE, and such a key leads back to its engine and to the flags
 * that describe a run. The last test covers the mask-to-flag conversion, engine names and bit
 * reversal.
 */
#include "platform/proglib/algo/pgmalgo.h"

#include <gtest/gtest.h>

namespace {

using KEYS = std::map<std::string, PGMALGO_ENGINE_TYPE>;

TEST(PgmalgoKeys, GeneratesOneKeyPerServedOperation)
{
    KEYS keys;
    // Program, verify, blank-check, examine, secure and erase: QSPI serves all but secure.
    PGMALGO::gen_operation_keys(0x9F, "FAM:QSPI:", PGMALGO_ENGINE_QSPI, &keys);
    EXPECT_EQ(keys, (KEYS{{"FAM:QSPI:BLANK_CHECK", PGMALGO_ENGINE_QSPI},
                          {"FAM:QSPI:ERASE", PGMALGO_ENGINE_QSPI},
                          {"FAM:QSPI:EXAMINE", PGMALGO_ENGINE_QSPI},
                          {"FAM:QSPI:PROGRAM", PGMALGO_ENGINE_QSPI},
                          {"FAM:QSPI:VERIFY", PGMALGO_ENGINE_QSPI}}));

    KEYS config;
    // Mask 0x3 asks for program and verify, but the configuration engine serves only the first, so
    // one key results.
    PGMALGO::gen_operation_keys(0x3, "FAM:CONFIG:", PGMALGO_ENGINE_CONFIG, &config);
    EXPECT_EQ(config, (KEYS{{"FAM:CONFIG:PROGRAM", PGMALGO_ENGINE_CONFIG}}));

    KEYS trace;
    PGMALGO::gen_operation_keys(0x1000, "FAM:DEBUG_TRACE:", PGMALGO_ENGINE_DEBUG_TRACE, &trace);
    EXPECT_EQ(trace.count("FAM:DEBUG_TRACE:TRACE"), 1u);
}

TEST(PgmalgoKeys, DataBaseFlagsSayWhatARunNeeds)
{
    struct CASE {
        const char* key;
        int flags;
    };
    const CASE cases[] = {
        {"FAM:CONFIG:PROGRAM", int(PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT)},
        {"FAM:QSPI:PROGRAM", int(PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT | PGMALGO_FLAG_COMBINED)},
        {"FAM:QSPI:BLANK_CHECK", int(PGMALGO_FLAG_BLANK_CHECK | PGMALGO_FLAG_COMBINED)},
        {"FAM:QSPI:EXAMINE", int(PGMALGO_FLAG_EXAMINE | PGMALGO_FLAG_READ_BACK)},
        {"FAM:PUF:EXAMINE", int(PGMALGO_FLAG_EXAMINE | PGMALGO_FLAG_READ_BACK)},
        {"FAM:ATTESTATION:GENERATE_VPCS_URL", int(PGMALGO_FLAG_READ_BACK)},
        {"no colon", 0},
        {"FAM:QSPI:UNKNOWN", 0},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(PGMALGO::get_algo_db_info(c.key).flags, c.flags) << c.key;
    // A negative value differs from the 0 that unknown keys give above: here the engine is still
    // recognised.
    EXPECT_LT(PGMALGO::get_algo_db_info("FAM:SDMMC:VERIFY").flags, 0);
    EXPECT_EQ(PGMALGO::get_algo_db_info("FAM:SDMMC:VERIFY").engine_type, PGMALGO_ENGINE_SDMMC);
}

TEST(PgmalgoKeys, OperationFlagsAndHelpers)
{
    EXPECT_EQ(PGMALGO::get_operation_flags(0x1 | 0x8 | 0x80 | 0x40),
              PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_EXAMINE | PGMALGO_FLAG_ERASE | PGMALGO_FLAG_ISP_CLAMP);
    EXPECT_EQ(PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_SDM_UTIL), "SDM_UTIL");
    // A value outside the enumeration gets a fallback name.
    EXPECT_EQ(PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TYPE(99)), "UNKNOWN");

    const uint8_t in[3] = {0x01, 0x80, 0xF0};
    uint8_t out[3] = {};
    // The bits are mirrored within each byte while the bytes keep their places: 0x01 becomes 0x80
    // at index 0, and 0xF0 becomes 0x0F at index 2.
    PGMALGO::reverse_data_bytes(in, out, 3);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0x0F);
}

} // namespace
