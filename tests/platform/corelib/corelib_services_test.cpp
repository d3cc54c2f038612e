#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_threads.h"
#include "support/file_size_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <cstring>

namespace {

class TEMP_FOLDER
{
public:
    TEMP_FOLDER()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corelibXXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TEMP_FOLDER() { std::filesystem::remove_all(path); }
    std::string path;
};

// The settings these tests use beside the engine's, registered as a library registers its own: the
// reader holds every line of a settings file to the registered rows.
constexpr int ANY_MIN = INT_MIN;
constexpr CFG_SETTING TEST_SETTINGS[] = {
    {.name = "PGM_ENABLE_X", .kind = CFG_KIND::SWITCH, .default_value = "off"},
    {.name = "PGM_RETRIES", .kind = CFG_KIND::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_A", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_B", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_C", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_D", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_HEX", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_DEC", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "pgme_name", .kind = CFG_KIND::TEXT},
    {.name = "PGM_GONE", .kind = CFG_KIND::TEXT},
    {.name = "PGM_NEW", .kind = CFG_KIND::TEXT},
    {.name = "user.1", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "user.2", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "user.3", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "user.4", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "user.5", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "user.6", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    {.name = "user.7", .kind = CFG_KIND::NUMBER, .min = ANY_MIN, .max = INT_MAX, .default_value = "0"},
    // One of each kind, for the reader's checks.
    {.name = "test_switch", .kind = CFG_KIND::SWITCH, .default_value = "off"},
    {.name = "TEST_COUNT", .kind = CFG_KIND::NUMBER, .min = 1, .max = 3, .default_value = "2"},
    {.name = "test_bits", .kind = CFG_KIND::BITS, .bits = 0x5, .default_value = "0"},
    {.name = "test_text", .kind = CFG_KIND::TEXT},
    {.name = "user.901", .kind = CFG_KIND::SWITCH, .default_value = "off"},
    {.name = "user.902", .kind = CFG_KIND::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "user.903", .kind = CFG_KIND::BITS, .bits = 0x400, .default_value = "0"},
    // A setting two readers read with defaults of their own.
    {.name = "test_two_readers", .kind = CFG_KIND::SWITCH, .default_value = "off"},
    {.name = "test_two_readers", .kind = CFG_KIND::SWITCH, .default_value = "on"},
};
const CFG_SETTINGS_REGISTRAR test_settings_registrar(TEST_SETTINGS, std::size(TEST_SETTINGS));

} // namespace

TEST(Settings, NamedAndNumberedSurviveWriteAndReadBack)
{
    TEMP_FOLDER folder;
    cfg_set_settings_folder(folder.path);
    cfg_clear_all();
    cfg_set_on("PGM_ENABLE_X", true);
    cfg_set_int_value("PGM_RETRIES", 0x20);
    cfg_set_string_value("pgme_name", "a value with spaces");
    cfg_set_user_ini_int_value(97, 0x100);
    ASSERT_TRUE(cfg_write_user_ini_file());

    cfg_clear_all();
    EXPECT_FALSE(cfg_is_on("PGM_ENABLE_X"));
    ASSERT_TRUE(cfg_read_ini_file());
    EXPECT_TRUE(cfg_is_on("PGM_ENABLE_X", false));
    EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 0), 0x20);
    EXPECT_EQ(cfg_get_string_value("pgme_name"), "a value with spaces");
    EXPECT_EQ(cfg_get_user_ini_int_value(97), 0x100);
    EXPECT_TRUE(cfg_user_ini_is_on(97));
    EXPECT_FALSE(cfg_user_ini_is_on(83, false));
    EXPECT_TRUE(cfg_user_ini_is_on(83, true));
}

TEST(Settings, DefaultsWhenMissingOrUnreadable)
{
    cfg_clear_all();
    cfg_set_string_value("PGM_BAD_INT", "12abc");
    EXPECT_EQ(cfg_get_int_value("PGM_BAD_INT", 7), 7);
    EXPECT_EQ(cfg_get_int_value("PGM_MISSING", 9), 9);
    EXPECT_TRUE(cfg_is_on("PGM_MISSING", true));
}

// Each test runs in its own process, so the first setting asked for here is the process's first.
TEST(Settings, TheFileIsReadBeforeTheFirstSettingIsAskedFor)
{
    TEMP_FOLDER folder;
    {
        std::ofstream file(folder.path + "/pgm_settings.ini");
        file << "PGM_RETRIES=0x20\nuser.7=5\n";
    }
    setenv("PGM_SETTINGS_DIR", folder.path.c_str(), 1);
    EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 0), 0x20);
    EXPECT_EQ(cfg_get_user_ini_int_value(7, 0), 5);
    // Read once: a later change of the file is not seen until it is read again on purpose.
    {
        std::ofstream file(folder.path + "/pgm_settings.ini");
        file << "PGM_RETRIES=1\n";
    }
    EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 0), 0x20);
    ASSERT_TRUE(cfg_read_ini_file());
    EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 0), 1);
}

