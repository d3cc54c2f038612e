// A byte-code player ready to play on a simulated chain: a world of one cable with the given
// devices, a programmer on it, a player whose chain is opened and locked, and chain elements that
// hold assembled byte-code files. Used by the player's tests and benchmark.
#pragma once

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/sim_world.h"

#include <memory>
#include <string>
#include <vector>

class PGMTEST_JBI_RIG
{
public:
    // The cable "USB-Zapline [USB-0]" with the devices (TDI side first) and its JTAG clock.
    explicit PGMTEST_JBI_RIG(const std::vector<SIM_DEVICE_DESCRIPTION>& devices,
                             unsigned long jtag_clock = 6000000);
    ~PGMTEST_JBI_RIG();
    PGMTEST_JBI_RIG(const PGMTEST_JBI_RIG&) = delete;
    PGMTEST_JBI_RIG& operator=(const PGMTEST_JBI_RIG&) = delete;

    SIM_WORLD& world() { return *m_world; }
    SIM_CABLE& cable() { return m_world->cable(0); }
    SIM_TAP_DEVICE& device(std::size_t i) { return cable().chain().device(i); }
    PGME_PROGRAMMER& programmer() { return *m_programmer; }
    PGME_JBI_PLAYER& player() { return *m_player; }
    PGME_JBI_JTAG_BUFFER& buffer() { return *m_player->buffer(); }
    // False when the chain could not be opened and locked.
    bool ready() const { return m_ready; }

    // A new element (device MULTIPLE) holding the byte-code file, owned by the rig.
    PGM_CHAIN_ELEMENT& element(const std::vector<unsigned char>& file, unsigned operation_mask = PGM_OP_PROGRAM);
    // Plays one action of a file; the result code, the exit code in *exit_code.
    int execute(const std::vector<unsigned char>& file, const char* action, const std::vector<const char*>& init = {},
                int* exit_code = nullptr);

private:
    SIM_WORLD* m_world = nullptr;
    std::unique_ptr<PGME_PROGRAMMER> m_programmer;
    std::unique_ptr<PGME_JBI_PLAYER> m_player;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    bool m_ready = false;
};
