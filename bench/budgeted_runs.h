// The runs of `pgmrun` whose peak memory has a budget, as bench_pgmrun measures them among its rows
// and bench/peak_budgets checks them alone (CI runs it): their files and the budgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The peak budgets (MiB) are what the rows held when they were set, to the next tenth: no change may
// grow them. A row's peak moves by up to 0.07 MiB from run to run.
constexpr double QUAD_SPI_16MB_PEAK_MIB = 40.5;
constexpr double SERIAL_FLASH_16MB_PEAK_MIB = 39.5;  // docs/benchmarks.md says why it moved
constexpr double QUAD_SPI_64MB_512MBIT_PEAK_MIB = 136.5;
constexpr double SHORT_IMAGE_PEAK_MIB = 24;       // 1 MiB of a 256-Mbit flash: what its data need
constexpr double POF_REPORT_PEAK_MIB = 32;        // the report of a 254 MiB POF reads it piece by piece
constexpr double SHARED_SOF_PEAK_OVER_ONE = 2;    // sixteen FPGAs given one .sof hold one image
// An input of a gibibyte that its reader refuses (a hardware description, a simulated state, a fuse
// file, a key file or a certificate to report on) is refused within this, unread; a damaged state
// at the most its cable's devices take is read once, and refused within this more than its size.
constexpr double REFUSED_GIBIBYTE_PEAK_MIB = 64;
constexpr double STATE_AT_ITS_BOUND_PEAK_OVER_ITS_SIZE_MIB = 64;

// The configuration of a 64-Mbit FPGA (ar5c10 with config_bits=IMAGE_BITS).
constexpr std::size_t IMAGE_BITS = std::size_t{64} << 20;

// A board of one loader FPGA, a programming file that configures the FPGA and holds a flash image
// of pattern bytes, and a chain description that configures the FPGA and programs the flash.
struct LOADER_ROW
{
    const char* node;        // the loader node's hardware line
    const char* flash;       // the device the file's flash block is made for
    std::size_t image_bytes;
    const char* loader;      // the description's loader key ("" for none)
};

extern const LOADER_ROW QUAD_SPI_16MB;
extern const LOADER_ROW SERIAL_FLASH_16MB;
extern const LOADER_ROW QUAD_SPI_64MB_512MBIT;
extern const LOADER_ROW SERIAL_FLASH_1MB_256MBIT;
extern const LOADER_ROW SERIAL_FLASH_16MB_256MBIT;

// Where a run's files are.
struct RUN_FILES
{
    std::string hardware;
    std::string file;
    std::string description;
};

// A loader row's board, programming file and description at these paths; false when one cannot be
// written.
bool write_loader_run(const LOADER_ROW& row, const RUN_FILES& paths);

// The 64-Mbit FPGA's design (a .sof) at `path`.
bool write_64mbit_design(const std::string& path);

// A board of `count` 64-Mbit FPGAs and a description that gives each the design at `design`.
bool write_shared_design_run(unsigned count, const std::string& design, const RUN_FILES& paths);

// The sample bitstream followed by 1 MB "CORE" sections up to `size_mb`.
std::vector<std::uint8_t> one_design_image(std::size_t size_mb);

// A POF of ts1s40 and two 1-Gbit quad-SPI flashes, each block a design of half of `size_mb`: every
// block is an SDM flash image the report analyses in full.
std::vector<std::uint8_t> programmed_pof(std::size_t size_mb);
