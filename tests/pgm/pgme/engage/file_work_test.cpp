// Work that takes a programming file's data, asked of elements that name no file, on a caller's own
// chain (no chain description, no pgmrun): the engine refuses each such element before it touches
// the cable, 213009 naming its position, and the run fails once; no algorithm gets to look for the
// file's records (where some would stop at an internal error). What needs no file still runs.
#include "engage_fixture.h"

#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/sim_worlds.h"

#include <memory>

namespace
{
class FILE_WORK_TEST : public ENGAGE_TEST
{
protected:
    // The default world, a device of each family the engine serves in system, each element asking
    // for `ops` (0 for the others) with no file.
    void install_default_world(unsigned ops, std::size_t only = SIZE_MAX)
    {
        m_world = &sim_install_world_text(sim_default_hardware_text());
        m_cable_id = m_world->cable(0).id();
        ASSERT_TRUE(m_programmer->set_hardware(m_cable_id));
        m_bare.clear();
        m_chain.clear();
        for (const std::string& part : sim_default_world_parts())
        {
            m_bare.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(part)));
            m_bare.back()->set_operation_mask(only == SIZE_MAX || only == m_chain.size() ? ops : 0u);
            m_chain.push_back(m_bare.back().get());
        }
    }

    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_bare;
};
} // namespace

TEST_F(FILE_WORK_TEST, ElementsWithoutAFileAreRefusedByPositionBeforeTheCableIsTouched)
{
    install_default_world(PGM_OP_PROGRAM);
    m_world->set_call_log(true);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(m_world->call_log(), std::vector<std::string>{});
    std::string refused;
    for (std::size_t i = 0; i < m_chain.size(); ++i)
        refused += "Device " + std::to_string(i + 1) + " has no programming data\n";
    refused += "Operation failed\n";
    EXPECT_EQ(m_recorder.errors(), refused);

    // The second road, a device of a scanned chain from an empty file name, fails as cleanly.
    m_posted.clear();
    EXPECT_FALSE(pgme_program_device_in_chain(m_cable_id, 1, "", nullptr, -1, nullptr));
    EXPECT_NE(m_recorder.errors(), "");
    expect_nothing_held();
}

// An erase without a file runs: the flash CPLD's erase stage reports itself and the run succeeds.
TEST_F(FILE_WORK_TEST, AnEraseWithoutAFileRuns)
{
    constexpr std::size_t FLASH_CPLD = 1;
    install_default_world(PGM_OP_ERASE, FLASH_CPLD);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    EXPECT_EQ(count(209044), 1u);
    expect_clean_success();
}
