// The session's cable, chain and device selection, its life with the device interface, and two
// sessions on one programmer.
#include "support/sdm_scripted.h"
#include "support/session_world.h"

#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgme/pgme_unified_custom_engine.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

namespace {

class SessionSelection : public ::testing::Test, public SESSION_FIXTURE {
};

TEST_F(SessionSelection, CableByNameScansTheChainAndIndexSelectsTheDevice)
{
    ASSERT_TRUE(session->set_device_cable(std::string("USB-Zap")));
    EXPECT_EQ(session->get_cable_name(), "USB-Zap");
    EXPECT_EQ(session->get_cable_pid(), 1u);
    EXPECT_EQ(session->get_hardware_name(), SESSION_CABLE);
    EXPECT_EQ(session->get_device_list(), (std::vector<std::string>{"ar5c10", "ts1s40", "kq1a32"}));
    EXPECT_EQ(session->get_chain_element(), nullptr);

    ASSERT_TRUE(session->set_device_index(SESSION_SDM_INDEX));
    EXPECT_EQ(session->get_chain_element(), (*session->get_device_chain())[1]);
    EXPECT_EQ(session->get_chain_element()->get_device()->get_name(), "ts1s40");

    // Selecting the cable again scans again from an empty session.
    ASSERT_TRUE(session->set_device_cable(1u));
    EXPECT_EQ(session->get_device_list().size(), 3u);
    EXPECT_EQ(session->get_chain_element(), nullptr);
    EXPECT_TRUE(messages.all().empty());
}

TEST_F(SessionSelection, CableRefusals)
{
    session_install_world(true);
    struct CASE {
        std::string name;
        unsigned message;
    };
    for (const CASE& c : {CASE{"USB-Zapline", EPGMTCL_MULTIPLE_HARDWARE_CABLES}, CASE{"NoSuchCable", EPGMTCL_NO_HARDWARE_CABLE}}) {
        messages.clear();
        EXPECT_FALSE(session->set_device_cable(c.name)) << c.name;
        EXPECT_EQ(messages.ids(), std::vector<unsigned>{c.message}) << c.name;
    }
    messages.clear();
    EXPECT_FALSE(session->set_device_cable(77u));
    EXPECT_EQ(messages.ids(), std::vector<unsigned>{EPGMTCL_NO_HARDWARE_CABLE});
    EXPECT_TRUE(session->get_device_list().empty());
}

TEST_F(SessionSelection, DeviceIndexRefusals)
{
    ASSERT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
    struct CASE {
        uint32_t index;
        unsigned message;
    };
    // Indexes count from 1 and are read as signed: a caller's negative index (0x80000000 and up) is
    // invalid, a positive one past the chain is one the chain does not have.
    for (const CASE& c : {CASE{0, EPGMTCL_INVALID_DEVICE_INDEX}, CASE{0x80000000u, EPGMTCL_INVALID_DEVICE_INDEX},
                          CASE{0xFFFFFFFFu, EPGMTCL_INVALID_DEVICE_INDEX}, CASE{0x7FFFFFFFu, EPGMTCL_CHAIN_IS_SMALLER},
                          CASE{4, EPGMTCL_CHAIN_IS_SMALLER}}) {
        messages.clear();
        EXPECT_FALSE(session->set_device_index(c.index)) << c.index;
        EXPECT_EQ(messages.ids(), std::vector<unsigned>{c.message}) << c.index;
        EXPECT_EQ(session->get_chain_element(), nullptr);
    }
    EXPECT_EQ(messages.all().back().text,
              "Device index 4 must be less than device index of physical JTAG chain. Check board or choose legal "
              "device index.");
}

TEST_F(SessionSelection, ChainReadFailuresAreBoundedAndReported)
{
    // The client keeps asking for a bigger buffer, as a chain that grows on every read would: the
    // session gives up after a few reads instead of looping or writing past its buffer.
    sim_world().inject_error("hwl_read_device_chain", 2, HWL_ERR_NEED_BUFFER);
    ASSERT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
    EXPECT_EQ(session->get_device_list().size(), 3u);

    for (unsigned call = 2; call <= 12; ++call) {
        sim_world().inject_error("hwl_read_device_chain", call, HWL_ERR_NEED_BUFFER);
    }
    messages.clear();
    EXPECT_FALSE(session->set_device_cable(std::string(SESSION_CABLE)));
    EXPECT_EQ(messages.ids(), std::vector<unsigned>{EPGMTCL_FAIL_TO_SCAN_CHAIN});
    EXPECT_EQ(messages.all()[0].text, "Fail to scan JTAG chain. Error code 47.");
    EXPECT_TRUE(session->get_device_list().empty());
}

TEST_F(SessionSelection, ChainLockHeldElsewhereFailsTheScan)
{
    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(SESSION_CABLE, &other, 0), HWL_OK);
    ASSERT_EQ(hwl_lock_chain(other.chain, 0), HWL_OK);
    EXPECT_FALSE(session->set_device_cable(std::string(SESSION_CABLE)));
    EXPECT_EQ(messages.ids(), std::vector<unsigned>{EPGMTCL_FAIL_TO_SCAN_CHAIN});
    hwl_unlock_chain(other.chain);
    EXPECT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
}

