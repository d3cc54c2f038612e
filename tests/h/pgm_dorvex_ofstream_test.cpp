/*
 * Exercises dorvex_ofstream on real files: every test gets an empty folder named after itself,
 * opens a stream in it, and judges the outcome by the stream's state bits, by what exists on disk
 * and by reading files back in binary. The cases run from plain writes through a second open on an
 * open stream to names the open must refuse. A stream is closed before its file is read back,
 * since buffered bytes would otherwise be missing.
 */
#include "h/pgm_dorvex_ofstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class DorvexOfstream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder = fs::path(::testing::TempDir()) /
                   ("dorvex_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left under the same name.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path m_folder;
};

TEST_F(DorvexOfstream, WritesBinaryDataToTheNamedFile)
{
    const fs::path path = m_folder / "dump.bin";
    dorvex_ofstream out;
    out.open(path.string(), std::ios::out | std::ios::binary, dorvex_ofstream::SHARE_DENY_NONE);
    ASSERT_TRUE(out.good());
    // The explicit length carries the leading zero byte, and the newline would reveal any text
    // translation.
    out.write("\x00\x01\n\xff", 4);
    out.close();
    EXPECT_EQ(contents(path), std::string("\x00\x01\n\xff", 4));
}

TEST_F(DorvexOfstream, RelativePathsAreMadeAbsolute)
{
    const fs::path previous = fs::current_path();
    fs::current_path(m_folder);
    dorvex_ofstream out;
    out.open("relative.txt", std::ios::binary, dorvex_ofstream::SHARE_DENY_NONE);
    out << "x";
    out.close();
    // The working directory belongs to the whole process, so it is put back before the folder is
    // removed.
    fs::current_path(previous);
    EXPECT_EQ(contents(m_folder / "relative.txt"), "x");
}

TEST_F(DorvexOfstream, SecondOpenLeavesTheFirstFileAndTheStateAlone)
{
    dorvex_ofstream out;
    out.open((m_folder / "first.txt").string(), std::ios::out, dorvex_ofstream::SHARE_DENY_NONE);
    // A marker: a second open that cleared the state or added failbit would change it.
    out.setstate(std::ios::eofbit);
    out.open((m_folder / "second.txt").string(), std::ios::out, dorvex_ofstream::SHARE_DENY_NONE);
    EXPECT_EQ(out.rdstate(), std::ios::eofbit);
    EXPECT_FALSE(fs::exists(m_folder / "second.txt"));
    // With eofbit still set, the insertion below would write nothing.
    out.clear();
    out << "first";
    out.close();
    EXPECT_EQ(contents(m_folder / "first.txt"), "first");
}

TEST_F(DorvexOfstream, MissingFolderSetsFailbit)
{
    dorvex_ofstream out;
    out.open((m_folder / "missing" / "file.bin").string(), std::ios::out | std::ios::binary,
             dorvex_ofstream::SHARE_DENY_NONE);
    EXPECT_TRUE(out.fail());
    EXPECT_FALSE(out.is_open());
}

TEST_F(DorvexOfstream, ALinkOrFifoAtTheNameFailsAndANewFileIsPrivate)
{
    std::ofstream(m_folder / "victim.txt") << "keep";
    fs::create_symlink(m_folder / "victim.txt", m_folder / "link.bin");
    ASSERT_EQ(mkfifo((m_folder / "fifo.bin").c_str(), 0600), 0);
    // Nothing reads the fifo, so an open that waited for a reader would hang here.
    for (const char* name : {"link.bin", "fifo.bin"}) {
        dorvex_ofstream out;
        out.open((m_folder / name).string(), std::ios::out | std::ios::binary, dorvex_ofstream::SHARE_DENY_NONE);
        EXPECT_TRUE(out.fail()) << name;
    }
    EXPECT_EQ(contents(m_folder / "victim.txt"), "keep");

    // With no umask the mode comes from the open alone; a umask of 077 would hide a request for
    // 0666.
    const mode_t umask_before = umask(0);
    dorvex_ofstream out;
    out.open((m_folder / "new.bin").string(), std::ios::out | std::ios::binary, dorvex_ofstream::SHARE_DENY_NONE);
    umask(umask_before);
    ASSERT_TRUE(out.good());
    EXPECT_EQ(fs::status(m_folder / "new.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
