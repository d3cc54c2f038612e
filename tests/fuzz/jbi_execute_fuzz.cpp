// libFuzzer target: the byte-code player's interpreter runs whatever bytes it is given as a
// byte-code file, on a simulated chain of two devices, and either plays or refuses them. A mutated
// file almost never keeps a matching CRC, so three inputs in four get their CRC written anew
// before they are played (the length's bit 1 clear, or its low bits 3): the mutations reach the
// header, the tables and the code behind the check. The others are played as they are, for the
// check itself.
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_jbc_assembler.h"
#include "platform/sim/sim_world.h"
#include "support/pgme_programmer_access.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct PLAYER_ON_A_CHAIN
{
    std::unique_ptr<PGME_PROGRAMMER> programmer;
    std::unique_ptr<PGME_JBI_PLAYER> player;

    PLAYER_ON_A_CHAIN()
    {
        // Messages would only fill the output; an internal error is a finding and aborts.
        msg_set_sink([](const MSG_RECORD&) {});
        gen_clock_set_virtual(true);
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        cable.chain().add(sim_create_device({"generic", "near", 0x020B10DD, 10, 0x059, {}}));
        cable.chain().add(sim_create_device({"generic", "far", 0x020A10DD, 8, 0x059, {}}));
        const unsigned long id = cable.id();
        sim_install_world(std::move(world));
        programmer = std::make_unique<PGME_PROGRAMMER>();
        programmer->set_hardware(id);
        // A program that loops for ever is stopped the way a user stops one.
        static PGME_PROGRAMMER* s_programmer = programmer.get();
        programmer->set_progress_func([](unsigned percent) {
            if (percent >= 20)
                s_programmer->set_user_stop(true);
        });
        player = std::make_unique<PGME_JBI_PLAYER>(programmer.get());
        player->open_chain(programmer->get_chain_id());
        player->lock_device();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PLAYER_ON_A_CHAIN s_chain;
    PGME_JBI_JTAG_BUFFER& buffer = *s_chain.player->buffer();
    s_chain.programmer->set_user_stop(false);
    PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(0);
    PGME_JBI_PLAYER::s_expected_ticks = 0;
    buffer.m_tick_count = 0;
    buffer.m_last_percent = 0;

    static const char* const init_list[] = {"DO_PROGRAM=1", "DO_VERIFY=0", "OPTIONAL=1", nullptr};
    const char* action = size % 2 ? "KEY_PROGRAM" : "PROGRAM";
    int exit_code = 0;
    if (size % 4 == 2)
    {
        PGME_JBI_PLAYER::execute(buffer, data, size, action, init_list, &exit_code, nullptr);
        return 0;
    }
    std::vector<unsigned char> file(data, data + size);
    pgmio_jbc::seal(file);
    PGME_JBI_PLAYER::execute(buffer, file.data(), file.size(), action, init_list, &exit_code, nullptr);
    return 0;
}