TEST_F(SessionSelection, InitNeedsAnSdmDevice)
{
    ASSERT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
    ASSERT_TRUE(session->set_device_index(1));
    EXPECT_FALSE(session->init());
    EXPECT_EQ(messages.ids(), std::vector<unsigned>{EPGMTCL_UNSUPPORTED_OPERATION_ON_DEVICE});
    EXPECT_EQ(messages.all()[0].text,
              "Requested operation is not supported for the target device at device index 1.");
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);
}

TEST_F(SessionSelection, DeviceInformationKeys)
{
    ASSERT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
    ASSERT_TRUE(session->set_device_index(SESSION_SDM_INDEX));
    PGMTCL_DEVICE_INFO info;
    ASSERT_TRUE(session->get_device_info(info));
    EXPECT_EQ(info, (PGMTCL_DEVICE_INFO{{PGMTCL_DEVICE_INFO_NAME, "ts1s40"}, {PGMTCL_DEVICE_INFO_IDCODE, "0341A0DD"}}));

    ASSERT_TRUE(session->init());
    info.clear();
    ASSERT_TRUE(session->get_device_info(info));
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_CHIP_ID], "EF CD AB 89 67 45 23 01");  // the words as they lie in memory
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_BOOT_STATUS], "00000000 00000003");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_STATE], "0x00000000");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_VERSION], "0x00010203");
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_SOFT_STATUS_FIRST), 1u);
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_SOFT_STATUS_LAST), 1u);
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_PIN_STATUS), 1u);
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_ERROR_TEXT), 0u);  // no error, no error texts

    // A boot status that cannot be read: no key 3, no further status read, and the failure posted.
    mailbox.inject({sdm_mbox::GET_BOOT_STATUS, sdm_mbox::NOT_ALLOWED});
    info.clear();
    take_commands();
    EXPECT_FALSE(session->get_device_info(info));
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_BOOT_STATUS), 0u);
    EXPECT_EQ(take_commands(), std::vector<uint32_t>{sdm_mbox::GET_BOOT_STATUS});
    EXPECT_EQ(messages.all().size(), 1u);
}

TEST_F(SessionSelection, OrderingPartNumbersOfTheSelectedDevice)
{
    ASSERT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
    ASSERT_TRUE(session->set_device_index(1));
    // A preliminary part is left out unless it is offered anyway.
    EXPECT_EQ(session->get_possible_opns(), (std::vector<std::string>{"AR5C10F256C6", "AR5C10F256I7"}));
    ASSERT_TRUE(session->set_device_index(SESSION_SDM_INDEX));
    EXPECT_EQ(session->get_possible_opns(), (std::vector<std::string>{"TS1S40F1152I2", "TS1S40F1152E2ES"}));
}

TEST_F(SessionSelection, ClearForgetsTheChainAndEndsTheEngine)
{
    ASSERT_TRUE(open_sdm_session());
    session->set_qspi_debug_session(true);
    ASSERT_TRUE(state.qspi_open);
    EXPECT_NE(programmer.get_unified_custom_engine(), nullptr);
    ASSERT_TRUE(session->clear());
    EXPECT_FALSE(state.qspi_open);
    EXPECT_FALSE(session->get_qspi_debug_session());
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);
    EXPECT_TRUE(session->get_device_list().empty());
    EXPECT_EQ(session->get_chain_element(), nullptr);
    EXPECT_EQ(session->get_cable_pid(), 1u);
}

