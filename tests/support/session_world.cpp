/*
 * Builds a simulated world with an SDM device in a JTAG chain, and the programmer and session that
 * tests drive against it. SESSION_FIXTURE's members are built in declaration order: the virtual
 * clock and the throwing hook are on before the world is installed, then state and mailbox are
 * taken from the SDM. Those references point into the world, so it has to outlive their use.
 */
#include "support/session_world.h"

#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_world.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

SESSION_MESSAGES::SESSION_MESSAGES()
{
    gen_clock_set_virtual(true);
    msg_set_internal_error_hook([](const std::string& text, const char*, const char*, int) {
        throw SESSION_INTERNAL_ERROR(text);
    });
}

SESSION_MESSAGES::~SESSION_MESSAGES()
{
    msg_set_internal_error_hook(nullptr);
    gen_clock_set_virtual(false);
}

namespace {

SIM_DEVICE_DESCRIPTION sdm_description()
{
    return {"sdm", "ts1s40", 0x0341A0DD, 10, 0x006,
            {{"qspi0_id", std::to_string(SESSION_FLASH_ID)}, {"qspi0_size", std::to_string(SESSION_FLASH_BYTES)}}};
}

}  // namespace

SIM_SDM_DEVICE& session_install_world(bool second_cable)
{
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable(SESSION_CABLE, 0x6001, HWL_FEATURE_JTAG);
    cable.set_parameter("JtagClock", 24000000);
    cable.chain().add(sim_create_device({"generic", "ar5c10", 0x020B10DD, 10, 0x006, {}}));
    // The cast is unchecked: it relies on the kind "sdm" creating a SIM_SDM_DEVICE.
    auto& sdm = static_cast<SIM_SDM_DEVICE&>(cable.chain().add(sim_create_device(sdm_description())));
    cable.chain().add(sim_create_device({"generic", "kq1a32", 0x01700A33, 10, 0x006, {}}));
    if (second_cable) {
        SIM_CABLE& other = world->add_cable("USB-Zapline [USB-1]", 0x6001, HWL_FEATURE_JTAG);
        other.chain().add(sim_create_device(sdm_description()));
    }
    // The move hands over the world without relocating its devices, so sdm still refers to a live
    // object.
    sim_install_world(std::move(world));
    return sdm;
}

SESSION_FIXTURE::SESSION_FIXTURE()
    : sdm(session_install_world()), state(sdm.state()), mailbox(sdm.mailbox())
{
    session = std::make_unique<PGMTCL_DEVICE>(&programmer, nullptr);
}

SESSION_FIXTURE::~SESSION_FIXTURE()
{
    // The session was given the programmer's address, so it goes before the engine is terminated.
    session.reset();
    programmer.unified_custom_engine_terminate();
}

bool SESSION_FIXTURE::open_sdm_session()
{
    // Each step runs only if the one before succeeded: cable, then device on it, then interface.
    return session->set_device_cable(std::string(SESSION_CABLE)) && session->set_device_index(SESSION_SDM_INDEX) &&
           session->init();
}

std::vector<uint32_t> SESSION_FIXTURE::take_commands()
{
    const std::vector<uint32_t>& log = mailbox.command_log();
    // With 10 commands received and 4 seen, the last 6 log entries are fresh; a log holding only 5
    // gives those 5, so the iterator never passes its start.
    const std::size_t fresh = static_cast<std::size_t>(std::min<uint64_t>(mailbox.commands_received() - m_seen, log.size()));
    std::vector<uint32_t> recent(log.end() - static_cast<long>(fresh), log.end());
    m_seen = mailbox.commands_received();
    return recent;
}

SESSION_TEMP_DIR::SESSION_TEMP_DIR()
{
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        const auto candidate = base / ("pgm_session_" + std::to_string(random()));
        // False means the name is already taken, so another number is drawn; other failures throw.
        if (std::filesystem::create_directory(candidate)) {
            m_dir = candidate.string();
            break;
        }
    }
}

SESSION_TEMP_DIR::~SESSION_TEMP_DIR()
{
    std::error_code ignored;
    // With an error code a failed removal is dropped instead of thrown out of the destructor.
    std::filesystem::remove_all(m_dir, ignored);
}

std::string SESSION_TEMP_DIR::write(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::vector<uint8_t> session_read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
