// Checks every peak-memory budget that bench_pgmrun's rows state, without the benchmark library, so
// that CI holds them where a change is made: each run of a budgeted row as a process, natively,
// RUNS times (the highest peak counts, as the row's do), one line each against its budget. So are
// the refusals of inputs of a gibibyte, whose readers judge them before reading them whole. Peak
// memory is the kernel's count, which a loaded machine does not move; each run is started by
// bench/peak_memory (beside this program), whose own memory is too small to count in the peak.
// Exits with 1 when a run is over its budget, 2 when one could not be made or failed.
//
//   peak_budgets PGMRUN
#include "budgeted_runs.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"
#include "support/sim_worlds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr int RUNS = 3;

// A process whose peak memory is measured, with the files it needs.
struct RUN
{
    const char* name;
    std::string hardware;  // "" for the embedded default world
    std::vector<std::string> args;
    std::function<bool()> write;
    int exit_code = 0;     // a refusal's is 1
    std::string input{};   // the file a budget over the input's size counts
    int times = RUNS;      // a run that reads hundreds of MiB is measured once
};

// A budgeted row: its run's peak at most `mib`, or, with `of`, at most `mib` times that run's peak,
// or, with over_input, at most `mib` more than its input's size.
struct BUDGET
{
    const char* row;
    const char* run;
    double mib;
    const char* of = nullptr;
    bool over_input = false;
};

const BUDGET BUDGETS[] = {
    {"BM_PgmrunLoaderImage/quad_spi_16MB", "quad_spi_16MB", QUAD_SPI_16MB_PEAK_MIB},
    {"BM_PgmrunLoaderImage/serial_flash_16MB", "serial_flash_16MB", SERIAL_FLASH_16MB_PEAK_MIB},
    {"BM_PgmrunLoaderPeak/quad_spi_64MB_512Mbit", "quad_spi_64MB_512Mbit", QUAD_SPI_64MB_512MBIT_PEAK_MIB},
    {"BM_PgmrunShortImage/serial_flash_1MB_of_256Mbit", "serial_flash_1MB_of_256Mbit", SHORT_IMAGE_PEAK_MIB},
    {"BM_PgmrunReportAgainstFloor/pof_256MB", "report_pof_256MB", POF_REPORT_PEAK_MIB},
    {"BM_PgmrunEngageOneSofShared", "sixteen_fpgas_one_sof", SHARED_SOF_PEAK_OVER_ONE, "one_fpga_one_sof"},
    {"refused/hardware_description_1GiB", "refused_hardware_1GiB", REFUSED_GIBIBYTE_PEAK_MIB},
    {"refused/sim_state_1GiB", "refused_state_1GiB", REFUSED_GIBIBYTE_PEAK_MIB},
    {"refused/fuse_file_1GiB", "refused_fuse_1GiB", REFUSED_GIBIBYTE_PEAK_MIB},
    {"refused/report_ccert_1GiB", "refused_ccert_report_1GiB", REFUSED_GIBIBYTE_PEAK_MIB},
    {"refused/report_akf_1GiB", "refused_akf_report_1GiB", REFUSED_GIBIBYTE_PEAK_MIB},
    {"refused/sim_state_damaged_at_its_bound", "refused_state_at_its_bound", STATE_AT_ITS_BOUND_PEAK_OVER_ITS_SIZE_MIB,
     nullptr, true},
};

constexpr std::uint64_t GIBIBYTE = std::uint64_t(1) << 30;

// A file of `size` bytes that begins with `start` and ends with `end`, the rest a hole of zeros that
// takes no disk.
bool write_sparse(const std::string& path, const std::vector<std::uint8_t>& start, std::uint64_t size,
                  const std::string& end = "")
{
    if (!pgmtest_write_bytes(path, start))
        return false;
    std::error_code failed;
    std::filesystem::resize_file(path, size - end.size(), failed);
    std::ofstream(path, std::ios::binary | std::ios::app) << end;
    return !failed && std::filesystem::file_size(path, failed) == size;
}

// A header that states a gibibyte, in a file of that size.
bool write_stating_a_gibibyte(const std::string& path, REPORT_BYTES header)
{
    report_put_u32(header, 4, std::uint32_t(GIBIBYTE));
    return write_sparse(path, header, GIBIBYTE);
}

