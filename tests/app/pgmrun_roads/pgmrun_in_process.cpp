/*
 * Runs pgmrun_run with both output streams captured, and picks a saved file's path out of such
 * text.
 */
#include "app/pgmrun_roads/pgmrun_in_process.h"

#include "app/pgmrun_commands.h"

#include <gtest/gtest.h>

#include <cstdio>

// GoogleTest allows one capture per stream at a time, so the caller must not hold its own.
PGMTEST_PGMRUN_RESULT pgmtest_pgmrun(const std::vector<std::string>& args)
{
    PGMTEST_PGMRUN_RESULT result;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.exit_code = pgmrun_run(args);
    std::fflush(nullptr);
    result.output = ::testing::internal::GetCapturedStdout();
    result.errors = ::testing::internal::GetCapturedStderr();
    return result;
}

std::string pgmtest_saved_path(const std::string& output)
{
    const std::string mark = "Saved the examined data of ";
    const std::size_t line = output.find(mark);
    // A missing mark passes npos on, so the one check below covers both searches.
    const std::size_t in = line == std::string::npos ? line : output.find(" in ", line);
    if (in == std::string::npos)
        return "";
    // The path ends the line, or the note that follows it in brackets.
    const std::size_t line_end = output.find('\n', in);
    const std::size_t note = output.rfind(" (", line_end);
    // The search runs backwards, so in "device 3 (ts1s40) in a.fuse" it finds the bracket before "
    // in ", which is no note.
    const std::size_t end = note != std::string::npos && note > in ? note : line_end;
    return output.substr(in + 4, end == std::string::npos ? std::string::npos : end - in - 4);
}