TEST(Settings, NumbersParseStrictly)
{
    TEMP_FOLDER folder;
    {
        std::ofstream file(folder.path + "/pgm_settings.ini");
        file << "user.4294967297=5\nuser.1=0x-10\nuser.2=2147483648\nuser.3=-7\nuser.4=0x7FFFFFFF\n"
                "PGM_A=0x-10\nPGM_B=4294967297\nPGM_C=0x\nPGM_D=-12\n";
    }
    cfg_set_settings_folder(folder.path);
    ASSERT_TRUE(cfg_read_ini_file());
    EXPECT_EQ(cfg_get_user_ini_int_value(1, 9), 9);
    EXPECT_EQ(cfg_get_user_ini_int_value(2, 9), 9);
    EXPECT_EQ(cfg_get_user_ini_int_value(3, 9), -7);
    EXPECT_EQ(cfg_get_user_ini_int_value(4, 9), 0x7FFFFFFF);
    // user.4294967297 does not wrap onto user.1.
    EXPECT_EQ(cfg_get_user_ini_int_value(1, 9), 9);
    const struct { const char* name; int expected; } named[] = {{"PGM_A", 9}, {"PGM_B", 9}, {"PGM_C", 9}, {"PGM_D", -12}};
    for (const auto& row : named)
        EXPECT_EQ(cfg_get_int_value(row.name, 9), row.expected) << row.name;
}

TEST(Settings, TheWriterFollowsNoLinkAndKeepsTheFilePrivate)
{
    TEMP_FOLDER folder;
    const std::string victim = folder.path + "/victim";
    {
        std::ofstream file(victim);
        file << "untouched\n";
    }
    // Links planted under the names a writer with a fixed temporary name would use.
    ASSERT_EQ(symlink(victim.c_str(), (folder.path + "/pgm_settings.ini.new").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (folder.path + "/pgm_settings.ini.tmp").c_str()), 0);
    cfg_set_settings_folder(folder.path);
    cfg_clear_all();
    cfg_set_int_value("PGM_RETRIES", 3);
    ASSERT_TRUE(cfg_write_user_ini_file());

    std::ifstream check(victim);
    std::string line;
    std::getline(check, line);
    EXPECT_EQ(line, "untouched");
    struct stat status {};
    ASSERT_EQ(lstat((folder.path + "/pgm_settings.ini").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path))
        ++files;
    EXPECT_EQ(files, 4u) << "no temporary file is left behind";
    cfg_clear_all();
    ASSERT_TRUE(cfg_read_ini_file());
    EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 0), 3);
}

TEST(Settings, ASettingsFileThatIsALinkStaysOne)
{
    // The user keeps the real file elsewhere and links it in: a save writes the file the link names.
    TEMP_FOLDER folder;
    const std::string real = folder.path + "/kept/settings.txt";
    std::filesystem::create_directories(folder.path + "/kept");
    {
        std::ofstream file(real);
        file << "# mine\nPGM_RETRIES=1\n";
    }
    ASSERT_EQ(symlink("kept/settings.txt", (folder.path + "/pgm_settings.ini").c_str()), 0);
    cfg_set_settings_folder(folder.path);
    cfg_clear_all();
    ASSERT_TRUE(cfg_read_ini_file());
    cfg_set_int_value("PGM_RETRIES", 3);
    ASSERT_TRUE(cfg_write_user_ini_file());

    EXPECT_TRUE(std::filesystem::is_symlink(folder.path + "/pgm_settings.ini"));
    std::ifstream check(real);
    std::string comment, setting;
    std::getline(check, comment);
    std::getline(check, setting);
    EXPECT_EQ(comment, "# mine");
    EXPECT_EQ(setting, "PGM_RETRIES=3");
}

namespace {

// The settings warnings posted while it lives: "path: reason" each.
struct SETTINGS_WARNINGS
{
    std::vector<std::string> texts;
    SETTINGS_WARNINGS()
    {
        msg_set_sink([this](const MSG_RECORD& r) {
            EXPECT_EQ(r.type, MSG_WARNING);
            EXPECT_EQ(r.id, 289001u);
            texts.push_back(r.text);
        });
    }
    ~SETTINGS_WARNINGS() { msg_set_sink(nullptr); }
};

std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace

TEST(Settings, AFileThatCannotBeReadWarnsOnceWithItsReason)
{
    struct CASE
    {
        const char* what;
        void (*plant)(const std::string& file);
        const char* reason;
    };
    const CASE cases[] = {
        {"folder", [](const std::string& file) { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, "it is a folder"},
        {"FIFO", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         "it is a pipe or socket, not a regular file"},
        {"device", [](const std::string& file) { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); },
         "it is a device, not a regular file"},
        {"loop", [](const std::string& file) { ASSERT_EQ(symlink(file.c_str(), file.c_str()), 0); },
         "Too many levels of symbolic links"},
        // Sparse: as large as the limit allows and one byte more, with no disk space taken.
        {"too large",
         [](const std::string& file) {
             std::ofstream{file};
             ASSERT_EQ(truncate(file.c_str(), FIO_READ_FILE_LIMIT + 1), 0);
         },
         "it is larger than"},
        {"larger than a settings file",
         [](const std::string& file) {
             std::ofstream{file};
             ASSERT_EQ(truncate(file.c_str(), CFG_SETTINGS_FILE_MOST + 1), 0);
         },
         "it is 1048577 bytes, more than a settings file needs (at most 1048576)"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        TEMP_FOLDER folder;
        const std::string file = folder.path + "/pgm_settings.ini";
        c.plant(file);
        cfg_set_settings_folder(folder.path);
        cfg_clear_all();
        SETTINGS_WARNINGS warnings;
        cfg_read_ini_file();
        EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 4), 4);
        cfg_read_ini_file();  // read again, as a run does: no second warning
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_EQ(warnings.texts[0].rfind("Settings file " + file + ": it cannot be read (" + c.reason, 0), 0u)
            << warnings.texts[0];
        EXPECT_NE(warnings.texts[0].find("the default settings apply"), std::string::npos);
        // A file that cannot be read is never replaced.
        cfg_set_int_value("PGM_RETRIES", 3);
        EXPECT_FALSE(cfg_write_user_ini_file());
    }
}