// The default world's state file at the most its devices take, damaged: its SDM device's configured
// design is zero bytes up to the end line, no hex digits.
bool write_damaged_state_at_its_bound(const std::string& folder)
{
    SIM_HARDWARE_FILE_ERROR error;
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    if (!world)
        return false;
    const std::string text = sim_state_text(world->cable(0), true);
    const std::string field = ".configured_design ";
    const std::size_t at = text.find(field);
    std::filesystem::create_directories(folder);
    return at != std::string::npos &&
           write_sparse(folder + "/cable-1.state", std::vector<std::uint8_t>(text.begin(), text.begin() + at + field.size()),
                        sim_state_most(world->cable(0)), "\nend 0x0\n");
}

// A description of the default world's chain whose SDM device programs the fuse file given.
bool write_fuse_run(const std::string& description, const std::string& fuse_file)
{
    std::string text = "PGMCDF 1\nmode JTAG\n";
    for (const std::string& part : sim_default_world_parts())
        text += "device " + part + " ops=0x0" + (part == "ts1s40" ? " fuse_ops=0x1 fuse0=\"" + fuse_file + "\"" : "") +
                "\n";
    std::ofstream(description) << text;
    return write_sparse(fuse_file, {}, GIBIBYTE);
}

RUN loader_run(const char* name, const LOADER_ROW& row, const std::string& folder)
{
    const RUN_FILES paths{folder + "/" + name + ".hw", folder + "/" + name + ".pof", folder + "/" + name + ".cdf"};
    return {name, paths.hardware, {"engage", paths.description}, [&row, paths] { return write_loader_run(row, paths); }};
}

// FPGAs given one design, which the first of these runs writes.
RUN shared_design_run(const char* name, unsigned count, const std::string& folder, bool writes_design)
{
    const RUN_FILES paths{folder + "/" + name + ".hw", folder + "/64mbit.sof", folder + "/" + name + ".cdf"};
    return {name, paths.hardware, {"engage", paths.description}, [count, paths, writes_design] {
                return (!writes_design || write_64mbit_design(paths.file)) &&
                       write_shared_design_run(count, paths.file, paths);
            }};
}

bool exited_with(pid_t child, int code)
{
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool exited_well(pid_t child) { return exited_with(child, 0); }

std::vector<RUN> runs_in(const std::string& folder)
{
    const std::string pof = folder + "/programmed.pof";
    return {
        loader_run("quad_spi_16MB", QUAD_SPI_16MB, folder),
        loader_run("serial_flash_16MB", SERIAL_FLASH_16MB, folder),
        loader_run("quad_spi_64MB_512Mbit", QUAD_SPI_64MB_512MBIT, folder),
        loader_run("serial_flash_1MB_of_256Mbit", SERIAL_FLASH_1MB_256MBIT, folder),
        {"report_pof_256MB", "", {"--report", pof}, [pof] { return pgmtest_write_bytes(pof, programmed_pof(256)); }},
        shared_design_run("one_fpga_one_sof", 1, folder, true),
        shared_design_run("sixteen_fpgas_one_sof", 16, folder, false),
        {"refused_hardware_1GiB", folder + "/large.hw", {"cables"},
         [folder] { return write_sparse(folder + "/large.hw", {}, GIBIBYTE); }, 1},
        {"refused_state_1GiB", "", {"--sim-state", folder + "/large_state", "cables"},
         [folder] {
             std::filesystem::create_directories(folder + "/large_state");
             const std::string head = "PGMSIMSTATE 1\n";
             return write_sparse(folder + "/large_state/cable-1.state", {head.begin(), head.end()}, GIBIBYTE);
         },
         1},
        {"refused_fuse_1GiB", "", {"engage", folder + "/fuse.cdf"},
         [folder] { return write_fuse_run(folder + "/fuse.cdf", folder + "/large.fuse"); }, 1},
        {"refused_ccert_report_1GiB", "", {"--report", folder + "/large.ccert"},
         [folder] { return write_stating_a_gibibyte(folder + "/large.ccert", report_ccert_bytes(10, 26, {}, {})); }, 1},
        {"refused_akf_report_1GiB", "", {"--report", folder + "/large.akf"},
         [folder] {
             return write_stating_a_gibibyte(folder + "/large.akf", report_key_file_bytes(report_sample_keychain()));
         },
         1},
        {"refused_state_at_its_bound", "", {"--sim-state", folder + "/bound_state", "cables"},
         [folder] { return write_damaged_state_at_its_bound(folder + "/bound_state"); }, 1,
         folder + "/bound_state/cable-1.state", 1},
    };
}

// Writes every run's files in a process of its own, which may grow large while this one does not.
bool write_in_child(const std::vector<RUN>& runs)
{
    const pid_t child = fork();
    if (child == 0)
    {
        // The 254 MiB POF is copied a few times on its way to the file: the heap keeps what each
        // copy frees for the next, instead of mapping and faulting in fresh pages for each.
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        _exit(std::all_of(runs.begin(), runs.end(), [](const RUN& run) { return run.write(); }) ? 0 : 1);
    }
    return child > 0 && exited_well(child);
}

// The peak (KiB) of one run of `words` through bench/peak_memory; -1 when the run does not end with
// exit_code. A program started from this process would count this process's memory in its peak.
long peak_kib(const std::string& peak_memory, std::vector<std::string> words, const std::string& hardware,
              int exit_code)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // The run builds its world afresh: no hardware file but the one given, no state kept.
        unsetenv("PGM_SIM_STATE");
        if (hardware.empty())
            unsetenv("PGM_SIM_HARDWARE");
        else
            setenv("PGM_SIM_HARDWARE", hardware.c_str(), 1);
        words.insert(words.begin(), peak_memory);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string printed;
    char buffer[64];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    return child > 0 && exited_with(child, exit_code) ? std::strtol(printed.c_str(), nullptr, 10) : -1;
}

