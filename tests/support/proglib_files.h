// Builders of programming files for tests: SOF, POF and PMSF containers with chosen sections, and
// raw files. Everything a test reads is written by these, never copied from elsewhere.
#pragma once

#include "platform/proglib/proglib_container.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Deterministic filler bytes.
std::vector<std::uint8_t> pgmtest_pattern_bytes(std::size_t n, unsigned seed);
// The same bytes, as a data block holds them.
MEM_BYTES pgmtest_pattern_block(std::size_t n, unsigned seed);
// Bytes as a data block holds them, and back, for a test that builds or compares them.
MEM_BYTES pgmtest_as_block(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> pgmtest_as_vector(std::span<const std::uint8_t> bytes);

struct PGMTEST_PROGRAMMING_FILE
{
    struct FLASH_BLOCK
    {
        std::uint32_t address = 0;
        std::string device;
        std::vector<std::uint8_t> data;
        std::uint64_t n_bits = 0;   // 0: all bits of `data`
        unsigned flash = 0;         // the loader's flash it is for
    };

    PGMIO_CONTAINER_KIND kind = PGMIO_CONTAINER_SOF;
    std::string device;                  // empty: no DEVICE section
    std::vector<std::uint8_t> config;    // CONFIG_DATA; left out when empty
    std::uint64_t config_bits = 0;       // 0: all bits of `config`
    std::vector<std::uint8_t> user_flash;
    std::vector<FLASH_BLOCK> flash_blocks;
    // The BLOCK_FLASHES payload as written; empty: the blocks' flashes, left out when all are 0.
    std::vector<std::uint8_t> block_flashes;
    std::vector<std::uint8_t> pr_mask;
    std::vector<std::uint8_t> iocsr;     // IOCSR_DATA; left out when empty
    std::vector<std::uint8_t> options;   // serialized option records; left out when empty
    // A second option record; with it the first is written even when empty.
    std::vector<std::uint8_t> secondary_options;
    // Header values by name, each a NAMED_VALUE payload (see named_flag and the others below).
    std::vector<std::vector<std::uint8_t>> named_values;
    std::string creator = "test builder";
    std::string comment;
    std::uint32_t usercode = 0;
    std::uint32_t checksum = 0;
    bool automotive = false;             // a GRADE section naming an automotive-grade part
    std::vector<std::uint8_t> key_data;  // KEY_DATA payload; left out when empty

    // A file of the kind for the device with n_bytes of pattern data.
    static PGMTEST_PROGRAMMING_FILE make(PGMIO_CONTAINER_KIND kind, const std::string& device, std::size_t n_bytes,
                                         unsigned seed = 1);

    void named_flag(const std::string& name, bool value);
    void named_int(const std::string& name, std::int32_t value);
    void named_bytes(const std::string& name, const std::vector<std::uint8_t>& value);

    std::vector<std::uint8_t> bytes() const;
    // Writes the file; false when it cannot.
    bool write(const std::string& path) const;
};

// A fresh folder under the test's temporary folder, removed with everything in it when the object
// goes.
class PGMTEST_TEMP_DIR
{
public:
    PGMTEST_TEMP_DIR();
    ~PGMTEST_TEMP_DIR();
    PGMTEST_TEMP_DIR(const PGMTEST_TEMP_DIR&) = delete;
    PGMTEST_TEMP_DIR& operator=(const PGMTEST_TEMP_DIR&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

bool pgmtest_write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// Waits (a clock tick at most) until the file system's clock has passed the file's last change:
// elements reading the file may then share its image, since a further change would show.
void pgmtest_settle_file(const std::string& path);
