/*
 * Checks a hash table that maps option names to numbers: exact hash values, growth past the
 * initial 61 buckets, and a repeated name. The growth test fills its vector of names completely
 * before the first insert, so the character pointers it passes stay valid for the whole test.
 */
#include "pgm/pgmtcl/pgmtcl_name_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PgmtclNameTable, HashMixesSignedCharacters)
{
    EXPECT_EQ(PGMTCL_NAME_TABLE::hash(""), 0u);
    // h = 0 ^ (0 + 0 + 'a') = 97; then h ^= (97 << 5) + (97 >> 2) + 'b' = 97 ^ (3104 + 24 + 98).
    EXPECT_EQ(PGMTCL_NAME_TABLE::hash("ab"), 97u ^ 3226u);
    // A byte above 0x7F counts as a negative value.
    EXPECT_EQ(PGMTCL_NAME_TABLE::hash("\xff"), 0xFFFFFFFFu);
}

TEST(PgmtclNameTable, GrowsAndKeepsEveryEntry)
{
    std::vector<std::string> names;
    for (int index = 0; index < 200; ++index) {
        names.push_back("option_" + std::to_string(index));
    }
    PGMTCL_NAME_TABLE table;
    EXPECT_EQ(table.bucket_count(), 61u);
    for (size_t index = 0; index < names.size(); ++index) {
        table.insert(names[index].c_str(), static_cast<uint32_t>(index));
        // The division drops the remainder: 51 entries give 12 * 5 = 60 and still fit 61 buckets,
        // while 52 give 65, so the table must have grown by then.
        EXPECT_LE((table.size() / 4) * 5, table.bucket_count()) << "after " << table.size();
    }
    EXPECT_GT(table.bucket_count(), 61u);
    for (size_t index = 0; index < names.size(); ++index) {
        const uint32_t* value = table.find(names[index].c_str());
        ASSERT_NE(value, nullptr) << names[index];
        EXPECT_EQ(*value, index);
    }
    EXPECT_EQ(table.find("option_200"), nullptr);
}

TEST(PgmtclNameTable, SecondInsertOfANameKeepsTheFirst)
{
    PGMTCL_NAME_TABLE table;
    table.insert("cable", 4);
    const std::string same = "cable";  // another pointer to an equal text
    table.insert(same.c_str(), 9);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(*table.find("cable"), 4u);
}

}  // namespace
