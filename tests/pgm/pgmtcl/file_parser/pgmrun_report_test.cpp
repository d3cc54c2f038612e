#include "report_test_env.h"

#include <cstdio>
#include <sys/wait.h>

namespace {

struct RUN
{
    int exit_code;
    std::string output;
};

RUN run_pgmrun(const std::string& arguments)
{
    const std::string command = std::string(PGMRUN_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

using PgmrunReport = REPORT_TEST;

TEST_F(PgmrunReport, PrintsAKeyFilesReport)
{
    const std::string path = write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    const RUN run = run_pgmrun("--report '" + path + "'");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output,
              RULE + "General\n" + RULE + "Keychain permission: 0x00000006\nKeychain can be cancelled by ID: 7\n\n");
}

TEST_F(PgmrunReport, RefusedAndMissingFilesFail)
{
    const std::string corrupted = write("cut.ccert", {0x43, 0x43});
    const RUN refused = run_pgmrun("--report '" + corrupted + "'");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("(22650): File " + corrupted + " is corrupted."), std::string::npos) << refused.output;

    const RUN missing = run_pgmrun("--report '" + path_of("absent.akf") + "'");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
}

} // namespace
