// A device session on a small simulated world for the session tests: one cable (plus a second one
// on request) whose chain holds an SRAM FPGA, an SDM device with a QSPI flash behind it and a CPLD.
// The session reaches the SDM as a user's does, over the JTAG client. Posted messages are recorded
// and an internal error throws, so a test shows that bad input never reaches one.
#pragma once

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgmtcl/pgmtcl_device.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/message_recorder.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// What the internal-error hook throws.
struct SESSION_INTERNAL_ERROR : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Records every posted message and turns internal errors into exceptions while it lives; the
// platform clock runs virtually meanwhile, so lock waits and time-outs take no real time.
class SESSION_MESSAGES : public PGMTEST_MESSAGE_RECORDER {
public:
    SESSION_MESSAGES();
    ~SESSION_MESSAGES();

    const std::vector<MSG_RECORD>& all() const { return records; }
};

// The chain of the world's first cable, from TDI: ar5c10, ts1s40 (the SDM device, index 2), kq1a32.
constexpr const char* SESSION_CABLE = "USB-Zapline [USB-0]";
constexpr uint32_t SESSION_SDM_INDEX = 2;
// JEDEC identifier of the flash on chip select 0: known to the part database.
constexpr uint32_t SESSION_FLASH_ID = 0x2020EF;
constexpr uint64_t SESSION_FLASH_BYTES = 1u << 20;

// Installs the world and returns its SDM; with second_cable a second cable "USB-Zapline [USB-1]"
// holds an SDM ts1s40 alone.
SIM_SDM_DEVICE& session_install_world(bool second_cable = false);

class SESSION_FIXTURE {
public:
    SESSION_FIXTURE();
    ~SESSION_FIXTURE();

    // The session selects the cable and the SDM device and starts its interface; true when all did.
    bool open_sdm_session();

    SESSION_MESSAGES messages;
    SIM_SDM_DEVICE& sdm;
    SIM_SDM_STATE& state;
    SIM_SDM_MAILBOX& mailbox;
    PGME_PROGRAMMER programmer;
    std::unique_ptr<PGMTCL_DEVICE> session;

    SIM_SDM_QSPI_FLASH& flash() { return *state.qspi[0]; }
    // Codes of the mailbox commands the SDM received since the last call.
    std::vector<uint32_t> take_commands();

private:
    size_t m_seen = 0;
};

// A fresh folder under the temporary directory, removed with its contents at destruction.
class SESSION_TEMP_DIR {
public:
    SESSION_TEMP_DIR();
    ~SESSION_TEMP_DIR();
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    // Writes bytes into a file of this folder and returns its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::string m_dir;
};

std::vector<uint8_t> session_read_file(const std::string& path);
