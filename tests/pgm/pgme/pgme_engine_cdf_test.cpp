/*
 * Checks that a programmer carries a chain description from reading it to the CDF, SVF and Jam
 * files it writes, and how device lookup treats a bitstream file made for a device other than the
 * element's. The input files are built in a temporary directory, and the chain that read_cdf fills
 * feeds the three writers, so it has to succeed first. Internal errors are checked by turning them
 * into exceptions through a message hook.
 */
#include "pgm/pgme/pgme_engine.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "support/proglib_cdf_builder.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace
{
// While an object of this type lives, an internal error throws a runtime_error with the text,
// module and file joined by '|', so that a test can catch it and compare all three. The destructor
// removes the hook, also when an assertion leaves the test early.
struct INTERNAL_ERROR_THROWS
{
    INTERNAL_ERROR_THROWS()
    {
        msg_set_internal_error_hook([](const std::string& text, const char* module, const char* file, int) {
            throw std::runtime_error(text + "|" + module + "|" + file);
        });
    }
    ~INTERNAL_ERROR_THROWS() { msg_set_internal_error_hook(nullptr); }
};

std::string read_text(const std::string& path)
{
    MEM_BYTES bytes;
    fio_read_file(path, &bytes);
    return std::string(bytes.begin(), bytes.end());
}
}

TEST(PgmeEngineCdf, ChainDescriptionAndFileWritersGoThroughTheProgrammer)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 8).write(dir.file("a.sof"));
    PGMTEST_CDF cdf;
    cdf.mode = PGM_MODE_JTAG;
    cdf.add("ar5c10", PGM_OP_PROGRAM, dir.file("a.sof"));
    ASSERT_TRUE(cdf.write(dir.file("in.cdf")));

    PGME_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    // Mode and value start out different from what the file should give, so the mode check below
    // can only pass if read_cdf has set it.
    PGM_PROGRAMMING_MODE mode = PGM_MODE_PASSIVE_SERIAL;
    unsigned long value = 1;
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(dir.file("in.cdf")), mode, chain, value, nullptr, true));
    // The chain holds plain pointers, and the element read from the file is the caller's to
    // delete; the vector stays usable while this owner lives.
    std::unique_ptr<PGM_CHAIN_ELEMENT> owned(chain.at(0));
    EXPECT_EQ(mode, PGM_MODE_JTAG);
    // The file was made with 8 bytes of data, 64 bits.
    EXPECT_EQ(chain[0]->get_bitstream_size(), 64u);
    ASSERT_TRUE(programmer.write_cdf(FIO_PATH(dir.file("out.cdf")), mode, chain, 5));
    EXPECT_NE(read_text(dir.file("out.cdf")).find("device \"ar5c10\" ops=0x1"), std::string::npos);

    // Whatever the caller passes, the SVF file's clock is 10 MHz.
    ASSERT_TRUE(programmer.generate_svf_files(&chain, FIO_PATH(dir.file("out.svf")), 3, true, "title", 0));
    const std::string svf = read_text(dir.file("out.svf"));
    EXPECT_NE(svf.find("FREQUENCY 1.00E+07 HZ;"), std::string::npos);
    // A reverse search limited to position 0 matches only if the text begins with the title line.
    EXPECT_EQ(svf.rfind("! title\n", 0), 0u);
    ASSERT_TRUE(programmer.generate_jam_files(&chain, FIO_PATH(dir.file("out.jam"))));
    EXPECT_NE(read_text(dir.file("out.jam")).find("ACTION CONFIGURE"), std::string::npos);
}

// lookup_device(element, scheme, x, y, z) passes y as the file-device choice and x as the data choice.
TEST(PgmeEngineCdf, LookupDevicePassesItsFlagsInTheLibraryOrder)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c25", 8).write(dir.file("b.sof"));
    PGME_PROGRAMMER programmer;
    // Each block needs its own element: a successful lookup replaces the device, and the next
    // block must start again from ar5c10 with a file made for ar5c25.
    const auto fresh = [&] {
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
        element->set_path(FIO_PATH(dir.file("b.sof")));
        return element;
    };
    {
        // y false: the file's device must be the element's, so it is refused.
        PGMTEST_MESSAGE_RECORDER messages;
        auto element = fresh();
        EXPECT_FALSE(programmer.lookup_device(element.get(), PGMIO_SCHEME_DEFAULT, true, false, true));
        EXPECT_NE(messages.errors().find("for device ar5c25"), std::string::npos);
    }
    {
        // y true, x true: the file's device replaces the element's and the data is kept.
        auto element = fresh();
        ASSERT_TRUE(programmer.lookup_device(element.get(), PGMIO_SCHEME_DEFAULT, true, true, false));
        EXPECT_EQ(element->get_device()->get_name(), "ar5c25");
        EXPECT_NE(element->get_bitfield(), nullptr);
    }
    {
        // x false: the device is found, the data is not kept.
        auto element = fresh();
        ASSERT_TRUE(programmer.lookup_device(element.get(), PGMIO_SCHEME_DEFAULT, false, true, false));
        EXPECT_EQ(element->get_device()->get_name(), "ar5c25");
        EXPECT_EQ(element->get_bitfield(), nullptr);
    }
}

// The old lookup takes no flags and acts like the new one with x and y both true: it adopts the
// file's device and keeps the data.
TEST(PgmeEngineCdf, OldLookupDeviceAndOldReadCdf)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c25", 8).write(dir.file("b.sof"));
    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    element.set_path(FIO_PATH(dir.file("b.sof")));
    ASSERT_TRUE(PGME_PROGRAMMER::old_lookup_device(&element));
    EXPECT_EQ(element.get_device()->get_name(), "ar5c25");
    EXPECT_EQ(element.get_bitstream_size(), 64u);

    // A file that cannot be read leaves bitfield and device as they were.
    PGM_CHAIN_ELEMENT unreadable(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    unreadable.set_path(FIO_PATH(dir.file("missing.sof")));
    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_FALSE(PGME_PROGRAMMER::old_lookup_device(&unreadable));
    EXPECT_EQ(unreadable.get_device()->get_name(), "ar5c10");
    EXPECT_EQ(unreadable.get_bitfield(), nullptr);

    INTERNAL_ERROR_THROWS hook;
    EXPECT_THROW(
        {
            try
            {
                PGME_PROGRAMMER::old_lookup_device(nullptr);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "element cannot be null|PGME|pgm/pgme/pgme_engine");
                // Thrown again so that EXPECT_THROW sees it too; the inner catch is there only to
                // compare the text.
                throw;
            }
        },
        std::runtime_error);
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    // The hook is still installed here, so an internal error reaches the test as the expected
    // exception.
    EXPECT_THROW(PGME_PROGRAMMER::old_read_cdf(FIO_PATH(dir.file("x.cdf")), mode, chain), std::runtime_error);
}
