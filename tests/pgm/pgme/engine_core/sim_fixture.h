// Simulated chains for the engine-core tests: a cable whose devices answer as catalogue devices,
// a small device model that records what reaches it, and a JTAG algorithm of the tests' own.
#pragma once

#include "engine_core_fixture.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_jtag_algorithm.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_world.h"

#include <set>

// Instruction codes of the catalogue's SRAM FPGAs.
constexpr uint32_t CODE_BYPASS = 0x3FF;
constexpr uint32_t CODE_IDCODE = 0x059;
constexpr uint32_t CODE_CONFIGURE = 0x062;  // selects the 1000-bit data register
constexpr uint32_t CODE_STATUS = 0x06E;     // selects the read-loop register
constexpr uint32_t CODE_USER0 = 0x04C;      // selects the write-loop register
constexpr uint32_t AR5C10_IDCODE = 0x020B10DD;

constexpr unsigned DATA_BITS = 1000;
constexpr unsigned READ_LOOP_BITS = 10;
constexpr unsigned WRITE_LOOP_BITS = 16;

// A TAP that keeps what the shifts leave in it: a data register, a register whose captures count
// up (read loops), a register that reads "ready" and records every block written (write loops),
// and the Run-Test/Idle clocks it has seen.
class TEST_TAP : public SIM_TAP_DEVICE
{
public:
    explicit TEST_TAP(const SIM_DEVICE_DESCRIPTION& device) : SIM_TAP_DEVICE(device)
    {
        add_register(CODE_CONFIGURE, m_data);
        add_register(CODE_STATUS, m_read_loop);
        add_register(CODE_USER0, m_write_loop);
    }

    SIM_REGISTER m_data{DATA_BITS};
    unsigned m_captures = 0;
    SIM_REGISTER m_read_loop{READ_LOOP_BITS, [this] {
                                 ++m_captures;
                                 return SIM_BITS::from_value(0x2A5u * m_captures + 0x13u, READ_LOOP_BITS);
                             }};
    std::vector<uint64_t> m_blocks;
    SIM_REGISTER m_write_loop{WRITE_LOOP_BITS, [] { return SIM_BITS::from_value(0x2, WRITE_LOOP_BITS); },
                              [this](const SIM_BITS& bits) { m_blocks.push_back(bits.value()); }};
    unsigned long m_idle_clocks = 0;

protected:
    void on_idle(unsigned long clocks) override { m_idle_clocks += clocks; }
};

// A JTAG algorithm of the tests: serves the SRAM FPGAs; set_active_device marks the positions
// asked for, except those listed in m_inactive.
class TEST_JTAG_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    TEST_JTAG_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain)
        : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "JTAG", "test JTAG algorithm", "1.0")
    {
        set_family(DEV_FAMILY_ARDENT);
    }

    bool set_active_device(int device_index, unsigned) override
    {
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
        {
            const unsigned position = element->get_position();
            m_op_mask[position].set_active((device_index == DEFAULT_STATE || position == unsigned(device_index)) &&
                                           !m_inactive.count(position));
        }
        m_jtag_chain->set_mask(m_op_mask.data());
        return true;
    }

    // Activates the positions asked for and opens their devices.
    bool open(int device_index = DEFAULT_STATE)
    {
        set_active_device(device_index, 0);
        const int codes[] = {int(CODE_CONFIGURE), int(CODE_IDCODE)};
        return open_devices(codes, 2, 1);
    }

    HWL_OPEN** handles() { return m_open_ids.data(); }
    std::vector<HWL_OPEN*>& open_ids() { return m_open_ids; }
    std::vector<PGME_ALG_OP_MASK>& op_mask() { return m_op_mask; }

    std::set<unsigned> m_inactive;
};

class SIM_TEST : public ENGINE_CORE_TEST
{
protected:
    void SetUp() override
    {
        ENGINE_CORE_TEST::SetUp();
        gen_clock_set_virtual(true);
    }

    void TearDown() override
    {
        if (m_hardware.chain)
            hwl_unlock_chain(m_hardware.chain);
        sim_install_world(std::make_unique<SIM_WORLD>());
        ENGINE_CORE_TEST::TearDown();
    }

    static SIM_DEVICE_DESCRIPTION sim_device(const char* name, uint32_t idcode, unsigned ir_length = 10, const char* kind = "test")
    {
        SIM_DEVICE_DESCRIPTION made;
        made.kind = kind;
        made.name = name;
        made.idcode = idcode;
        made.ir_length = ir_length;
        made.idcode_instruction = CODE_IDCODE;
        return made;
    }

    // Installs a world of one cable whose chain holds these devices (kind "test" is a TEST_TAP)
    // and opens a session on it.
    SIM_CABLE& install(const std::vector<SIM_DEVICE_DESCRIPTION>& devices, unsigned long features = HWL_FEATURE_JTAG)
    {
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, features);
        m_taps.clear();
        for (const SIM_DEVICE_DESCRIPTION& s : devices)
        {
            if (s.kind == "test")
                m_taps.push_back(&static_cast<TEST_TAP&>(cable.chain().add(std::make_unique<TEST_TAP>(s))));
            else
                cable.chain().add(sim_create_device(s));
        }
        m_world = world.get();
        sim_install_world(std::move(world));
        m_hardware = HWL_HARDWARE{};
        EXPECT_EQ(hwl_find_hardware(cable.id(), &m_hardware, 0), 0);
        return cable;
    }

    // A description of `count` SRAM FPGAs of the catalogue, in chain order.
    std::vector<PGM_CHAIN_ELEMENT*> description(unsigned count, unsigned op_mask = 0x01)
    {
        std::vector<PGM_CHAIN_ELEMENT*> chain;
        for (unsigned i = 0; i < count; ++i)
        {
            chain.push_back(element("ar5c10", op_mask));
            chain.back()->set_position(i);
        }
        return chain;
    }

    SIM_WORLD* m_world = nullptr;
    std::vector<TEST_TAP*> m_taps;
    HWL_HARDWARE m_hardware{};
};
