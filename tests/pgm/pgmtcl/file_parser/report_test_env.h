// What the report tests share: a fresh folder for fixture files, the messages the reports post, and
// an internal-error hook that fails the test instead of ending the process.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "support/message_recorder.h"
#include "support/report_signature_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

class REPORT_TEST : public testing::Test
{
protected:
    void SetUp() override
    {
        m_folder = std::filesystem::path(testing::TempDir()) /
                   ("reports_" + std::to_string(::getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
        msg_set_internal_error_hook([](const std::string& text, const char*, const char*, int) {
            throw std::logic_error("internal error: " + text);
        });
    }

    void TearDown() override
    {
        msg_set_internal_error_hook({});
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

public:
    std::string path_of(const std::string& name) const { return (m_folder / name).string(); }

protected:
    std::string write(const std::string& name, const REPORT_BYTES& bytes) const
    {
        const std::string path = path_of(name);
        report_write_file(path, bytes);
        return path;
    }

    // The posted messages are "File <path> is corrupted. <detail>." (22650) with these details, in
    // order; the record is emptied for the next check.
    void expect_corrupted(const std::string& path, const std::vector<std::string>& details)
    {
        std::vector<std::string> posted, expected;
        for (const MSG_RECORD& message : m_messages)
            posted.push_back(std::to_string(message.id) + " " + message.text);
        for (const std::string& detail : details)
            expected.push_back("22650 File " + path + " is corrupted. " + detail + ".");
        EXPECT_EQ(posted, expected);
        m_messages.clear();
    }

    std::filesystem::path m_folder;
    PGMTEST_MESSAGE_RECORDER m_recorder;
    std::vector<MSG_RECORD>& m_messages = m_recorder.records;
};

inline const std::string RULE = std::string(50, '=') + "\n";
inline const std::string BANNER = std::string(50, '#') + "\n";

inline std::string repeated_hex(const char* pair, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += pair;
    return text;
}

// The root key hash of the sample keychain, as the reports print it.
inline const std::string SAMPLE_FUSE =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F";

// The verbose lines of the sample keychain's two keys, as every signed report prints them.
inline const std::string SAMPLE_KEY_ENTRY_LINES =
    "Signature chain #0 Entry#0 Curve: secp384r1\n"
    "Signature chain #0 Entry#0 X: " + repeated_hex("A1", 48) + "\n"
    "Signature chain #0 Entry#0 Y: " + repeated_hex("A2", 48) + "\n"
    "Signature chain #0 Entry#1 Curve: secp384r1\n"
    "Signature chain #0 Entry#1 X: " + repeated_hex("B1", 48) + "\n"
    "Signature chain #0 Entry#1 Y: " + repeated_hex("B2", 48) + "\n"
    "Signature chain #0 Entry#1 Permission: 0x00000006\n"
    "Signature chain #0 Entry#1 Cancellation: 7\n";

// The text a report of the given class renders for a file; "untouched" when it renders nothing.
template <typename PARSER>
std::string report_text(const std::string& path, bool verbose, bool expected_result = true)
{
    PARSER parser(FIO_PATH(path), nullptr);
    parser.set_verbose(verbose);
    std::string text = "untouched";
    EXPECT_EQ(parser.get_file_info(text), expected_result);
    return text;
}

// An expected report written group by group: each line "Label: value".
using REPORT_LINES = std::vector<std::string>;

struct REPORT_GROUP
{
    std::string name;
    REPORT_LINES lines;
};

inline std::string render_groups(const std::vector<REPORT_GROUP>& groups)
{
    std::string text;
    for (const REPORT_GROUP& group : groups) {
        text += RULE + group.name + "\n" + RULE;
        for (const std::string& line : group.lines)
            text += line + "\n";
        text += "\n";
    }
    return text;
}

inline REPORT_LINES operator+(REPORT_LINES lines, const REPORT_LINES& more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}