TEST(Settings, AFolderTheUserNamedMustBeThereButTheDefaultOneMayBeMissing)
{
    TEMP_FOLDER folder;
    const std::string not_a_folder = folder.path + "/plain";
    std::ofstream(not_a_folder) << "x\n";
    SETTINGS_WARNINGS warnings;

    setenv("PGM_SETTINGS_DIR", (folder.path + "/missing").c_str(), 1);
    EXPECT_EQ(cfg_get_int_value("PGM_RETRIES", 4), 4);
    setenv("PGM_SETTINGS_DIR", not_a_folder.c_str(), 1);
    cfg_read_ini_file();
    cfg_read_ini_file();
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{
                                  "Settings file " + folder.path + "/missing/pgm_settings.ini: its folder, named by "
                                  "PGM_SETTINGS_DIR, cannot be used (No such file or directory); the default settings apply",
                                  "Settings file " + not_a_folder + "/pgm_settings.ini: its folder, named by "
                                  "PGM_SETTINGS_DIR, is not a folder; the default settings apply"}));

    // The default folder, which no one named, not made yet; then made, without a settings file.
    warnings.texts.clear();
    unsetenv("PGM_SETTINGS_DIR");
    setenv("XDG_CONFIG_HOME", (folder.path + "/config").c_str(), 1);
    cfg_read_ini_file();
    std::filesystem::create_directories(folder.path + "/config/chainprog");
    cfg_read_ini_file();
    setenv("PGM_SETTINGS_DIR", (folder.path + "/config/chainprog").c_str(), 1);
    cfg_read_ini_file();
    EXPECT_EQ(warnings.texts, std::vector<std::string>{});
}

TEST(Settings, LinesThatAreNotSettingsWarnOnceAndTheOthersAreRead)
{
    TEMP_FOLDER folder;
    std::ofstream(folder.path + "/pgm_settings.ini") << "PGM_A=1\n# a note\n\ngarbage\n=5\nuser.x=1\nuser.4=2\n";
    cfg_set_settings_folder(folder.path);
    SETTINGS_WARNINGS warnings;
    cfg_read_ini_file();
    cfg_read_ini_file();
    EXPECT_EQ(cfg_get_int_value("PGM_A", 0), 1);
    EXPECT_EQ(cfg_get_user_ini_int_value(4, 0), 2);
    EXPECT_EQ(warnings.texts, std::vector<std::string>{"Settings file " + folder.path + "/pgm_settings.ini: 3 lines, "
                                                       "the first line 4, are not name=value; they are ignored"});
}

// A numbered setting's value that is no number it can hold is told with what is wrong with it, not
// as a line that is no setting; a setting given twice is told, and the last one stands.
TEST(Settings, AWrongValueAndASettingGivenTwiceAreToldAndTheLastOneStands)
{
    TEMP_FOLDER folder;
    const std::string file = folder.path + "/pgm_settings.ini";
    std::ofstream(file) << "user.97=0x80000000\nuser.85=on\nuser.84=-3000000000\nPGM_A=1\nuser.4=2\nPGM_A=7\n"
                           "user.4=0x10\n";
    cfg_set_settings_folder(folder.path);
    SETTINGS_WARNINGS warnings;
    cfg_read_ini_file();
    EXPECT_EQ(cfg_get_int_value("PGM_A", 0), 7);
    EXPECT_EQ(cfg_get_user_ini_int_value(4, 0), 0x10);
    EXPECT_EQ(cfg_get_user_ini_int_value(97, -1), -1);
    const std::string out_of_range =
        "is out of range (a numbered setting holds -2147483648 to 2147483647, 0x0 to 0x7FFFFFFF); the line is ignored";
    const std::string in = "Settings file " + file + ": ";
    EXPECT_EQ(warnings.texts,
              (std::vector<std::string>{
                  in + "line 1: the value of user.97, 0x80000000, " + out_of_range,
                  in + "line 2: the value of user.85, on, is not a number (decimal, or hexadecimal after 0x); the line "
                       "is ignored",
                  in + "line 3: the value of user.84, -3000000000, " + out_of_range,
                  in + "line 6 sets PGM_A again (line 4 set it first); the last one stands",
                  in + "line 7 sets user.4 again (line 5 set it first); the last one stands",
              }));
}

