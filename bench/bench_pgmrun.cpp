// pgmrun as a user runs it. The same 64 Mbit configuration once inside this process (read the chain
// description, engage) and once through `pgmrun engage` as a child process, from the same files on
// the same simulated world, so their ratio is paired in one run; the child's peak memory is set
// against the image. Reports of large files, a chain description of NUL bytes refused, and
// pgmrun's start-up: --help, and listing the cables of the default world.
//
// Each README example is run with and without the devices' state kept (--sim-state), against a
// budget for what keeping it may cost.
//
// Peer rows: OpenOCD (when installed; bench/install_peers.sh installs it from Debian's packages) on
// its dummy adapter plays the SVF that the engine writes for the same configuration, starts up and
// shuts down, and prints its version; dd reads the large files the reports are made of, and
// bench/floor/read_and_check reads and checks them. bench/run.sh prints each pgmrun row's ratio to its
// peer.
#include "budgeted_runs.h"
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_file_crc.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
struct CHILD_RUN
{
    bool ok = false;
    int exit_code = -1;
    double seconds = 0;
    double peak_mb = 0;
};

// Runs a program (found on PATH unless given with its folder) with the arguments, its output
// discarded, on the world of `hardware` ("" for the embedded default world).
CHILD_RUN spawn_program(const std::vector<std::string>& words_given, const std::string& hardware)
{
    std::vector<std::string> words = words_given;
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The child builds its world afresh: no hardware file but the one given, no state kept.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string(*entry).rfind("PGM_SIM_HARDWARE=", 0) != 0 && std::string(*entry).rfind("PGM_SIM_STATE=", 0) != 0)
            environment.emplace_back(*entry);
    if (!hardware.empty())
        environment.push_back("PGM_SIM_HARDWARE=" + hardware);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    CHILD_RUN run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.ok = run.exit_code == 0;
    return run;
}

