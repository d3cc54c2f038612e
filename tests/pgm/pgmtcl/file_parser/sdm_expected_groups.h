// Groups the reports print for the sample SDM bitstreams of tests/support/sdm_rbf_samples.h, shared
// by the RBF report tests and the flash-image tests that hold the same bitstreams.
#pragma once

#include "report_test_env.h"

#include <string>
#include <vector>

namespace sdm_expected {

using LINES = REPORT_LINES;
using GROUP = REPORT_GROUP;

inline const LINES GENERAL_IO_ROWS = {
    "Software version: Pellwin Version 23.1.2 Build 170",
    "JTAG user code: 0x00C0FFEE",
    "JTAG ID: 0x0234ABCD",
    "Configuration clock source: Internal Oscillator",
    "Run configuration CPU from internal oscillator: TRUE",
};

inline const GROUP CONFIGURATION = {"Configuration",
                             {"Configuration scheme: SDMMC x8",
                              "Active serial clock source: 100 MHz maximum using Internal Oscillator",
                              "Remote system update MAX_RETRY count: 256", "HPS present: FALSE"}};

inline const GROUP TAMPER_OFF = {"Anti-Tamper", {"Anti-tamper response: DISABLE"}};

inline GROUP security_options(bool newer, const std::string& uds = "OFF", const std::string& user_uds = "OFF")
{
    LINES lines = {"Disable JTAG: OFF", "Force SDM clock to internal oscillator: OFF"};
    if (newer)
        lines = lines + LINES{"Use UDS Vokra PUF: " + uds, "User UDS Vokra PUF: " + user_uds};
    else
        lines.push_back("Force encryption key update: OFF");
    return {"Security Options",
            lines + LINES{"Disable virtual eFuses: OFF", "Lock security eFuses: OFF", "Disable HPS debug: OFF",
                          "Disable encryption key in eFuses: OFF", "Disable encryption key in BBRAM: OFF",
                          "Disable Intrinsic ID PUF-wrapped encryption key in Quad SPI: OFF"}};
}

inline const LINES FIRMWARE_ROWS = {"Offset: 0x00000000", "Version: 0x14030100 (20.3.1)", "Type: 0 (UNSIGNED)",
                             "Support firmware upgrade: FALSE", "Number of sections following: 0"};

inline GROUP section_group(const std::string& name, const std::string& offset, const LINES& signature = {"Signed: False"})
{
    return {name + " Section", LINES{"Offset: " + offset} + signature};
}

// The groups of the plain sample bitstream of an older device (version below 1.5).
inline std::vector<GROUP> plain_older(const std::string& device)
{
    return {{"General", LINES{"Device name: " + device} + GENERAL_IO_ROWS},
            CONFIGURATION,
            {"Security", {"Bitstream signed: FALSE", "Bitstream encrypted: FALSE"}},
            TAMPER_OFF,
            security_options(false),
            {"CMF Section", FIRMWARE_ROWS + LINES{"Signed: False"}},
            section_group("IO", "0x00002000")};
}

// The groups of a design of one sample "IO" section that carries the identity record of ts1s40,
// described from the start of its section run.
inline std::vector<GROUP> io_design(const std::string& offset = "0x00000000")
{
    return {{"General", LINES{"Device name: ts1s40"} + GENERAL_IO_ROWS},
            CONFIGURATION,
            {"Security", {"Bitstream signed: FALSE", "Bitstream encrypted: FALSE"}},
            TAMPER_OFF,
            security_options(false),
            section_group("IO", offset)};
}

} // namespace sdm_expected
