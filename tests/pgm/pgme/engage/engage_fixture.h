// Runs of the engage driver on simulated chains of SRAM FPGAs: a world of one cable, programming
// files whose configuration images the simulated devices accept, chains read from descriptions,
// and the messages, progress and state a run leaves behind.
#pragma once

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_socket_adapter.h"
#include "support/message_recorder.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Numbers of the engine's messages that runs are checked for.
inline constexpr unsigned JBI_MESSAGE = 209005;
inline constexpr unsigned CONFIGURED = 209007;
inline constexpr unsigned CONFIGURATION_FAILED = 209008;
inline constexpr unsigned SUCCEEDED = 209011;
inline constexpr unsigned FAILED = 209012;
inline constexpr unsigned CONF_DONE_LOW = 209014;
inline constexpr unsigned CONFIGURING = 209016;
inline constexpr unsigned DISPLAY_SIID = 209018;
inline constexpr unsigned PROGRAMMING = 209024;
inline constexpr unsigned SIID_ERROR = 209025;
inline constexpr unsigned VERIFY_ERROR = 209027;
inline constexpr unsigned FAILED_FOR_DEVICE = 209048;
inline constexpr unsigned START = 209060;
inline constexpr unsigned END = 209061;
inline constexpr unsigned CORRUPTED_FILE = 21837;
inline constexpr unsigned NOT_SUPPORTED = 24306;

struct ENGAGE_INTERNAL_ERROR : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class ENGAGE_TEST : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A world of one cable (JTAG and passive serial) whose chain holds devices of the kind
    // ("sram_fpga" or "ps_fpga") named after catalogue parts, with the model options given; a
    // programmer on it.
    SIM_CABLE& install(const std::vector<std::string>& parts, const std::string& kind = "sram_fpga",
                       const std::string& cable_name = "USB-Zapline [USB-0]",
                       const std::map<std::string, std::string>& options = {}, unsigned long extra_features = 0);
    // The same with a kind per part (part, kind).
    SIM_CABLE& install_kinds(const std::vector<std::pair<std::string, std::string>>& parts,
                             const std::string& cable_name = "USB-Zapline [USB-0]",
                             const std::map<std::string, std::string>& options = {},
                             unsigned long extra_features = 0);
    // A world of one cable "Socket [USB-1]" with the features and an in-socket adapter (the devices
    // and ports go on m_world->cable(0)); a programmer on it.
    SIM_SOCKET_ADAPTER& install_adapter_cable(unsigned long features, unsigned long adapter_id, SIM_SOCKET_CONTENT content);
    // A world of one JTAG cable whose chain holds the devices described; a programmer on it.
    void install_devices(const std::vector<SIM_DEVICE_DESCRIPTION>& devices,
                         const std::string& cable_name = "USB-Zapline [USB-0]");
    // A POF for the device holding the data as its configuration data.
    std::string config_pof(const std::string& device, const std::vector<std::uint8_t>& data);
    // Device i of the world as its model.
    SIM_SRAM_FPGA& fpga(std::size_t i);

    // A SOF file for the part holding a configuration image of n_bytes (the catalogue's size by
    // default); `corrupt` flips one bit of its data.
    std::string sof(const std::string& part, unsigned seed, bool corrupt = false, std::size_t n_bytes = 0);
    // The chain of a description, its elements read with their files (owned by the fixture).
    std::vector<PGM_CHAIN_ELEMENT*>& chain(const PGMTEST_CDF& cdf);

    bool engage(PGM_PROGRAMMING_MODE mode, bool two_pass = false);

    // Numbers of the posted messages, in order; the argument text of the first with a number.
    std::vector<unsigned> ids() const;
    unsigned count(unsigned id) const;
    std::string text_of(unsigned id) const;
    // Nothing of the run is left locked or open: another session takes the chain lock and opens
    // every device with an exclusive claim.
    void expect_nothing_held();
    // The run posted what a successful run posts: no error, one 209011, the last before 209061.
    void expect_clean_success() const { EXPECT_EQ(m_recorder.success_fault(), "") << ::testing::PrintToString(ids()); }

    PGMTEST_TEMP_DIR m_dir;
    std::unique_ptr<PGME_PROGRAMMER> m_programmer;
    PGMTEST_MESSAGE_RECORDER m_recorder;
    std::vector<MSG_RECORD>& m_posted = m_recorder.records;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    SIM_WORLD* m_world = nullptr;
    unsigned long m_cable_id = 0;
    static std::vector<unsigned> s_progress;

private:
    MSG_INTERNAL_ERROR_HOOK m_previous_hook;
    unsigned m_files = 0;
};