// Each line is held to its setting's row: a value the setting does not take is told with what the
// setting takes, and the line is ignored, so the default stands, or the value another line of the
// file gives; a name no row has is told with the nearest name (the case aside for a named setting,
// by number for a numbered one) and has no effect; a bit word keeps the bits its setting takes.
// The warnings come in the order of the lines they name.
TEST(Settings, EachLineIsHeldToItsSettingsRow)
{
    struct CASE
    {
        const char* file;
        const char* name;     // the setting looked at afterwards
        const char* held;     // the value held afterwards, "" for none
        std::vector<const char*> warnings;  // each after "Settings file FILE: "
    };
    const CASE cases[] = {
        {"test_switch=True", "test_switch", "True", {}},
        {"test_switch=0x10", "test_switch", "0x10", {}},
        {"test_switch=enabled", "test_switch", "",
         {"line 1: test_switch takes on or off, not enabled; the line is ignored and its default, off, applies"}},
        {"TEST_COUNT=3", "TEST_COUNT", "3", {}},
        {"TEST_COUNT=4", "TEST_COUNT", "",
         {"line 1: TEST_COUNT takes 1 to 3, not 4; the line is ignored and its default, 2, applies"}},
        {"TEST_COUNT=two", "TEST_COUNT", "",
         {"line 1: TEST_COUNT takes 1 to 3, not two; the line is ignored and its default, 2, applies"}},
        {"test_bits=0x4", "test_bits", "0x4", {}},
        {"test_bits=0x6", "test_bits", "0x4",
         {"line 1: test_bits takes bits of 0x5, not 0x2 (of 0x6); those bits are ignored and 0x4 applies"}},
        {"test_bits=0x2", "test_bits", "0x0",
         {"line 1: test_bits takes bits of 0x5, not 0x2 (of 0x2); those bits are ignored and 0x0 applies"}},
        {"user.903=0x401", "user.903", "1024",
         {"line 1: user.903 takes bits of 0x400, not 0x1 (of 0x401); those bits are ignored and 0x400 applies"}},
        {"test_text= any text at all", "test_text", "any text at all", {}},
        {"user.901=7", "user.901", "7", {}},
        {"user.901=on", "user.901", "",
         {"line 1: the value of user.901, on, is not a number (decimal, or hexadecimal after 0x); the line is ignored"}},
        {"user.902=-5", "user.902", "",
         {"line 1: user.902 takes 0 or more, not -5; the line is ignored and its default, 0, applies"}},
        {"TEST_SWITCH=1", "TEST_SWITCH", "1",
         {"line 1: no setting is named TEST_SWITCH (the nearest is test_switch); the line has no effect"}},
        {"test_swich=1", "test_swich", "1",
         {"line 1: no setting is named test_swich (the nearest is test_switch); the line has no effect"}},
        {"user.900=1", "user.900", "1",
         {"line 1: no setting is named user.900 (the nearest is user.901); the line has no effect"}},
        {"user.-1=1", "user.-1", "1",
         {"line 1: no setting is named user.-1 (the nearest is user.1); the line has no effect"}},
        // What applies in place of an ignored line is what the whole file leaves.
        {"test_switch=1\ntest_switch=bogus\n", "test_switch", "1",
         {"line 2: test_switch takes on or off, not bogus; the line is ignored and line 1's value, 1, stands"}},
        {"TEST_COUNT=9\nTEST_COUNT=3\n", "TEST_COUNT", "3",
         {"line 1: TEST_COUNT takes 1 to 3, not 9; the line is ignored and line 2's value, 3, stands"}},
        {"test_two_readers=maybe", "test_two_readers", "",
         {"line 1: test_two_readers takes on or off, not maybe; the line is ignored and its default, off or on as "
          "each of its readers gives it, applies"}},
        // A comment takes a line of its own.
        {"# on\ntest_switch=1 # on", "test_switch", "",
         {"line 2: test_switch takes on or off, not 1 # on (a comment takes a line of its own); the line is ignored "
          "and its default, off, applies"}},
        // An editor's byte-order mark is no part of the first name.
        {"\xEF\xBB\xBFtest_switch=on\n", "test_switch", "on", {}},
        {"garbage\ntest_swich=1\nTEST_COUNT=4\ntest_swich=2\n", "test_swich", "2",
         {"line 1 is not name=value; it is ignored",
          "line 2: no setting is named test_swich (the nearest is test_switch); the line has no effect",
          "line 3: TEST_COUNT takes 1 to 3, not 4; the line is ignored and its default, 2, applies",
          "line 4: no setting is named test_swich (the nearest is test_switch); the line has no effect",
          "line 4 sets test_swich again (line 2 set it first); the last one stands"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.file);
        TEMP_FOLDER folder;
        std::ofstream(folder.path + "/pgm_settings.ini") << c.file << "\n";
        cfg_clear_all();
        cfg_set_settings_folder(folder.path);
        SETTINGS_WARNINGS warnings;
        cfg_read_ini_file();
        const std::string name = c.name;
        const std::string held = name.rfind("user.", 0) == 0
                                     ? std::to_string(cfg_get_user_ini_int_value(std::stoi(name.substr(5)), INT_MIN))
                                     : cfg_get_string_value(name, std::to_string(INT_MIN));
        EXPECT_EQ(held, *c.held ? c.held : std::to_string(INT_MIN));
        std::vector<std::string> expected;
        for (const char* warning : c.warnings)
            expected.push_back("Settings file " + folder.path + "/pgm_settings.ini: " + warning);
        EXPECT_EQ(warnings.texts, expected);
    }
}

// A file of many faulty lines gives a few warnings: each fault names its first lines, and one
// warning counts the rest. A file larger than any settings file is refused unread.
TEST(Settings, ManyFaultyLinesAreCountedNotEachWarned)
{
    TEMP_FOLDER folder;
    const std::string file = folder.path + "/pgm_settings.ini";
    constexpr std::size_t LINES = 100000;  // 400 KB
    {
        std::ofstream out(file);
        for (std::size_t i = 0; i < LINES; ++i)
            out << "a=b\n";
    }
    cfg_clear_all();
    cfg_set_settings_folder(folder.path);
    SETTINGS_WARNINGS warnings;
    cfg_read_ini_file();
    const std::string in = "Settings file " + file + ": ";
    // Line 1 names no setting; each line after it names none and sets a again: ten of each are
    // named, in the order of the lines, and one warning of each counts the rest.
    ASSERT_EQ(warnings.texts.size(), 22u);
    EXPECT_EQ(warnings.texts[0], in + "line 1: no setting is named a (the nearest is PGM_A); the line has no effect");
    EXPECT_EQ(warnings.texts[2], in + "line 2 sets a again (line 1 set it first); the last one stands");
    EXPECT_EQ(warnings.texts[19], in + std::to_string(LINES - 10) +
                                      " more lines, the first line 11, name no setting; they have no effect");
    EXPECT_EQ(warnings.texts[21], in + std::to_string(LINES - 11) +
                                      " more lines, the first line 12, set a setting again; the last line of each stands");
    EXPECT_EQ(cfg_get_string_value("a", ""), "b");
}

// A switch's words are taken in any case, and a number is a switch (0 off).
TEST(Settings, ASwitchTakesItsWordsInAnyCase)
{
    cfg_clear_all();
    const struct { const char* value; bool on; } words[] = {
        {"True", true}, {"YES", true}, {"On", true}, {"1", true}, {"0x10", true},
        {"False", false}, {"no", false}, {"OFF", false}, {"0", false},
    };
    for (const auto& word : words) {
        cfg_set_string_value("test_switch", word.value);
        EXPECT_EQ(cfg_is_on("test_switch", !word.on), word.on) << word.value;
    }
}

// A value the program changes is written back in the notation the user gave it: hexadecimal stays
// hexadecimal, its digits in the user's case (a serial flash detection rewrites setting 97 so). A
// line the reading ignored stays as the user wrote it, unless the program set its setting since.
TEST(Settings, AChangedValueKeepsTheUsersNotation)
{
    TEMP_FOLDER folder;
    const std::string file = folder.path + "/pgm_settings.ini";
    std::ofstream(file) << "user.97=0x400\nuser.5=0x1f\nuser.6=0x1\nPGM_HEX=0X10\nPGM_DEC=10\n"
                           "test_switch=enabled\nTEST_COUNT=9\nuser.902=-5\nuser.901=on\n";
    cfg_set_settings_folder(folder.path);
    cfg_read_ini_file();
    cfg_set_user_ini_int_value(97, 0x1C00);
    cfg_set_user_ini_int_value(5, 42);
    cfg_set_user_ini_int_value(6, -1);
    cfg_set_int_value("PGM_HEX", 32);
    cfg_set_int_value("PGM_DEC", 11);
    cfg_set_int_value("TEST_COUNT", 3);
    cfg_set_user_ini_int_value(901, 0);
    ASSERT_TRUE(cfg_write_user_ini_file());
    EXPECT_EQ(read_text(file), "user.97=0x1C00\nuser.5=0x2a\nuser.6=-1\nPGM_HEX=0X20\nPGM_DEC=11\n"
                               "test_switch=enabled\nTEST_COUNT=3\nuser.902=-5\nuser.901=0\n");
}

TEST(Settings, RewritingKeepsTheUsersLinesInTheirOrder)
{
    TEMP_FOLDER folder;
    const std::string file = folder.path + "/pgm_settings.ini";
    std::ofstream(file) << "# my board\nPGM_B = 2\nnot a setting\n\n# retries\nPGM_A=1\nuser.97=0x100\nPGM_GONE=1\n";
    cfg_set_settings_folder(folder.path);
    cfg_set_int_value("PGM_A", 5);
    cfg_remove_value("PGM_GONE");
    cfg_set_string_value("PGM_NEW", "x");
    cfg_set_user_ini_int_value(84, 1);
    ASSERT_TRUE(cfg_write_user_ini_file());
    // Unchanged settings keep their line as written; changed ones get the new value in place; a
    // removed one loses its line; new ones go at the end.
    EXPECT_EQ(read_text(file),
              "# my board\nPGM_B = 2\nnot a setting\n\n# retries\nPGM_A=5\nuser.97=0x100\nPGM_NEW=x\nuser.84=1\n");
}

TEST(FileIo, PathPartsAndExtensionTypes)
{
    FIO_PATH path("/data/designs/top.level.SOF");
    EXPECT_EQ(path.extension(), "SOF");
    EXPECT_EQ(path.lower_extension(), "sof");
    EXPECT_EQ(path.base(), "top.level");
    EXPECT_EQ(path.directory(), "/data/designs");
    EXPECT_EQ(fio_get_extension_type(path.extension()), FIO_EXTENSION_SOF);
    EXPECT_EQ(fio_get_extension_type(".jic"), FIO_EXTENSION_JIC);
    EXPECT_EQ(fio_get_extension_type("txt"), FIO_EXTENSION_NONE);
    EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_string(258), ".ccert");
    EXPECT_EQ(FIO_PATH("/a.b/noext").extension(), "");

    FIO_PATH temp("/tmp/AKF1234");
    temp.extension("akf", "");
    EXPECT_EQ(temp.text(), "/tmp/AKF1234.akf");
    EXPECT_EQ(FIO_PATH("rel/x.rbf").fullpath(), (std::filesystem::current_path() / "rel/x.rbf").string());
}

