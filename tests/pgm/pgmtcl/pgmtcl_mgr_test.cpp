#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include "platform/corelib/corelib_general.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(PgmtclMgr, OneManagerWithOneProgrammer)
{
    PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
    EXPECT_EQ(&PGMTCL_MGR::get_manager(), &manager);
    EXPECT_NE(manager.get_programmer(), nullptr);
}

TEST(PgmtclMgr, NoParserForMissingFilesOrUnknownKinds)
{
    PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
    const std::string folder = gen_get_temp_path();
    EXPECT_EQ(manager.get_file_parser(FIO_PATH(folder + "/no_such_file.pof"), nullptr), nullptr);
    const std::string text_file = folder + "/pgmtcl_mgr_test_" + std::to_string(::getpid()) + ".txt";
    std::FILE* file = std::fopen(text_file.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("not a programming file", file);
    std::fclose(file);
    EXPECT_EQ(manager.get_file_parser(FIO_PATH(text_file), nullptr), nullptr);
    std::remove(text_file.c_str());
}

TEST(PgmtclMgr, SupportedFileTypesInReportOrder)
{
    // The file service's numbers of SOF, PMSF, RBF, RPD, JIC, POF, CCERT and key files, the same
    // on every call.
    const std::vector<int> expected = {76, 86, 83, 97, 99, 77, 227, 219};
    for (int call = 0; call < 2; ++call) {
        const std::vector<FIO_FILE_TYPE> types = PGMTCL_MGR::get_manager().get_supported_file_ext();
        EXPECT_EQ(std::vector<int>(types.begin(), types.end()), expected) << call;
    }
}

// The numbers are the file service's own: a caller compares them with file types it gets elsewhere.
TEST(PgmtclMgr, SupportedFileTypesAreTheFileServiceNumbers)
{
    std::vector<int> numbers;
    for (FIO_FILE_TYPE type : PGMTCL_MGR::get_manager().get_supported_file_ext())
        numbers.push_back(int(type));
    EXPECT_EQ(numbers, (std::vector<int>{76, 86, 83, 97, 99, 77, 227, 219}));
}

}  // namespace
