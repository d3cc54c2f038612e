// The serial flash loader on a simulated chain: an FPGA whose debug hub carries the loader node and
// the flashes behind it, and the chain element that describes its flash image.
#pragma once

#include "engage_fixture.h"

#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/corelib/corelib_settings.h"
#include "support/loader_elements.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

namespace sfl_test
{
constexpr std::uint64_t KSC256_BITS = 256ull << 20;

// A sample chain element: an FPGA position with one serial-flash image behind it.
inline std::unique_ptr<PGM_CHAIN_ELEMENT> loader_element(unsigned ops, const char* flash = "ksc256",
                                                  std::uint64_t bits = KSC256_BITS)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    PGM_CHILD child;
    child.operation_mask = ops;
    child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(flash);
    child.bitstream_bits = bits;
    element->children().push_back(child);
    return element;
}

// An image for two cascaded 256-Mbit flashes names a device of the whole cascade, 512 Mbit.
inline const ZOZ_EZIICE* cascade_device()
{
    return pgmtest_serial_flash_device(512ull << 20);
}
} // namespace sfl_test

class SFL_TEST : public ENGAGE_TEST
{
protected:
    // One FPGA, configured, with the given hub nodes (after a dummy TAP when asked); the elements of
    // the chain description.
    SIM_SFL_NODE* install_loader(std::map<std::string, std::string> options, unsigned version = 3,
                                 unsigned node_type = 4, bool dummy_first = false, bool configured = true)
    {
        install({"ar5c10"});
        if (dummy_first) {
            SIM_CHAIN& chain = m_world->cable(0).chain();
            auto world = std::make_unique<SIM_WORLD>();
            SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
            sim_add_device(cable, sim_spec("dummy", "DAP", 0x4BA00477, 4));
            sim_add_device(cable, chain.device(0).description());
            m_world = world.get();
            m_cable_id = cable.id();
            sim_install_world(std::move(world));
            EXPECT_TRUE(m_programmer->set_hardware(m_cable_id));
        }
        const std::size_t at = dummy_first ? 1 : 0;
        SIM_HUB_NODE_DESCRIPTION description;
        description.kind = node_type == 4 ? "sfl" : "loopback";
        description.type = node_type;
        description.version = version;
        description.options = std::move(options);
        std::unique_ptr<SIM_HUB_NODE> node = sim_create_hub_node(description);
        SIM_SFL_NODE* sfl = dynamic_cast<SIM_SFL_NODE*>(node.get());
        fpga(at).debug_hub()->add_node(std::move(node));
        if (configured)
            sim_configure_fpga(fpga(at));
        m_elements.push_back(sfl_test::loader_element(PGM_OP_PROGRAM));
        m_chain = {m_elements.back().get()};
        return sfl;
    }

    // The loader element's flash image: the device it was made for, its bytes and the operations.
    void set_image(const std::vector<std::uint8_t>& data, const char* device, unsigned ops,
                   PGM_CHAIN_ELEMENT* of = nullptr)
    {
        set_image(data, ZOZ_EZIICE_INDEX::lookup_device(device), ops, of);
    }
    void set_image(const std::vector<std::uint8_t>& data, const ZOZ_EZIICE* device, unsigned ops,
                   PGM_CHAIN_ELEMENT* of = nullptr)
    {
        PGM_CHAIN_ELEMENT& element = of ? *of : *m_elements.back();
        PGM_CHILD& child = element.children()[0];
        child.sec_device = device;
        child.bitstream_bits = std::uint64_t(data.size()) * 8;
        child.operation_mask = ops;
        auto bitfield = std::make_unique<PGMIO_BITFIELD>();
        bitfield->sec_blocks().resize(1);
        bitfield->sec_blocks()[0].device_name = device->get_name();
        bitfield->sec_blocks()[0].data.bytes.assign(data.begin(), data.end());
        bitfield->sec_blocks()[0].data.n_bits = child.bitstream_bits;
        element.set_bitfield(bitfield.release());
    }

    // Two FPGAs, each with a loader of the version in front of one KRNS16, and their two elements.
    std::vector<SIM_SFL_NODE*> install_two_loaders(unsigned version)
    {
        install({"ar5c10", "ar5c10"});
        std::vector<SIM_SFL_NODE*> nodes;
        m_chain.clear();
        for (std::size_t at = 0; at < 2; ++at) {
            SIM_HUB_NODE_DESCRIPTION description;
            description.kind = "sfl";
            description.type = 4;
            description.version = version;
            description.options = {{"flash", "KRNS16"}};
            std::unique_ptr<SIM_HUB_NODE> node = sim_create_hub_node(description);
            nodes.push_back(dynamic_cast<SIM_SFL_NODE*>(node.get()));
            fpga(at).debug_hub()->add_node(std::move(node));
            sim_configure_fpga(fpga(at));
            m_elements.push_back(sfl_test::loader_element(PGM_OP_PROGRAM));
            m_chain.push_back(m_elements.back().get());
        }
        return nodes;
    }

    PGME_SFL_ALGORITHM& algorithm()
    {
        if (!m_sfl)
            m_sfl = std::make_unique<PGME_SFL_ALGORITHM>(m_programmer.get(), &m_chain, m_programmer->get_chain_id(),
                                                         unsigned(m_cable_id));
        return *m_sfl;
    }

    // The detection-only run saves the settings file: it goes to the test's own folder.
    void SetUp() override
    {
        ENGAGE_TEST::SetUp();
        cfg_set_settings_folder(m_settings.path());
    }

    void TearDown() override
    {
        m_sfl.reset();
        ENGAGE_TEST::TearDown();
    }

    // With a dummy TAP on the chain (which the device-by-device checker cannot open): another session
    // takes the chain lock at once.
    void expect_chain_free()
    {
        HWL_HARDWARE other{};
        ASSERT_EQ(0, hwl_find_hardware(m_cable_id, &other, 0));
        EXPECT_EQ(0, hwl_lock_chain(other.chain, 0)) << "the chain lock is still held";
        hwl_unlock_chain(other.chain);
    }

    std::unique_ptr<PGME_SFL_ALGORITHM> m_sfl;
    PGMTEST_TEMP_DIR m_settings;
};