// The highest peak (MiB) of the run's runs of `pgmrun`; a negative value when one fails.
double peak_of(const std::string& peak_memory, const std::string& pgmrun, const RUN& run)
{
    std::vector<std::string> words{pgmrun};
    words.insert(words.end(), run.args.begin(), run.args.end());
    long peak = 0;
    for (int i = 0; i < run.times; ++i)
    {
        const long kib = peak_kib(peak_memory, words, run.hardware, run.exit_code);
        if (kib <= 0)
            return -1;
        peak = std::max(peak, kib);
    }
    return static_cast<double>(peak) / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: peak_budgets PGMRUN\n", stderr);
        return 2;
    }
    const PGMTEST_TEMP_DIR folder;
    const std::vector<RUN> runs = runs_in(folder.path());
    if (folder.path().empty() || !write_in_child(runs))
    {
        std::fputs("peak_budgets: the runs' files could not be written\n", stderr);
        return 2;
    }
    const std::string peak_memory = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "peak_memory";
    std::vector<double> peaks;
    for (const RUN& run : runs)
    {
        peaks.push_back(peak_of(peak_memory, argv[1], run));
        if (peaks.back() < 0)
        {
            std::fprintf(stderr, "peak_budgets: %s %s failed\n", argv[1], run.name);
            return 2;
        }
    }
    const auto run_named = [&](const char* name) -> std::size_t {
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (std::string(runs[i].name) == name)
                return i;
        return runs.size();
    };
    const auto peak_of_run = [&](const char* name) {
        const std::size_t i = run_named(name);
        return i < runs.size() ? peaks[i] : -1.0;
    };
    // The size (MiB) of the input a run reads.
    const auto input_of_run = [&](const char* name) {
        std::error_code failed;
        const std::size_t i = run_named(name);
        return i < runs.size() ? double(std::filesystem::file_size(runs[i].input, failed)) / (1 << 20) : 0.0;
    };
    int status = 0;
    std::printf("%-50s %9s %9s  %s\n", "row (peak memory, MiB)", "peak", "budget", "within");
    for (const BUDGET& budget : BUDGETS)
    {
        const double peak = peak_of_run(budget.run);
        const double limit = budget.of           ? budget.mib * peak_of_run(budget.of)
                             : budget.over_input ? budget.mib + input_of_run(budget.run)
                                                 : budget.mib;
        const bool within = peak <= limit;
        status = within ? status : 1;
        std::printf("%-50s %9.2f %9.2f  within=%d\n", budget.row, peak, limit, within ? 1 : 0);
    }
    return status;
}