// The in-process time of engaging a chain description on a fresh default world, in seconds; -1 when
// the run fails.
double engage_in_process(const std::string& description, const std::string& cable_name)
{
    SIM_HARDWARE_FILE_ERROR error;
    sim_install_world(sim_parse_hardware_text(sim_default_hardware_text(), error));
    const auto start = std::chrono::steady_clock::now();
    PGME_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> raw;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    const bool read = programmer.read_cdf(FIO_PATH(description), mode, raw, value, nullptr, true);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned(raw.begin(), raw.end());
    HWL_HARDWARE cable{};
    const bool ok = read && hwl_find_hardware(cable_name.c_str(), &cable, 0) == HWL_OK &&
                    programmer.set_hardware(cable.id) && programmer.engage(mode, &raw, false, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? seconds : -1;
}

constexpr const char* IN_PROCESS_REQUEST = "@engage"; // a request to the spawner: description, cable
constexpr int IN_PROCESS_RUNS = 3;

double fastest(double best, double seconds)
{
    return best < 0 ? seconds : std::min(best, seconds);
}

// In a forked child: one untimed run of `timed` (seconds, -1 when it fails), then the fastest of
// `runs`. The untimed run only warms the child: counting it would give this side one try more than
// the process it is set against.
template <typename TIMED>
CHILD_RUN fastest_in_fork(TIMED timed, int runs = IN_PROCESS_RUNS)
{
    int result[2];
    CHILD_RUN run;
    if (pipe(result) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(result[0]);
        gen_clock_set_virtual(true);
        msg_set_sink([](const MSG_RECORD&) {});
        bool ok = timed() >= 0;
        double best = -1;
        for (int i = 0; i < runs && ok; ++i)
        {
            const double seconds = timed();
            ok = seconds >= 0;
            best = fastest(best, seconds);
        }
        best = ok ? best : -1;
        const bool sent = write(result[1], &best, sizeof best) == static_cast<ssize_t>(sizeof best);
        _exit(sent ? 0 : 1);
    }
    close(result[1]);
    double fastest = -1;
    const bool received = pid > 0 && read(result[0], &fastest, sizeof fastest) == static_cast<ssize_t>(sizeof fastest);
    close(result[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    run.ok = received && fastest >= 0;
    run.exit_code = run.ok ? 0 : 1;
    run.seconds = fastest;
    return run;
}

CHILD_RUN engage_in_fresh_process(const std::string& description, const std::string& cable)
{
    return fastest_in_fork([&] { return engage_in_process(description, cable); });
}

constexpr const char* LOADER_REQUEST = "@loader"; // a request to the spawner: description (and hardware)

// A chain description engaged in this process on the world of a hardware file, its files read once
// before any engage is timed: what the run costs when nothing is read. Each run is on a world made
// anew, as a process of its own has it (its flash models first touch their memory).
class LOADER_SESSION
{
public:
    LOADER_SESSION(const std::string& hardware, const std::string& description) : m_hardware(hardware)
    {
        std::ifstream in(description);
        m_chain = pgmtest_read_chain(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                                     m_owned);
    }

    // Seconds of one engage, the world made before the clock starts; -1 when it fails.
    double engage()
    {
        if (m_chain.empty() || !install_world())
            return -1;
        const auto start = std::chrono::steady_clock::now();
        PGME_PROGRAMMER programmer;
        const bool ok = programmer.set_hardware(m_cable) && programmer.engage(PGM_MODE_JTAG, &m_chain, false, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ok ? seconds : -1;
    }

private:
    bool install_world()
    {
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_read_hardware_file(m_hardware, error);
        if (!world)
            return false;
        m_cable = world->cable(0).id();
        sim_install_world(std::move(world));
        return true;
    }

    std::string m_hardware;
    unsigned long m_cable = 0;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
};

// One timed run after an untimed one: the row asks for one in each of its iterations.
CHILD_RUN engage_loader_in_fresh_process(const std::string& hardware, const std::string& description)
{
    std::unique_ptr<LOADER_SESSION> session;  // made in the child, by its first (untimed) run
    return fastest_in_fork(
        [&] {
            if (!session)
                session = std::make_unique<LOADER_SESSION>(hardware, description);
            return session->engage();
        },
        1);
}

// A child's peak resident size counts what its process held before it started the program, so the
// runs are started by a small process forked before this one grows: one request per line on a pipe
// ("hardware-file<TAB>program<TAB>arg..."), one result back.
class SPAWNER
{
public:
    static SPAWNER& get()
    {
        static SPAWNER spawner;
        return spawner;
    }

    CHILD_RUN run(const std::vector<std::string>& words, const std::string& hardware)
    {
        std::string request = hardware;
        for (const std::string& word : words)
            request += "\t" + word;
        request += "\n";
        CHILD_RUN result;
        if (m_pid <= 0 || write(m_requests, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            read(m_results, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
            return {};
        return result;
    }

    ~SPAWNER()
    {
        if (m_pid > 0)
        {
            close(m_requests);
            waitpid(m_pid, nullptr, 0);
            close(m_results);
        }
    }

private:
    SPAWNER()
    {
        int requests[2], results[2];
        if (pipe(requests) != 0 || pipe(results) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(requests[1]);
            close(results[0]);
            serve(requests[0], results[1]);
            _exit(0);
        }
        close(requests[0]);
        close(results[1]);
        m_requests = requests[1];
        m_results = results[0];
    }

    static void serve(int requests, int results)
    {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = read(requests, buffer, sizeof buffer)) > 0;)
        {
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            {
                std::vector<std::string> fields{""};
                for (char c : pending.substr(0, end))
                    if (c == '\t')
                        fields.emplace_back();
                    else
                        fields.back().push_back(c);
                const std::string hardware = fields.front();
                fields.erase(fields.begin());
                const CHILD_RUN result = fields.size() == 3 && fields[0] == IN_PROCESS_REQUEST
                                             ? engage_in_fresh_process(fields[1], fields[2])
                                         : fields.size() == 2 && fields[0] == LOADER_REQUEST
                                             ? engage_loader_in_fresh_process(hardware, fields[1])
                                             : spawn_program(fields, hardware);
                if (write(results, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
                    return;
            }
        }
    }

    pid_t m_pid = -1;
    int m_requests = -1;
    int m_results = -1;
};

// Forked while this process is small, before any benchmark runs.
const bool s_spawner_started = (SPAWNER::get(), true);

CHILD_RUN run_pgmrun(const std::vector<std::string>& args, const std::string& hardware)
{
    std::vector<std::string> words{PGMRUN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    return SPAWNER::get().run(words, hardware);
}

// OpenOCD on its dummy adapter with a chain of three TAPs of 10-bit instruction registers (the chain
// of the big design), then the commands given.
std::vector<std::string> openocd_words(const std::vector<std::string>& commands)
{
    std::vector<std::string> words{"openocd", "-c", "adapter driver dummy", "-c", "adapter speed 24000", "-c",
                                   "transport select jtag"};
    for (const char* tap : {"first", "fpga", "last"})
        words.insert(words.end(), {"-c", std::string("jtag newtap ") + tap + " tap -irlen 10"});
    for (const std::string& command : commands)
        words.insert(words.end(), {"-c", command});
    return words;
}

bool openocd_installed()
{
    static const bool installed = std::system("command -v openocd >/dev/null 2>&1") == 0;
    return installed;
}

// A three-device world around a 64 Mbit FPGA, its design and a chain description that configures it.
struct BIG_DESIGN
{
    PGMTEST_TEMP_DIR dir;
    std::string hardware = dir.file("board.hw");
    std::string description = dir.file("board.cdf");

    BIG_DESIGN()
    {
        std::ofstream(hardware) << "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                   "device generic name=zb2c240 idcode=0x020A10DD ir=10\n"
                                   "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 config_bits="
                                << IMAGE_BITS
                                << "\n"
                                   "device generic name=zb2c240 idcode=0x020A10DD ir=10\n";
        write_64mbit_design(dir.file("big.sof"));
        std::ofstream(description) << "PGMCDF 1\nmode JTAG\ndevice zb2c240 ops=0x0\ndevice ar5c10 ops=0x1 file=\""
                                   << dir.file("big.sof") << "\"\ndevice zb2c240 ops=0x0\n";
    }

    // The SVF of the same run, as the engine writes it; "" when it cannot.
    const std::string& svf()
    {
        if (m_svf.empty())
        {
            PGME_PROGRAMMER programmer;
            std::vector<PGM_CHAIN_ELEMENT*> chain;
            PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
            unsigned long value = 0;
            const std::string path = dir.file("big.svf");
            if (programmer.read_cdf(FIO_PATH(description), mode, chain, value, nullptr, true) &&
                programmer.generate_svf_files(&chain, FIO_PATH(path), 0, false, "bench", 0))
                m_svf = path;
            for (PGM_CHAIN_ELEMENT* element : chain)
                delete element;
        }
        return m_svf;
    }

private:
    std::string m_svf;
};

BIG_DESIGN& big_design()
{
    static BIG_DESIGN design;
    return design;
}

void report_image(benchmark::State& state)
{
    state.counters["Mbit"] = benchmark::Counter(static_cast<double>(state.iterations()) * IMAGE_BITS / 1e6,
                                                  benchmark::Counter::kIsRate);
    state.counters["image_MB"] = static_cast<double>(IMAGE_BITS) / 8 / (1 << 20);
}

// In this process: the world read from the same hardware file, the chain description read and engaged.
void BM_EngageInProcess64Mbit(benchmark::State& state)
{
    BIG_DESIGN& design = big_design();
    gen_clock_set_virtual(true);
    msg_set_sink([](const MSG_RECORD&) {});
    for (auto _ : state)
    {
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_read_hardware_file(design.hardware, error);
        if (!world)
        {
            state.SkipWithError("the hardware file was refused");
            break;
        }
        const unsigned long cable = world->cable(0).id();
        sim_install_world(std::move(world));
        std::ifstream in(design.description);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
        std::vector<PGM_CHAIN_ELEMENT*> chain = pgmtest_read_chain(text, elements);
        PGME_PROGRAMMER programmer;
        programmer.set_hardware(cable);
        if (!programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr))
        {
            state.SkipWithError("the FPGA was not configured");
            break;
        }
    }
    sim_install_world(std::make_unique<SIM_WORLD>());
    msg_set_sink({});
    report_image(state);
}
BENCHMARK(BM_EngageInProcess64Mbit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through pgmrun: wall time of the whole process, and its peak resident memory.
void BM_PgmrunEngage64Mbit(benchmark::State& state)
{
    BIG_DESIGN& design = big_design();
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN run = run_pgmrun({"engage", design.description}, design.hardware);
        if (!run.ok)
        {
            state.SkipWithError("pgmrun engage failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_mb);
    }
    report_image(state);
    state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_PgmrunEngage64Mbit)->Unit(benchmark::kMillisecond)->UseManualTime();

// A peer's run as a whole process: wall time and peak memory.
void run_peer(benchmark::State& state, const std::vector<std::string>& words)
{
    if (!openocd_installed())
    {
        state.SkipWithError("openocd is not installed (bench/install_peers.sh installs it)");
        return;
    }
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN run = SPAWNER::get().run(words, "");
        if (!run.ok)
        {
            state.SkipWithError("openocd failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_mb);
    }
    state.counters["peak_MB"] = peak;
}

// The peer of BM_PgmrunEngage64Mbit: OpenOCD plays the engine's SVF of the same configuration on its
// dummy adapter (which answers every TDO check with zeros: the checks are not counted as errors).
void BM_OpenocdSvf64Mbit(benchmark::State& state)
{
    const std::string& svf = big_design().svf();
    if (svf.empty())
    {
        state.SkipWithError("the engine wrote no SVF");
        return;
    }
    run_peer(state, openocd_words({"init", "svf -quiet -ignore_error " + svf, "shutdown"}));
    report_image(state);
}
BENCHMARK(BM_OpenocdSvf64Mbit)->Unit(benchmark::kMillisecond)->UseManualTime();

// The large files of the report rows, made once each: the sample bitstream followed by 1 MB "CORE"
// sections up to the size (a flash image, an RBF), or a POF of two flashes, each filled by such a
// design.
struct REPORT_FILE
{
    PGMTEST_TEMP_DIR dir;
    std::string path;
    double size_mb = 0;

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        path = dir.file(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        size_mb = static_cast<double>(bytes.size()) / (1 << 20);
    }
};

REPORT_FILE* one_design_file(const char* name, std::size_t size_mb)
{
    auto* file = new REPORT_FILE;
    file->write(name, one_design_image(size_mb));
    return file;
}

// The POF of two programmed flashes, each filled by one design.
REPORT_FILE* programmed_pof_file(const char* name, std::size_t size_mb)
{
    auto* file = new REPORT_FILE;
    file->write(name, programmed_pof(size_mb));
    return file;
}

struct REPORT_ROW
{
    const char* file_name;
    std::size_t size_mb;
    REPORT_FILE* (*make)(const char* name, std::size_t size_mb);
};

// The file of a report row, made on first use.
const REPORT_FILE& report_file(const REPORT_ROW& row)
{
    static std::map<std::string, std::unique_ptr<REPORT_FILE>> files;
    auto& file = files[row.file_name];
    if (!file)
        file.reset(row.make(row.file_name, row.size_mb));
    return *file;
}

const REPORT_ROW FLASH_IMAGE_256MB{"image.rpd", 256, one_design_file};
const REPORT_ROW RBF_256MB{"design.rbf", 256, one_design_file};
const REPORT_ROW POF_256MB{"programmed.pof", 256, programmed_pof_file};

// Runs on a report row's file are a few milliseconds, so one stall of a shared machine outweighs the
// row: each iteration is the median of this many runs.
constexpr std::size_t RUNS_PER_REPORT_ITERATION = 5;

// The value a fraction `q` of the way up the values in order (0.5: the median).
double quantile(std::vector<double> values, double q)
{
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

double median(std::vector<double> values)
{
    return quantile(std::move(values), 0.5);
}

// The words of a run on a report row's file: its path appended to the last word.
std::vector<std::string> words_on_file(std::vector<std::string> words, const REPORT_FILE& file)
{
    words.back() += file.path;
    return words;
}

// A whole process on a report row's file: MB/s of wall time, and peak memory against the file.
void run_on_report_file(benchmark::State& state, const REPORT_ROW& row, const std::vector<std::string>& words_before)
{
    const REPORT_FILE& file = report_file(row);
    if (file.path.empty())
    {
        state.SkipWithError("the file could not be made");
        return;
    }
    const std::vector<std::string> words = words_on_file(words_before, file);
    double peak = 0;
    for (auto _ : state)
    {
        std::vector<double> seconds;
        for (std::size_t i = 0; i < RUNS_PER_REPORT_ITERATION; ++i)
        {
            const CHILD_RUN run = SPAWNER::get().run(words, "");
            if (!run.ok)
                break;
            seconds.push_back(run.seconds);
            peak = std::max(peak, run.peak_mb);
        }
        if (seconds.size() != RUNS_PER_REPORT_ITERATION)
        {
            state.SkipWithError((words.front() + " failed").c_str());
            break;
        }
        state.SetIterationTime(median(seconds));
    }
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * file.size_mb * (1 << 20)));
    state.counters["file_MB"] = file.size_mb;
    state.counters["peak_MB"] = peak;
}

// `pgmrun --report` of a large file.
void BM_PgmrunReport(benchmark::State& state, const REPORT_ROW& row)
{
    run_on_report_file(state, row, {PGMRUN_PATH, "--report", ""});
}

// The peer of a report row: dd reading the same file through, the floor of any program that reads
// it whole without checking it.
void BM_DdRead(benchmark::State& state, const REPORT_ROW& row)
{
    run_on_report_file(state, row, {"dd", "of=/dev/null", "bs=1M", "if="});
}

// The floor of a report that checks every byte of its file (bench/floor/read_and_check.cpp, a static
// program as pgmrun is): the file read with pread and its CRC-32 taken, with whichever buffer size
// and number of threads read it fastest here. A floor held to one choice is no floor: with 256 KiB
// buffers alone its reads spent four to six times the system time of 64 KiB ones, and a report
// far slower than the best reader would have passed.
constexpr const char* READ_FLOOR_BUFFERS_KIB[] = {"64", "128", "256", "1024"};
// Each choice is run this many times, all choices in turn, and the one of the least median taken.
constexpr int READ_FLOOR_TRIALS = 5;

struct READ_FLOOR
{
    std::vector<std::string> words;   // before the file's path; empty when a run failed
    double buffer_kib = 0;
    double threads = 0;
};

// The thread counts tried: 1, 2, 4 ... up to as many as the report takes for the file (one per core
// the process may run on, at most eight), that count included.
std::vector<unsigned> read_floor_threads(const REPORT_FILE& file)
{
    const unsigned most = pgmio_file_crc_threads(static_cast<std::uint64_t>(file.size_mb * (1 << 20)));
    std::vector<unsigned> counts;
    for (unsigned threads = 1; threads < most; threads *= 2)
        counts.push_back(threads);
    counts.push_back(most);
    return counts;
}

// The fastest choice of buffer and threads for the file, found on first use.
const READ_FLOOR& read_floor(const REPORT_FILE& file)
{
    static std::map<std::string, READ_FLOOR> found;
    auto [at, made] = found.try_emplace(file.path);
    if (!made)
        return at->second;
    std::vector<std::vector<std::string>> choices;
    for (const char* buffer_kib : READ_FLOOR_BUFFERS_KIB)
        for (const unsigned threads : read_floor_threads(file))
            choices.push_back({READ_AND_CHECK_PATH, buffer_kib, std::to_string(threads), file.path});
    std::vector<std::vector<double>> seconds(choices.size());
    for (int trial = 0; trial < READ_FLOOR_TRIALS; ++trial)
        for (std::size_t c = 0; c < choices.size(); ++c)
        {
            const CHILD_RUN run = SPAWNER::get().run(choices[c], "");
            if (!run.ok)
                return at->second;
            seconds[c].push_back(run.seconds);
        }
    std::size_t best = 0;
    for (std::size_t c = 1; c < choices.size(); ++c)
        if (median(seconds[c]) < median(seconds[best]))
            best = c;
    READ_FLOOR& floor = at->second;
    floor.words = choices[best];
    floor.words.back() = "";
    floor.buffer_kib = std::stod(floor.words[1]);
    floor.threads = std::stod(floor.words[2]);
    return floor;
}

// The floor's counters: the buffer size and the threads it reads with.
void count_read_floor(benchmark::State& state, const READ_FLOOR& floor)
{
    state.counters["floor_buffer_KiB"] = floor.buffer_kib;
    state.counters["floor_threads"] = floor.threads;
}

void BM_ReadAndCheck(benchmark::State& state, const REPORT_ROW& row)
{
    const READ_FLOOR& floor = read_floor(report_file(row));
    if (floor.words.empty())
    {
        state.SkipWithError("the floor reader failed");
        return;
    }
    run_on_report_file(state, row, floor.words);
    count_read_floor(state, floor);
}

void report_budget(benchmark::State& state, double measured, double reference, double budget);
void report_memory_budget(benchmark::State& state, double peak_mb, double budget_mb);

// The report of the POF against the floor, in turn, REPORT_FLOOR_ALTERNATIONS times, so that both
// meet the same load: the row's time is the report's median, and its budget REPORT_FLOOR_RATIO times
// the floor's median and at most POF_REPORT_PEAK_MIB of peak memory. The spread of the turns' ratios is
// shown by their quartiles (ratio_q1, ratio_q3).
constexpr int REPORT_FLOOR_ALTERNATIONS = 30;
constexpr double REPORT_FLOOR_RATIO = 1.2;

void BM_PgmrunReportAgainstFloor(benchmark::State& state, const REPORT_ROW& row)
{
    const REPORT_FILE& file = report_file(row);
    if (file.path.empty())
    {
        state.SkipWithError("the file could not be made");
        return;
    }
    const std::vector<std::string> report = words_on_file({PGMRUN_PATH, "--report", ""}, file);
    const READ_FLOOR& best_floor = read_floor(file);
    if (best_floor.words.empty())
    {
        state.SkipWithError("the floor reader failed");
        return;
    }
    const std::vector<std::string> floor = words_on_file(best_floor.words, file);
    std::vector<double> report_seconds, floor_seconds, ratios;
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN floor_run = SPAWNER::get().run(floor, "");
        const CHILD_RUN report_run = SPAWNER::get().run(report, "");
        if (!floor_run.ok || !report_run.ok)
        {
            state.SkipWithError(floor_run.ok ? "pgmrun --report failed" : "the floor reader failed");
            return;
        }
        floor_seconds.push_back(floor_run.seconds);
        report_seconds.push_back(report_run.seconds);
        ratios.push_back(report_run.seconds / floor_run.seconds);
        peak = std::max(peak, report_run.peak_mb);
        state.SetIterationTime(report_run.seconds);
    }
    const double report_median = median(report_seconds);
    const double floor_median = median(floor_seconds);
    report_budget(state, report_median, floor_median, REPORT_FLOOR_RATIO * floor_median);
    report_memory_budget(state, peak, POF_REPORT_PEAK_MIB);
    state.counters["report_s"] = report_median;
    state.counters["floor_s"] = floor_median;
    state.counters["ratio_q1"] = quantile(ratios, 0.25);
    state.counters["ratio_q3"] = quantile(ratios, 0.75);
    count_read_floor(state, best_floor);
}

#define REPORT_ROWS(tag, row)                                                                              \
    BENCHMARK_CAPTURE(BM_PgmrunReport, tag, row)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3); \
    BENCHMARK_CAPTURE(BM_DdRead, tag, row)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)
REPORT_ROWS(flash_image_256MB, FLASH_IMAGE_256MB);
BENCHMARK_CAPTURE(BM_PgmrunReport, rbf_256MB, RBF_256MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ReadAndCheck, pof_256MB, POF_256MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_PgmrunReportAgainstFloor, pof_256MB, POF_256MB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(REPORT_FLOOR_ALTERNATIONS);

// A chain description of 1 GiB of NUL bytes (a sparse file: no disk space taken), which `pgmrun cdf`
// refuses at its first byte without reading on: wall time and peak memory against the file.
void BM_PgmrunCdfOfNulBytes(benchmark::State& state)
{
    constexpr std::size_t FILE_BYTES = std::size_t{1} << 30;
    static PGMTEST_TEMP_DIR dir;
    const std::string path = dir.file("nul.cdf");
    {
        std::ofstream create(path);
    }
    if (truncate(path.c_str(), static_cast<off_t>(FILE_BYTES)) != 0)
    {
        state.SkipWithError("the file could not be made");
        return;
    }
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN run = run_pgmrun({"cdf", path}, "");
        if (run.exit_code != 1)
        {
            state.SkipWithError("pgmrun cdf did not refuse the file");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_mb);
    }
    state.counters["file_MB"] = static_cast<double>(FILE_BYTES >> 20);
    state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_PgmrunCdfOfNulBytes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Start-up: the arguments of a pgmrun run on the default world, timed as a whole process, and its
// peak memory (the base the other runs' peaks stand on).
void BM_PgmrunStartUp(benchmark::State& state, std::vector<std::string> args)
{
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN run = run_pgmrun(args, "");
        if (!run.ok)
        {
            state.SkipWithError("pgmrun failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_mb);
    }
    state.counters["peak_MB"] = peak;
}
BENCHMARK_CAPTURE(BM_PgmrunStartUp, help, std::vector<std::string>{"--help"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PgmrunStartUp, cables, std::vector<std::string>{"cables"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The peers of the start-up rows: OpenOCD's version, and its start-up and shut-down on the dummy adapter.
void BM_OpenocdStartUp(benchmark::State& state, std::vector<std::string> words)
{
    run_peer(state, words);
}
BENCHMARK_CAPTURE(BM_OpenocdStartUp, version, std::vector<std::string>{"openocd", "--version"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_OpenocdStartUp, init_shutdown, openocd_words({"init", "shutdown"}))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Each README example as a user runs it (`pgmrun engage`, a process on the simulated clock) against
// the same description engaged in-process on a fresh default world: the process's wall time, the
// in-process time, their ratio, and the budget the process should keep within: twice the in-process
// time plus the start-up of `pgmrun cables` (within: 1 when it does). The fastest of three runs of
// each. The in-process runs are made in a process of their own, forked for the row from the small
// one that starts the programs, after an untimed run that warms it: in this process their time
// would depend on what the rows before left behind (the heap they grew and gave back).
// The fastest start-up of `pgmrun cables` of a few (the process, its libraries, the default world).
// A row measured against a reference and a budget: the ratio to the reference, the budget and
// whether the row kept within it.
void report_budget(benchmark::State& state, double measured, double reference, double budget)
{
    state.counters["ratio"] = reference > 0 ? measured / reference : 0;
    state.counters["budget_s"] = budget;
    state.counters["within"] = measured <= budget ? 1 : 0;
}

double cables_start_up()
{
    static const double fastest = [] {
        double best = -1;
        for (int i = 0; i < 3; ++i)
            if (const CHILD_RUN run = run_pgmrun({"cables"}, ""); run.ok && (best < 0 || run.seconds < best))
                best = run.seconds;
        return best;
    }();
    return fastest;
}

void BM_ReadmeExample(benchmark::State& state, const char* name, const char* cable)
{
    const std::string description = std::string(PGM_EXAMPLES_DIR) + "/" + name;
    const double start_up = cables_start_up();
    double wall = -1;
    for (auto _ : state)
    {
        const CHILD_RUN run = run_pgmrun({"engage", description, "--cable", cable}, "");
        if (!run.ok || start_up < 0)
        {
            state.SkipWithError("the example failed");
            return;
        }
        wall = wall < 0 ? run.seconds : std::min(wall, run.seconds);
        state.SetIterationTime(run.seconds);
    }
    const CHILD_RUN here = SPAWNER::get().run({IN_PROCESS_REQUEST, description, cable}, "");
    if (!here.ok)
    {
        state.SkipWithError("the example failed in-process");
        return;
    }
    const double in_process = here.seconds;
    const double budget = 2 * in_process + start_up;
    state.counters["wall_s"] = wall;
    state.counters["in_process_s"] = in_process;
    report_budget(state, wall, in_process, budget);
}
#define README_EXAMPLE(tag, file, cable) \
    BENCHMARK_CAPTURE(BM_ReadmeExample, tag, file, cable)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)
README_EXAMPLE(default_world, "default_world.cdf", "USB-Zapline");
README_EXAMPLE(default_world_ps, "default_world_ps.cdf", "USB-Zapline");
README_EXAMPLE(default_world_as, "default_world_as.cdf", "USB-Zapline");
README_EXAMPLE(flash_loaders, "flash_loaders.cdf", "USB-Zapline");
README_EXAMPLE(flash_fpga_key, "flash_fpga_key.cdf", "USB-Zapline");
README_EXAMPLE(krn1_socket, "krn1_socket.cdf", "Socket-C");
README_EXAMPLE(kq2_socket, "kq2_socket.cdf", "Socket-K");
README_EXAMPLE(flash_cpld, "flash_cpld.cdf", "USB-Zapline");
README_EXAMPLE(flash_fpga, "flash_fpga.cdf", "USB-Zapline");
README_EXAMPLE(enhanced_config, "enhanced_config.cdf", "USB-Zapline");
README_EXAMPLE(serial_config, "serial_config.cdf", "USB-Zapline");
README_EXAMPLE(sdm_flash, "sdm_flash.cdf", "USB-Zapline");
README_EXAMPLE(byte_code, "byte_code.cdf", "USB-Zapline");
README_EXAMPLE(every_device, "every_device.cdf", "USB-Zapline");
README_EXAMPLE(qspi_loader, "qspi_loader.cdf", "USB-QSPI");

// Each README example with its devices' state kept (`--sim-state`) against the same run without it:
// both processes' wall times, their ratio, and the budget the kept state should keep within: half
// the run again and 50 ms on an empty state folder; for flash_cpld.cdf on a folder that already
// holds the state the SDM flash example left (megabytes of flash), half the run again and 300 ms
// (within: 1 when it does). The fastest of three runs of each; every run with state gets a folder
// of its own, so each finds the same state.
constexpr double EMPTY_FOLDER_ALLOWANCE_S = 0.05;
constexpr double SDM_STATE_ALLOWANCE_S = 0.3;

PGMTEST_TEMP_DIR& state_folders()
{
    static PGMTEST_TEMP_DIR folders;
    return folders;
}

// The state file the SDM flash example leaves in an empty folder; "" when the run fails.
const std::string& sdm_flash_state()
{
    static const std::string path = [] {
        const std::string folder = state_folders().file("sdm_flash");
        const std::string description = std::string(PGM_EXAMPLES_DIR) + "/sdm_flash.cdf";
        const bool ok = run_pgmrun({"--sim-state", folder, "engage", description, "--cable", "USB-Zapline"}, "").ok;
        return ok ? folder + "/cable-1.state" : std::string();
    }();
    return path;
}

// A new state folder, holding a copy of the state file `start` when one is given.
std::string fresh_state_folder(const std::string& start)
{
    static unsigned serial = 0;
    const std::string folder = state_folders().file("run" + std::to_string(serial++));
    std::filesystem::create_directories(folder);
    if (!start.empty())
        std::filesystem::copy_file(start, folder + "/" + std::filesystem::path(start).filename().string());
    return folder;
}

void BM_ReadmeExampleState(benchmark::State& state, const char* name, const char* cable, bool on_sdm_state)
{
    const std::string description = std::string(PGM_EXAMPLES_DIR) + "/" + name;
    const std::string start = on_sdm_state ? sdm_flash_state() : std::string();
    if (on_sdm_state && start.empty())
    {
        state.SkipWithError("the SDM flash example failed");
        return;
    }
    double plain = -1;
    double kept = -1;
    for (auto _ : state)
    {
        const CHILD_RUN without = run_pgmrun({"engage", description, "--cable", cable}, "");
        const CHILD_RUN with =
            run_pgmrun({"--sim-state", fresh_state_folder(start), "engage", description, "--cable", cable}, "");
        if (!without.ok || !with.ok)
        {
            state.SkipWithError("the example failed");
            return;
        }
        plain = plain < 0 ? without.seconds : std::min(plain, without.seconds);
        kept = kept < 0 ? with.seconds : std::min(kept, with.seconds);
        state.SetIterationTime(with.seconds);
    }
    const double budget = 1.5 * plain + (on_sdm_state ? SDM_STATE_ALLOWANCE_S : EMPTY_FOLDER_ALLOWANCE_S);
    state.counters["plain_s"] = plain;
    state.counters["state_s"] = kept;
    report_budget(state, kept, plain, budget);
}
#define README_EXAMPLE_STATE(tag, file, cable)                                                                 \
    BENCHMARK_CAPTURE(BM_ReadmeExampleState, tag, file, cable, false)                                          \
        ->Unit(benchmark::kMillisecond)                                                                        \
        ->UseManualTime()                                                                                      \
        ->Iterations(3)
README_EXAMPLE_STATE(default_world, "default_world.cdf", "USB-Zapline");
README_EXAMPLE_STATE(default_world_ps, "default_world_ps.cdf", "USB-Zapline");
README_EXAMPLE_STATE(default_world_as, "default_world_as.cdf", "USB-Zapline");
README_EXAMPLE_STATE(flash_loaders, "flash_loaders.cdf", "USB-Zapline");
README_EXAMPLE_STATE(flash_fpga_key, "flash_fpga_key.cdf", "USB-Zapline");
README_EXAMPLE_STATE(krn1_socket, "krn1_socket.cdf", "Socket-C");
README_EXAMPLE_STATE(kq2_socket, "kq2_socket.cdf", "Socket-K");
README_EXAMPLE_STATE(flash_cpld, "flash_cpld.cdf", "USB-Zapline");
README_EXAMPLE_STATE(flash_fpga, "flash_fpga.cdf", "USB-Zapline");
README_EXAMPLE_STATE(enhanced_config, "enhanced_config.cdf", "USB-Zapline");
README_EXAMPLE_STATE(serial_config, "serial_config.cdf", "USB-Zapline");
README_EXAMPLE_STATE(sdm_flash, "sdm_flash.cdf", "USB-Zapline");
README_EXAMPLE_STATE(byte_code, "byte_code.cdf", "USB-Zapline");
README_EXAMPLE_STATE(every_device, "every_device.cdf", "USB-Zapline");
README_EXAMPLE_STATE(qspi_loader, "qspi_loader.cdf", "USB-QSPI");
BENCHMARK_CAPTURE(BM_ReadmeExampleState, flash_cpld_on_sdm_flash_state, "flash_cpld.cdf", "USB-Zapline", true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Sixteen 64 Mbit FPGAs given one .sof, against one of them given it: the peak memory of each
// `pgmrun engage` (the highest of its runs), their ratio, and the budget the sixteen should keep
// within, twice the one's peak, since they hold one image between them (within: 1 when they do).
struct SHARED_DESIGN
{
    PGMTEST_TEMP_DIR dir;
    RUN_FILES paths{dir.file("board.hw"), big_design().dir.file("big.sof"), dir.file("board.cdf")};

    explicit SHARED_DESIGN(unsigned count) { write_shared_design_run(count, paths.file, paths); }
};

void BM_PgmrunEngageOneSofShared(benchmark::State& state)
{
    const SHARED_DESIGN one(1);
    const SHARED_DESIGN sixteen(16);
    double one_peak = 0;
    double sixteen_peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN single = run_pgmrun({"engage", one.paths.description}, one.paths.hardware);
        const CHILD_RUN shared = run_pgmrun({"engage", sixteen.paths.description}, sixteen.paths.hardware);
        if (!single.ok || !shared.ok)
        {
            state.SkipWithError("pgmrun engage failed");
            return;
        }
        state.SetIterationTime(shared.seconds);
        one_peak = std::max(one_peak, single.peak_mb);
        sixteen_peak = std::max(sixteen_peak, shared.peak_mb);
    }
    state.counters["one_peak_MB"] = one_peak;
    state.counters["ratio"] = one_peak > 0 ? sixteen_peak / one_peak : 0;
    report_memory_budget(state, sixteen_peak, SHARED_SOF_PEAK_OVER_ONE * one_peak);
}
BENCHMARK(BM_PgmrunEngageOneSofShared)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ---- Flash images behind loaders, as a user programs them ----

struct LOADER_FILES
{
    PGMTEST_TEMP_DIR dir;
    std::string hardware = dir.file("board.hw");
    std::string file = dir.file("image.pof");
    std::string description = dir.file("image.cdf");
    bool made = false;
    double image_mb = 0;

    explicit LOADER_FILES(const LOADER_ROW& row) : image_mb(static_cast<double>(row.image_bytes) / (1 << 20))
    {
        made = write_loader_run(row, {hardware, file, description});
    }
};

// The files of a row, made on first use.
const LOADER_FILES& loader_files(const LOADER_ROW& row)
{
    static std::map<const LOADER_ROW*, std::unique_ptr<LOADER_FILES>> files;
    auto& made = files[&row];
    if (!made)
        made = std::make_unique<LOADER_FILES>(row);
    return *made;
}

// Seconds of a process that reads the programming file once and checks every byte of it (`pgmrun
// --report`), start-up included as in the run it is set against; -1 when it fails.
double read_and_check(const std::string& path)
{
    const CHILD_RUN run = run_pgmrun({"--report", path}, "");
    return run.ok ? run.seconds : -1;
}

// The floor of any run from the file as a process: reading and checking it once.
void BM_ReadAndCheckFile(benchmark::State& state, const LOADER_ROW& row)
{
    const LOADER_FILES& files = loader_files(row);
    for (auto _ : state)
    {
        const double seconds = files.made ? read_and_check(files.file) : -1;
        if (seconds < 0)
        {
            state.SkipWithError("the file could not be read");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * files.image_mb * (1 << 20)));
}

// `pgmrun engage` of a loader's flash image as a process against the same run in a process of its
// own that read the file before its clock started, on a world made anew (its flash model first
// touches its memory, as the process's does), and against reading and checking the file once, the
// three in turn in each iteration, so that a shared machine's load weighs on all three alike: the
// medians of LOADER_ALTERNATIONS turns, and of the turns' ratios of process to in-process. Wall time is a figure to read, not a goal: the goal is
// counted in instructions (bench/count_instructions.sh), which the machine's load does not move.
// `budget_s` is the in-process run plus 1.25 times the read (a user's process should pay little
// more than the one read of its file). The peak memory is held to its budget (`within_MB`).
constexpr int LOADER_ALTERNATIONS = 15;

void BM_PgmrunLoaderImage(benchmark::State& state, const LOADER_ROW& row, double peak_budget_mb)
{
    const LOADER_FILES& files = loader_files(row);
    std::vector<double> walls, reads, in_process, ratios;
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN run = files.made ? run_pgmrun({"engage", files.description}, files.hardware) : CHILD_RUN{};
        const double seconds = run.ok ? read_and_check(files.file) : -1;
        if (seconds < 0)
        {
            state.SkipWithError("the flash was not programmed");
            return;
        }
        const CHILD_RUN here = SPAWNER::get().run({LOADER_REQUEST, files.description}, files.hardware);
        if (!here.ok)
        {
            state.SkipWithError("the flash was not programmed in-process");
            return;
        }
        walls.push_back(run.seconds);
        reads.push_back(seconds);
        in_process.push_back(here.seconds);
        ratios.push_back(run.seconds / here.seconds);
        peak = std::max(peak, run.peak_mb);
        state.SetIterationTime(run.seconds);
    }
    const double wall = median(walls);
    const double in_process_median = median(in_process);
    const double read = median(reads);
    state.counters["wall_s"] = wall;
    state.counters["in_process_s"] = in_process_median;
    state.counters["read_s"] = read;
    state.counters["ratio"] = median(ratios);
    state.counters["budget_s"] = in_process_median + 1.25 * read;
    state.counters["image_MB"] = files.image_mb;
    report_memory_budget(state, peak, peak_budget_mb);
}

// A row's peak memory against its budget (within_MB: 1 when it kept within).
void report_memory_budget(benchmark::State& state, double peak_mb, double budget_mb)
{
    state.counters["peak_MB"] = peak_mb;
    state.counters["budget_MB"] = budget_mb;
    state.counters["within_MB"] = peak_mb <= budget_mb ? 1 : 0;
}

// The peak memory of `pgmrun engage` of a loader's image against a budget: for 64 MiB on one
// 512-Mbit quad-SPI flash, what the row held when the budget was set.
void BM_PgmrunLoaderPeak(benchmark::State& state, const LOADER_ROW& row, double budget_mb)
{
    const LOADER_FILES& files = loader_files(row);
    double peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN run = files.made ? run_pgmrun({"engage", files.description}, files.hardware) : CHILD_RUN{};
        if (!run.ok)
        {
            state.SkipWithError("the flash was not programmed");
            return;
        }
        peak = std::max(peak, run.peak_mb);
        state.SetIterationTime(run.seconds);
    }
    state.counters["image_MB"] = files.image_mb;
    report_memory_budget(state, peak, budget_mb);
}

// A short image costs what its data cost, not what the device holds: `pgmrun engage` of a 1 MiB and a
// 16 MiB image on a 256-Mbit flash behind a version-3 serial flash loader, program only, in turn.
// Budget: the short image at most a quarter of the long one's time, and at most 24 MiB.
void BM_PgmrunShortImage(benchmark::State& state, const LOADER_ROW& short_row, const LOADER_ROW& long_row)
{
    const LOADER_FILES& short_files = loader_files(short_row);
    const LOADER_FILES& long_files = loader_files(long_row);
    double short_s = -1, long_s = -1, peak = 0;
    for (auto _ : state)
    {
        const CHILD_RUN short_run = run_pgmrun({"engage", short_files.description}, short_files.hardware);
        const CHILD_RUN long_run = run_pgmrun({"engage", long_files.description}, long_files.hardware);
        if (!short_files.made || !long_files.made || !short_run.ok || !long_run.ok)
        {
            state.SkipWithError("the flash was not programmed");
            return;
        }
        short_s = fastest(short_s, short_run.seconds);
        long_s = fastest(long_s, long_run.seconds);
        peak = std::max(peak, short_run.peak_mb);
        state.SetIterationTime(short_run.seconds);
    }
    state.counters["short_s"] = short_s;
    state.counters["long_s"] = long_s;
    report_budget(state, short_s, long_s, long_s / 4);
    report_memory_budget(state, peak, SHORT_IMAGE_PEAK_MIB);
}

BENCHMARK_CAPTURE(BM_ReadAndCheckFile, quad_spi_16MB, QUAD_SPI_16MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ReadAndCheckFile, serial_flash_16MB, SERIAL_FLASH_16MB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
// The peak budgets: budgeted_runs.h.
BENCHMARK_CAPTURE(BM_PgmrunLoaderImage, quad_spi_16MB, QUAD_SPI_16MB, QUAD_SPI_16MB_PEAK_MIB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(LOADER_ALTERNATIONS);
BENCHMARK_CAPTURE(BM_PgmrunLoaderImage, serial_flash_16MB, SERIAL_FLASH_16MB, SERIAL_FLASH_16MB_PEAK_MIB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(LOADER_ALTERNATIONS);
BENCHMARK_CAPTURE(BM_PgmrunLoaderPeak, quad_spi_64MB_512Mbit, QUAD_SPI_64MB_512MBIT,
                  QUAD_SPI_64MB_512MBIT_PEAK_MIB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PgmrunShortImage, serial_flash_1MB_of_256Mbit, SERIAL_FLASH_1MB_256MBIT, SERIAL_FLASH_16MB_256MBIT)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
} // namespace