namespace {

std::size_t entries_in(const std::string& folder)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

} // namespace

TEST(FileIo, TheWriterReplacesOnlyAbsentNamesAndRegularFiles)
{
    struct CASE
    {
        const char* what;
        void (*plant)(const std::string& folder, const std::string& name);
        const char* reason;   // null: written
    };
    const CASE cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, nullptr},
        // Widely readable before: private after, and another name of it keeps the old content.
        {"a hard-linked file",
         [](const std::string& folder, const std::string& name) {
             std::ofstream(name) << "old";
             ASSERT_EQ(chmod(name.c_str(), 0644), 0);
             ASSERT_EQ(link(name.c_str(), (folder + "/other").c_str()), 0);
         },
         nullptr},
        {"a link to a file",
         [](const std::string& folder, const std::string& name) {
             std::ofstream(folder + "/other") << "old";
             ASSERT_EQ(symlink((folder + "/other").c_str(), name.c_str()), 0);
         },
         "it is a symbolic link, and no output file is written through one"},
        {"a dangling link",
         [](const std::string& folder, const std::string& name) {
             ASSERT_EQ(symlink((folder + "/other").c_str(), name.c_str()), 0);
         },
         "it is a symbolic link, and no output file is written through one"},
        // Opened, a FIFO without a reader would hold the writer for good.
        {"a FIFO", [](const std::string&, const std::string& name) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); },
         "it is a pipe or socket, not a regular file"},
        {"a folder", [](const std::string&, const std::string& name) { ASSERT_EQ(mkdir(name.c_str(), 0700), 0); },
         "it is a folder"},
    };
    const mode_t umask_before = umask(0);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        TEMP_FOLDER folder;
        const std::string name = folder.path + "/out.bin";
        c.plant(folder.path, name);
        const bool named = std::filesystem::exists(std::filesystem::symlink_status(name));
        const std::size_t entries = entries_in(folder.path);
        std::string reason;
        EXPECT_EQ(fio_replace_file(name, "new", &reason), c.reason == nullptr);
        EXPECT_EQ(reason, c.reason ? c.reason : "");
        EXPECT_EQ(entries_in(folder.path), entries + (c.reason == nullptr && !named ? 1 : 0))
            << "nothing is created beside it, nor left behind";
        if (std::filesystem::exists(folder.path + "/other")) {
            EXPECT_EQ(read_text(folder.path + "/other"), "old");
        }
        if (c.reason)
            continue;
        EXPECT_EQ(read_text(name), "new");
        struct stat status {};
        ASSERT_EQ(lstat(name.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    umask(umask_before);

    // A device node is never opened: even as root, /dev/null stays what it is.
    std::string reason;
    EXPECT_FALSE(fio_replace_file("/dev/null", "new", &reason));
    EXPECT_EQ(reason, "it is a device, not a regular file");
    struct stat null_status {};
    ASSERT_EQ(stat("/dev/null", &null_status), 0);
    EXPECT_TRUE(S_ISCHR(null_status.st_mode));
}

TEST(FileIo, AWriteThatFailsLeavesTheOldFile)
{
    // The disk fills up after 4 bytes.
    TEMP_FOLDER folder;
    const std::string name = folder.path + "/out.bin";
    std::ofstream(name) << "old";
    std::string reason;
    bool written = true;
    pgmtest_with_file_size_limit(4, [&] { written = fio_replace_file(name, std::string(64, 'x'), &reason); });
    EXPECT_FALSE(written);
    EXPECT_EQ(reason, std::strerror(EFBIG));
    EXPECT_EQ(read_text(name), "old");
    EXPECT_EQ(entries_in(folder.path), 1u);
}

TEST(FileIo, AMappedFileReadsTheFileAndNeverWritesIt)
{
    TEMP_FOLDER folder;
    const std::string name = folder.path + "/image.bin";
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::string bytes(3 * page + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + 1);
    std::ofstream(name, std::ios::binary) << bytes;

    FIO_MAPPED_FILE file;
    ASSERT_TRUE(file.open(name));
    ASSERT_EQ(file.size(), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), bytes);
    file.data()[0] = 0;
    file.close();
    EXPECT_EQ(read_text(name), bytes);

    // What a whole-file read refuses is refused the same way; an empty file has no bytes.
    std::string reason;
    EXPECT_FALSE(file.open(folder.path, &reason));
    EXPECT_EQ(reason, "it is a folder");
    EXPECT_FALSE(file.open(folder.path + "/none", &reason));
    EXPECT_EQ(reason, std::strerror(ENOENT));
    std::ofstream(folder.path + "/empty");
    ASSERT_TRUE(file.open(folder.path + "/empty"));
    EXPECT_EQ(file.size(), 0u);
}

