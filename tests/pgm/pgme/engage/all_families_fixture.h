// Runs over the chain that holds a device of every family (support/all_families.h), with the
// byte-code pass's temporary folder set for the KQ2 CPLD.
#pragma once

#include "engage_fixture.h"

#include "support/all_families.h"

#include <filesystem>

class ALL_FAMILIES_TEST : public ENGAGE_TEST
{
protected:
    void SetUp() override
    {
        ENGAGE_TEST::SetUp();
        // The KQ2 CPLD's byte code is generated into the temporary folder.
        m_temp = m_dir.file("tmp");
        std::filesystem::create_directory(m_temp);
        gen_set_temp_path(m_temp);
    }
    void TearDown() override
    {
        gen_set_temp_path("");
        ENGAGE_TEST::TearDown();
    }

    void install_all(PGMTEST_FAMILY faulty = PGMTEST_FAMILY::COUNT, const std::string& fault = "")
    {
        m_world = &m_families.install(faulty, fault);
        m_cable_id = m_world->cable(0).id();
        ASSERT_TRUE(m_programmer->set_hardware(m_cable_id));
        m_chain = m_families.chain();
    }

    void expect_every_family_served()
    {
        for (std::size_t i = 0; i < PGMTEST_ALL_FAMILIES::FAMILIES; ++i)
            EXPECT_EQ(m_families.mismatch(PGMTEST_FAMILY(i)), "") << PGMTEST_ALL_FAMILIES::name(PGMTEST_FAMILY(i));
    }

    void expect_nothing_left()
    {
        expect_nothing_held();
        EXPECT_EQ(m_families.left_in_isp(), std::vector<std::string>{});
        EXPECT_TRUE(std::filesystem::is_empty(m_temp)) << "a temporary byte-code file is left";
    }

    std::string posted_messages() const
    {
        std::string out;
        for (const MSG_RECORD& r : m_posted)
            out += std::to_string(r.id) + " " + r.text + "\n";
        return out;
    }

    PGMTEST_ALL_FAMILIES m_families{m_dir.path()};
    std::string m_temp;
};
