#pragma once
// What the simulated SDM keeps between mailbox commands: configuration, the configured design,
// boot and identity words, RSU, HPS, security data, traces, and the flashes behind it.

#include "platform/sim/sdm/sim_sdm_flash.h"
#include "platform/sim/sim_sparse_memory.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A configuration bitstream is any byte stream; one that starts with SIM_SDM_DESIGN_MAGIC carries
// options for the simulated design in its next little-endian words:
//   word 1  flags: bit 0 the design adds a TAP in front of the SDM's own, bit 2 the stream is
//           corrupt (configuration ends in error)
//   word 2  IDCODE of the added TAP, word 3 its instruction-register length (2 to 32; 0 for 10):
//           a length a TAP cannot have fails the configuration, with error location 0x0000000C
//           (the word's byte offset) and error details the length
//   word 4  the design's identifier, which partial streams compiled against it name (optional)
//   word 5  its number of reconfigurable regions (optional; without it the design has none)
// A completed configuration replaces the previous design, so a design without the TAP flag removes
// a TAP that an earlier design added, and the regions start over from the new design.
//
// A partial-reconfiguration stream (the host marks a configuration as partial when it starts it)
// holds SIM_SDM_PARTIAL_MAGIC, the identifier of the base design it was compiled against, the
// region number, then the persona's bytes. It is refused without a configured design, or when the
// design's identifier differs or the design lacks the region; a good one loads its persona into
// the region while the rest of the design runs on.
constexpr uint32_t SIM_SDM_DESIGN_MAGIC = 0x4E475344; // "DSGN"
constexpr uint32_t SIM_SDM_DESIGN_ADDS_TAP = 0x1;
constexpr uint32_t SIM_SDM_DESIGN_CORRUPT = 0x4;
constexpr uint32_t SIM_SDM_PARTIAL_MAGIC = 0x4E535250; // "PRSN"
constexpr size_t SIM_SDM_PARTIAL_HEADER_BYTES = 12;
// The most programmed keys, and the most programmed certificates, the device keeps: a further one
// is refused.
constexpr size_t SIM_SDM_PROGRAMMED_MOST = 16;
// The most bytes a configuration bitstream holds: the largest bitstream of the device database.
uint64_t sim_sdm_design_most();

// The first and last are the range a saved state may hold.
enum class SIM_SDM_CONFIG_STATE : uint32_t { UNCONFIGURED = 0, RECEIVING = 1, CONFIGURED = 2, FAILED = 3 };

struct SIM_SDM_EXTRA_TAP {
    bool present = false;
    uint32_t idcode = 0;
    uint32_t ir_length = 0;
};

struct SIM_SDM_RSU_STATE {
    uint64_t current_image = 0x100000;
    uint64_t failing_image = 0;
    uint32_t state = 0;
    uint32_t version = 0x0202;
    uint32_t error_location = 0;
    uint32_t error_details = 0;
    uint32_t retry_counter = 0;
    std::vector<uint64_t> updates;      // every image address asked for, in order
    unsigned retry_counter_resets = 0;
    unsigned log_clears = 0;
};

struct SIM_SDM_HPS_STATE {
    unsigned cold_resets = 0;
    unsigned warm_resets = 0;
    bool last_reset_warm = false;
};

struct SIM_SDM_STATE {
    SIM_SDM_STATE();

    // Identity
    uint32_t idcode = 0x0341A0DD;
    uint32_t usercode = 0;
    std::array<uint32_t, 2> chip_id{0x89ABCDEF, 0x01234567};
    std::vector<uint32_t> boot_status{0x00000000, 0x00000003};
    uint32_t firmware_version = 0x00010203;

    // Configuration
    SIM_SDM_CONFIG_STATE config_state = SIM_SDM_CONFIG_STATE::UNCONFIGURED;
    uint64_t expected_bytes = 0;
    std::vector<uint8_t> received;          // the stream as it arrives
    std::vector<uint8_t> configured_design; // the last complete stream
    uint32_t error_location = 0;
    uint32_t error_details = 0;
    SIM_SDM_EXTRA_TAP extra_tap;            // a TAP in front of the SDM's own, while a design has one
    unsigned configurations = 0;
    bool conf_done() const { return config_state == SIM_SDM_CONFIG_STATE::CONFIGURED; }

    // Partial reconfiguration: the configured design's identifier and region count, the persona
    // loaded into each region since, and whether the stream being received is partial.
    uint32_t design_id = 0;
    uint32_t design_regions = 0;
    std::map<uint32_t, std::vector<uint8_t>> regions;
    bool receiving_partial = false;

    std::string pmf_diag_status = "PMF OK";

    SIM_SDM_RSU_STATE rsu;
    SIM_SDM_HPS_STATE hps;

    // Security data, by bank or type, as words or bytes the way the host sent them. Fuse banks:
    // bank 0 (10 rows) security options, counters and user fuses; bank 1 (12 rows) the owner root
    // key hash, which a key program blows with the first key's hash.
    std::map<uint32_t, std::vector<uint32_t>> fuse_banks;
    std::vector<std::vector<uint8_t>> programmed_keys;
    std::vector<uint8_t> volatile_key;
    bool volatile_program = false;          // the volatile-program option and user entropy last set
    std::vector<uint8_t> user_entropy;
    std::vector<uint8_t> puf_data;
    std::vector<uint8_t> wrapped_key;
    std::map<uint32_t, std::vector<uint8_t>> certificates;   // attestation certificates by type
    std::vector<std::vector<uint8_t>> programmed_certificates; // compact and HPS debug certificates
    std::vector<uint8_t> volatile_certificate;

    // Debug trace: a level and a buffer of trace words the host reads out. The buffer holds what one
    // read returns; a word traced into a full buffer takes the place of the oldest.
    static constexpr size_t TRACE_BUFFER_WORDS = 1024;
    uint32_t trace_level = 0;
    std::deque<uint32_t> trace_buffer;

    // Flash behind the SDM: quad-SPI on chip selects 0..3 (empty slots have no flash), an SD/MMC
    // card and the internal configuration flash.
    std::array<std::unique_ptr<SIM_SDM_QSPI_FLASH>, 4> qspi;
    bool qspi_open = false;
    uint32_t qspi_chip_select = 0;
    // The card reads 0x00 where nothing was written; the model keeps its first SDMMC_BYTES.
    static constexpr uint64_t SDMMC_BYTES = uint64_t(1) << 20;
    SIM_SPARSE_MEMORY sdmmc{0x00};
    // The card's capacity as it reports it; 0: SDMMC_BYTES. A large card keeps only its first
    // bytes here.
    uint64_t sdmmc_capacity = 0;
    std::vector<uint8_t> internal_flash;
};