TEST(FileIo, AMappedFileThatShrinksReadsAsZerosPastItsNewEnd)
{
    TEMP_FOLDER folder;
    const std::string name = folder.path + "/image.bin";
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::ofstream(name, std::ios::binary) << std::string(4 * page, 'x');
    FIO_MAPPED_FILE file;
    ASSERT_TRUE(file.open(name));
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(page)), 0);
    // Without the zero pages put in, each read past the new end would end the process (SIGBUS).
    EXPECT_EQ(file.size(), 4 * page);
    EXPECT_EQ(file.data()[0], 'x');
    for (std::size_t at = page; at < 4 * page; at += page / 2)
        EXPECT_EQ(file.data()[at], 0) << at;
}

TEST(FileIo, AFileReaderReadsThePiecesAskedForAndStopsAtTheEnd)
{
    TEMP_FOLDER folder;
    const std::string name = folder.path + "/image.bin";
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + 1);
    std::ofstream(name, std::ios::binary) << bytes;

    FIO_FILE_READER file;
    ASSERT_TRUE(file.open(name));
    ASSERT_EQ(file.size(), bytes.size());
    struct PIECE
    {
        std::uint64_t offset;
        std::size_t length, expected;
    };
    for (const PIECE& piece : {PIECE{0, 16, 16}, PIECE{4090, 20, 20}, PIECE{9990, 20, 10}, PIECE{10000, 4, 0},
                               PIECE{1ull << 40, 4, 0}}) {
        std::string read(piece.length, '?');
        EXPECT_EQ(file.read_at(piece.offset, read.data(), piece.length), piece.expected) << piece.offset;
        EXPECT_EQ(read.substr(0, piece.expected), bytes.substr(std::min<std::size_t>(piece.offset, bytes.size()),
                                                               piece.expected));
    }
    // A file that shrinks reads short from its new end; the size stays the one it was opened with.
    ASSERT_EQ(truncate(name.c_str(), 100), 0);
    std::string read(16, '?');
    EXPECT_EQ(file.read_at(96, read.data(), 16), 4u);
    EXPECT_EQ(file.size(), bytes.size());

    // What a whole-file read refuses is refused the same way.
    std::string reason;
    EXPECT_FALSE(file.open(folder.path, &reason));
    EXPECT_EQ(reason, "it is a folder");
    EXPECT_FALSE(file.open(folder.path + "/none", &reason));
    EXPECT_EQ(reason, std::strerror(ENOENT));
    EXPECT_EQ(file.read_at(0, read.data(), 16), 0u);
}

