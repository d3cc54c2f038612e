/*
 * Builds a simulated cable with its chain, opens and locks a byte-code player on it, and takes it
 * all down again. The order of setup matters: the world is installed before the programmer selects
 * its cable, and the player is built on that programmer. Elements created along the way stay in a
 * list of the rig's own, so references to them hold as long as the rig.
 */
#include "support/jbi_rig.h"
#include "support/pgme_programmer_access.h"

#include "platform/corelib/corelib_general.h"
#include "platform/proglib/proglib_device_index.h"
#include "support/pgme_programmer_access.h"

PGMTEST_JBI_RIG::PGMTEST_JBI_RIG(const std::vector<SIM_DEVICE_DESCRIPTION>& devices, unsigned long jtag_clock)
{
    gen_clock_set_virtual(true);
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    cable.set_parameter("JtagClock", jtag_clock);
    for (const SIM_DEVICE_DESCRIPTION& description : devices)
        cable.chain().add(sim_create_device(description));
    // Taken before the move below, which leaves the unique_ptr null.
    m_world = world.get();
    sim_install_world(std::move(world));
    PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(0);
    m_programmer = std::make_unique<PGME_PROGRAMMER>();
    m_programmer->set_hardware(cable.id());
    m_player = std::make_unique<PGME_JBI_PLAYER>(m_programmer.get());
    m_ready = m_player->open_chain(m_programmer->get_chain_id()) && m_player->lock_device();
}

PGMTEST_JBI_RIG::~PGMTEST_JBI_RIG()
{
    // The player was given a pointer to the programmer, so it is closed and destroyed first.
    m_player->close_device();
    m_player.reset();
    m_programmer.reset();
    sim_install_world(std::make_unique<SIM_WORLD>());
}

PGM_CHAIN_ELEMENT& PGMTEST_JBI_RIG::element(const std::vector<unsigned char>& file, unsigned operation_mask)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("MULTIPLE"));
    auto* bitfield = new PGMIO_BITFIELD("test.jbc");
    bitfield->primary().bytes.assign(file.begin(), file.end());
    bitfield->primary().n_bits = file.size() * 8;
    element->set_bitfield(bitfield);
    element->set_operation_mask(operation_mask);
    m_elements.push_back(std::move(element));
    return *m_elements.back();
}

int PGMTEST_JBI_RIG::execute(const std::vector<unsigned char>& file, const char* action,
                             const std::vector<const char*>& init, int* exit_code)
{
    std::vector<const char*> list = init;
    // The list carries no count, so a null pointer ends it, also when init is empty.
    list.push_back(nullptr);
    int exit = -1;
    const int result = PGME_JBI_PLAYER::execute(buffer(), file.data(), file.size(), action, list.data(), &exit, nullptr);
    if (exit_code)
        *exit_code = exit;
    return result;
}
