// A line asking work its road leaves undone is no success for pgmrun: it is refused before the run,
// or the run ends with exit status 1, its last line naming the work, the device and why.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/pin_states.h"

#include <fstream>
#include <string>
#include <vector>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_work_not_done
{
class PGMRUN_WORK_NOT_DONE_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    PGMTEST_PGMRUN_RESULT engage(const std::string& mode, std::size_t position, const std::string& line)
    {
        std::string text = "PGMCDF 1\nmode " + mode + "\n";
        const std::vector<std::string> parts = sim_default_world_parts();
        for (std::size_t p = 0; p < (mode == "PS" ? position + 1 : parts.size()); ++p)
            text += "device " + parts[p] + " " + (p == position ? line : std::string("ops=0x0")) + "\n";
        const std::string path = m_dir.file("run.cdf");
        std::ofstream(path, std::ios::trunc) << text;
        return pgmtest_pgmrun({"engage", path});
    }

    static std::string last_line(const std::string& text)
    {
        const std::size_t from = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
        return text.substr(from == std::string::npos ? 0 : from + 1);
    }

    PGMTEST_TEMP_DIR m_dir;
};

// The roads that have left a bit of their line undone after a run that said it succeeded: each now
// refuses the bit before the run, or ends so.
TEST_F(PGMRUN_WORK_NOT_DONE_TEST, NoRunLeavesAnAskedBitUndoneWithExitZero)
{
    struct CASE
    {
        const char* mode;
        std::size_t position;
        std::string line;
    };
    const CASE cases[] = {
        {"PS", 0, "ops=0x3 file=\"" + example("blinky.sof") + "\""},
        {"JTAG", 1, "ops=0x43 file=\"" + example("flash_cpld.pof") + "\" ips=\"" + m_dir.file("pins.ips") + "\""},
        {"JTAG", 2, "ops=0x1 child0=0x3 file=\"" + example("sdm_flash.pof") + "\""},
    };
    pgmtest_ips_file(m_dir.file("pins.ips"), "");
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.line);
        sim_install_world_text(sim_default_hardware_text());
        const PGMTEST_PGMRUN_RESULT run = engage(c.mode, c.position, c.line);
        const std::string shown = run.output + run.errors;
        EXPECT_EQ(run.exit_code, 1) << shown;
        if (shown.find("not done") == std::string::npos)
        {
            EXPECT_EQ(run.output.find("(209060)"), std::string::npos) << "refused only once the run started\n" << shown;
            continue;
        }
        EXPECT_NE(last_line(run.errors).find("not done"), std::string::npos) << shown;
    }
}
} // namespace pgmrun_work_not_done