TEST_F(SessionSelection, CustomEngineSetUpRules)
{
    ASSERT_TRUE(session->set_device_cable(std::string(SESSION_CABLE)));
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *session->get_device_chain();
    programmer.unified_custom_engine_terminate();  // nothing to end: no effect
    ASSERT_TRUE(programmer.unified_custom_engine_init(chain, 1, PGMALGO_ENGINE_SDM_UTIL, true));
    PGMALGO* first = programmer.get_unified_custom_engine();
    ASSERT_NE(first, nullptr);
    // Simulated: one placeholder per chain element, and no cable needed.
    EXPECT_EQ(programmer.get_unified_custom_programmer()->get_pgmalgo_elements()->size(), 3u);
    EXPECT_EQ(first->get_create_args().chain, nullptr);

    EXPECT_FALSE(programmer.unified_custom_engine_init(chain, 1, PGMALGO_ENGINE_SDM_UTIL, true));
    EXPECT_EQ(programmer.get_unified_custom_engine(), first);
    programmer.unified_custom_engine_terminate();
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);
    EXPECT_EQ(programmer.get_unified_custom_programmer(), nullptr);

    // On the cable, the engine's init runs: on the SDM it opens the mailbox and sends nothing (the
    // utility sends its callers' commands alone); while another session holds the chain the device
    // cannot be opened, and the set-up fails and leaves nothing behind.
    ASSERT_TRUE(programmer.unified_custom_engine_init(chain, 1, PGMALGO_ENGINE_SDM_UTIL, false));
    EXPECT_NE(programmer.get_unified_custom_engine()->get_create_args().chain, nullptr);
    EXPECT_TRUE(take_commands().empty());
    programmer.unified_custom_engine_terminate();
    HWL_HARDWARE holder{};
    ASSERT_EQ(hwl_find_hardware(SESSION_CABLE, &holder, 1000), HWL_OK);
    ASSERT_EQ(hwl_lock_chain(holder.chain, 0), HWL_OK);
    EXPECT_FALSE(programmer.unified_custom_engine_init(chain, 1, PGMALGO_ENGINE_SDM_UTIL, false));
    hwl_unlock_chain(holder.chain);
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);
    EXPECT_EQ(programmer.get_unified_custom_programmer(), nullptr);
}

TEST_F(SessionSelection, SimulatorStandsInForTheCable)
{
    PGMTEST_SCRIPTED_SDM simulator;
    simulator.answer = {0x00001000, 0x0BADC0DE};
    session->set_simulator(&simulator);
    EXPECT_EQ(session->get_simulator(), &simulator);
    ASSERT_TRUE(open_sdm_session());
    // The engine was set up without a cable chain and talks to the simulator only.
    ASSERT_NE(programmer.get_unified_custom_engine(), nullptr);
    EXPECT_EQ(programmer.get_unified_custom_engine()->get_create_args().chain, nullptr);
    EXPECT_EQ(programmer.get_unified_custom_engine()->get_simulator(), &simulator);

    uint32_t* response = nullptr;
    uint32_t n_response = 0;
    ASSERT_TRUE(session->send_command(sdm_mbox::GET_IDCODE, nullptr, 0, &response, &n_response, nullptr, nullptr));
    ASSERT_EQ(n_response, 2u);
    EXPECT_EQ(response[1], 0x0BADC0DEu);
    delete[] response;
    using EXCHANGE = PGMTEST_SCRIPTED_SDM::EXCHANGE;
    EXPECT_EQ(simulator.exchanges, (std::vector<EXCHANGE>{{SESSION_SDM_INDEX - 1, {sdm_mbox::GET_IDCODE}}}));
    EXPECT_TRUE(take_commands().empty());  // the SDM on the chain heard nothing
}

TEST(SessionSharing, SessionsOfOneProgrammerKeepTheirOwnCableAndEngine)
{
    SESSION_MESSAGES messages;
    SIM_SDM_STATE& state_a = session_install_world(true).state();
    PGME_PROGRAMMER programmer;
    PGMTCL_DEVICE a(&programmer, nullptr);
    PGMTCL_DEVICE b(&programmer, nullptr);

    ASSERT_TRUE(a.set_device_cable(std::string(SESSION_CABLE)));
    ASSERT_TRUE(a.set_device_index(2));
    ASSERT_TRUE(b.set_device_cable(std::string("USB-Zapline [USB-1]")));
    ASSERT_TRUE(b.set_device_index(1));
    EXPECT_EQ(std::string(programmer.get_hwl_hardware_name()), "USB-Zapline [USB-1]");

    // A starts its engine on its own cable again although B selected another one since.
    ASSERT_TRUE(a.init());
    PGMALGO* engine_a = programmer.get_unified_custom_engine();
    ASSERT_NE(engine_a, nullptr);

    // B cannot start an engine while A's runs, and B's clean-up leaves A's engine alone.
    EXPECT_FALSE(b.init());
    EXPECT_TRUE(b.terminate());
    EXPECT_TRUE(b.clear());
    EXPECT_EQ(programmer.get_unified_custom_engine(), engine_a);

    uint32_t* response = nullptr;
    uint32_t n_response = 0;
    EXPECT_TRUE(a.send_command(sdm_mbox::GET_IDCODE, nullptr, 0, &response, &n_response, nullptr, nullptr));
    ASSERT_EQ(n_response, 2u);
    EXPECT_EQ(response[1], state_a.idcode);
    delete[] response;
    EXPECT_TRUE(a.terminate());
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);
}

}  // namespace