// A whole-file read puts each byte straight into the buffer it stays in, and each piece is looked
// at there, in file order: no piece is read somewhere else and copied.
TEST(FileIo, AWholeFileIsReadStraightIntoTheBuffersItStaysIn)
{
    TEMP_FOLDER folder;
    const std::string name = folder.path + "/image.bin";
    std::string bytes(600000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 + i / 251);
    std::ofstream(name, std::ios::binary) << bytes;

    struct SEEN
    {
        std::string bytes;                       // what the pieces held, in the order shown
        std::vector<const unsigned char*> where; // the first byte of each piece
        FIO_PIECE_LOOK look()
        {
            return [this](const unsigned char* piece, std::size_t size) {
                bytes.append(reinterpret_cast<const char*>(piece), size);
                where.push_back(piece);
            };
        }
    };
    const auto within = [](const unsigned char* at, const MEM_BYTES& buffer) {
        return at >= buffer.data() && at < buffer.data() + buffer.size();
    };
    struct PART
    {
        const char* what;
        std::uint64_t first;
        std::size_t size;
        std::size_t held; // of the part, within the file
    };
    for (const PART& part : {PART{"none", 0, 0, 0}, PART{"at the start", 0, 300000, 300000},
                             PART{"across pieces", 1000, 530000, 530000}, PART{"up to the end", 100000, 500000, 500000},
                             PART{"past the end", 599000, 5000, 1000}}) {
        FIO_FILE_READER file;
        ASSERT_TRUE(file.open(name));
        MEM_BYTES kept;
        MEM_BYTES apart;
        SEEN seen;
        std::string reason;
        ASSERT_TRUE(file.read_all(&kept, part.first, part.size, &apart, &reason, seen.look())) << part.what << reason;
        const std::size_t first = part.held != 0 ? std::size_t(part.first) : bytes.size();
        EXPECT_EQ(std::string(apart.begin(), apart.end()), bytes.substr(first, part.held)) << part.what;
        EXPECT_EQ(std::string(kept.begin(), kept.end()), bytes.substr(0, first) + bytes.substr(first + part.held))
            << part.what;
        EXPECT_EQ(seen.bytes, bytes) << part.what;
        for (const unsigned char* at : seen.where)
            EXPECT_TRUE(within(at, kept) || within(at, apart)) << part.what;
    }

    MEM_BYTES whole;
    SEEN seen;
    ASSERT_TRUE(fio_read_file(name, &whole, nullptr, seen.look()));
    EXPECT_EQ(std::string(whole.begin(), whole.end()), bytes);
    EXPECT_EQ(seen.bytes, bytes);
    for (const unsigned char* at : seen.where)
        EXPECT_TRUE(within(at, whole));

    // A file that grew after it was opened is refused, not read short.
    FIO_FILE_READER file;
    ASSERT_TRUE(file.open(name));
    std::ofstream(name, std::ios::binary | std::ios::app) << "more";
    MEM_BYTES kept;
    MEM_BYTES apart;
    std::string reason;
    EXPECT_FALSE(file.read_all(&kept, 1000, 5000, &apart, &reason, {}));
    EXPECT_EQ(reason, "it changed while it was read");
}

