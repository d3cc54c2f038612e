// Plays assembled byte-code programs on a simulated chain of two generic devices: "near" (IR 10,
// IDCODE 0x020B10DD) on the cable's TDI side and "far" (IR 8, IDCODE 0x020A10DD) on its TDO side,
// each with a 32-bit USER register at instruction 0x00E.
#pragma once

#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "support/jbc_assembler.h"
#include "support/jbi_rig.h"
#include "support/message_recorder.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

struct JBI_INTERNAL_ERROR : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class JBI_TEST : public ::testing::Test
{
protected:
    static constexpr std::uint32_t NEAR_IDCODE = 0x020B10DD;
    static constexpr std::uint32_t FAR_IDCODE = 0x020A10DD;

    void SetUp() override
    {
        cfg_clear_all();
        m_previous_hook = msg_set_internal_error_hook(
            [](const std::string& text, const char*, const char*, int) { throw JBI_INTERNAL_ERROR(text); });
        PGME_JBI_PLAYER::s_last_action_code = 0;
        PGME_JBI_PLAYER::s_expected_ticks = 0;
        m_rig = std::make_unique<PGMTEST_JBI_RIG>(std::vector<SIM_DEVICE_DESCRIPTION>{
            sim_spec("generic", "near", NEAR_IDCODE, 10), sim_spec("generic", "far", FAR_IDCODE, 8)});
        ASSERT_TRUE(m_rig->ready());
    }

    void TearDown() override
    {
        m_rig.reset();
        msg_set_internal_error_hook(m_previous_hook);
        cfg_clear_all();
    }

    int run(const std::string& listing, const char* action = "RUN", const std::vector<const char*>& init = {})
    {
        m_exit_code = -1;
        return m_rig->execute(pgmtest_jbc::assemble(listing), action, init, &m_exit_code);
    }

    // The texts of the posted messages of a number.
    std::vector<std::string> texts(unsigned id) const
    {
        std::vector<std::string> out;
        for (const MSG_RECORD& r : m_recorder.records)
            if (r.id == id)
                out.push_back(r.text);
        return out;
    }
    // The PRINT lines posted as programming status (209005), without the message's prefix.
    std::vector<std::string> status_lines() const
    {
        std::vector<std::string> out;
        for (const std::string& text : texts(209005))
            out.push_back(text.substr(std::string("Programming status: ").size()));
        return out;
    }
    unsigned count(unsigned id) const { return static_cast<unsigned>(texts(id).size()); }

    // The far device's USER register, read by another session the way any user would.
    std::uint32_t far_user_register()
    {
        HWL_HARDWARE other{};
        EXPECT_EQ(hwl_find_hardware(1ul, &other, 0), HWL_OK);
        hwl_unlock(m_rig->player().opened());
        HWL_OPEN* handle = nullptr;
        const HWL_CLAIM claim{HWL_CLAIM_SHARED, 0x00E};
        EXPECT_EQ(hwl_open_device(other.chain, 1, &handle, &claim, 1, "checker"), HWL_OK);
        unsigned char bits[4] = {};
        EXPECT_EQ(hwl_access_ir(handle, 0x00E, nullptr, 0), HWL_OK);
        EXPECT_EQ(hwl_access_dr(handle, 32, 0, 0, 0, nullptr, 0, 32, bits), HWL_OK);
        hwl_close_device(handle);
        EXPECT_EQ(hwl_lock(m_rig->player().opened(), 0, HWL_PACK_NONE), HWL_OK);
        return std::uint32_t(bits[0]) | std::uint32_t(bits[1]) << 8 | std::uint32_t(bits[2]) << 16 |
               std::uint32_t(bits[3]) << 24;
    }

    std::unique_ptr<PGMTEST_JBI_RIG> m_rig;
    PGMTEST_MESSAGE_RECORDER m_recorder;
    int m_exit_code = -1;

private:
    MSG_INTERNAL_ERROR_HOOK m_previous_hook;
};

// Instructions that select the far device's USER register with the near device in BYPASS.
inline const char* const SELECT_FAR_USER = R"(
  PSHL 10
  IPO            ; the near device's 10 instruction bits: BYPASS
  PSHL 1
  DPO            ; its one BYPASS bit
  PSHL 8
  PSHL 0x0E
  ISS            ; USER into the far device
)";