TEST(General, TempFilesAreExclusivePrivateAndDistinct)
{
    TEMP_FOLDER folder;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string path = gen_create_temp_file_with_extension(folder.path, "JAM", ".jbc");
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(FIO_PATH(path).lower_extension(), "jbc");
        EXPECT_EQ(FIO_PATH(path).base().rfind("JAM", 0), 0u);
        struct stat info{};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(gen_create_temp_file(folder.path + "/missing", "X"), "");
}

TEST(General, VirtualClockAdvancesOnlyBySleeps)
{
    gen_clock_set_virtual(true);
    GEN_STOPWATCH watch;
    unsigned long long start = gen_clock_now_us();
    thr_sleep_ms(10000);
    gen_clock_advance_us(500);
    EXPECT_EQ(gen_clock_now_us() - start, 10000500u);
    EXPECT_EQ(watch.elapsed_ms(), 10000u);
    gen_clock_set_virtual(false);
}

TEST(General, StringHelpers)
{
    EXPECT_EQ(gen_itoa(1387, 10), "1387");
    EXPECT_EQ(gen_itoa(-255, 16), "-ff");
    EXPECT_EQ(gen_itoa(5, 1), "");
    EXPECT_EQ(MEM_DETAIL::stl_raw_sprintf("%s-%04d", "x", 42), "x-0042");
    // Texts of every length round the formatter's first buffer come out whole.
    for (const std::size_t length : {254u, 255u, 256u, 257u, 5000u}) {
        const std::string text = std::string(length - 1, 'a') + "z";
        EXPECT_EQ(MEM_DETAIL::stl_raw_sprintf("%s", text.c_str()), text) << length;
    }
    EXPECT_EQ(MEM_DETAIL::stl_raw_sprintf("%s", ""), "");
}

TEST(Memory, ModuleRegistrationLastsAsLongAsTheObject)
{
    {
        MEM_INITIALIZER module("TESTMOD");
        auto modules = mem_registered_modules();
        EXPECT_NE(std::find(modules.begin(), modules.end(), "TESTMOD"), modules.end());
    }
    auto modules = mem_registered_modules();
    EXPECT_EQ(std::find(modules.begin(), modules.end(), "TESTMOD"), modules.end());
}

TEST(Threads, LibraryLoadedAndFunctionFound)
{
    std::string library = PGM_TEST_PLUGIN_PATH;
    EXPECT_EQ(thr_drl_is_loadable(library), 1);
    THR_DRL_HANDLE handle = thr_drl_load(library);
    ASSERT_NE(handle, nullptr);
    auto answer = reinterpret_cast<int (*)()>(thr_drl_find_function(handle, "test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(thr_drl_find_function(handle, "no_such_function"), nullptr);
    EXPECT_FALSE(thr_drl_get_error().empty());
    thr_drl_unload(handle);

    EXPECT_EQ(thr_drl_is_loadable("/nonexistent/lib.so"), 0);
    EXPECT_EQ(thr_drl_load("/nonexistent/lib.so"), nullptr);
    EXPECT_FALSE(thr_drl_get_error().empty());
}

TEST(Threads, MutexKeepsAnotherThreadOutAndNullIsHarmless)
{
    THR_MUTEX mutex = thr_mutex_create();
    std::atomic<bool> entered{false};
    thr_mutex_lock(mutex);
    std::thread other([&] {
        thr_mutex_lock(mutex);
        entered = true;
        thr_mutex_unlock(mutex);
    });
    // The other thread waits for as long as the mutex is held here, and gets it once released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    thr_mutex_unlock(mutex);
    other.join();
    EXPECT_TRUE(entered);
    thr_mutex_destroy(mutex);

    // A null mutex guards nothing: neither call blocks or crashes.
    thr_mutex_lock(nullptr);
    thr_mutex_unlock(nullptr);
}
