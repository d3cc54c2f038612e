/*
 * Builds simulated cables, device chains and debug-hub nodes for tests, by direct calls or by
 * parsing a hardware description. Functions that take a SIM_WORLD only fill it and leave
 * installing to the caller, while the sim_install functions also make their world the current one.
 * What they return are references into a world that keeps ownership, so they are usable only as
 * long as it lives.
 */
#include "support/sim_worlds.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_sparse_memory.h"

#include <algorithm>

SIM_DEVICE_DESCRIPTION sim_spec(const std::string& kind, const std::string& name, uint32_t idcode, unsigned ir_length,
                         std::map<std::string, std::string> options)
{
    SIM_DEVICE_DESCRIPTION description;
    description.kind = kind;
    description.name = name;
    description.idcode = idcode;
    description.ir_length = ir_length;
    // 0x059 is 89 and needs seven bits, while 0x006 fits the shorter registers; from 7 bits up the
    // description's own default stays.
    if (ir_length < 7)
        description.idcode_instruction = 0x006;
    description.options = std::move(options);
    return description;
}

SIM_TAP_DEVICE& sim_add_device(SIM_CABLE& cable, const SIM_DEVICE_DESCRIPTION& description)
{
    std::unique_ptr<SIM_TAP_DEVICE> device = sim_create_device(description);
    // An unknown kind yields null, which is caught here so that it never enters the chain.
    if (!device)
        throw std::runtime_error("no simulated model kind " + description.kind);
    return cable.chain().add(std::move(device));
}

SIM_CABLE& sim_add_three_device_cable(SIM_WORLD& world)
{
    SIM_CABLE& cable = world.add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_PASSIVE_SERIAL);
    sim_add_device(cable, sim_spec("generic", "ar5c10", 0x020B10DD, 10));
    sim_add_device(cable, sim_spec("generic", "zb2c240", 0x020A10DD, 8));
    sim_add_device(cable, sim_spec("generic", "ts1s40", 0x0341A0DD, 6));
    return cable;
}

std::vector<std::string> sim_default_world_parts()
{
    SIM_HARDWARE_FILE_ERROR error;
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    std::vector<std::string> parts;
    // A refused text or a world without cables gives an empty list, as cable 0 is read next.
    if (!world || world->cable_count() == 0)
        return parts;
    SIM_CHAIN& chain = world->cable(0).chain();
    for (std::size_t d = 0; d < chain.size(); ++d)
        parts.push_back(chain.device(d).name());
    return parts;
}

void sim_run_test_set_up()
{
    gen_clock_set_virtual(true);
    cfg_clear_all();
}

void sim_run_test_tear_down()
{
    // An empty world replaces the one the test installed, so its cables do not carry over to the
    // next test.
    sim_install_world(std::make_unique<SIM_WORLD>());
    cfg_clear_all();
}

void SIM_WORLD_TEST::SetUp()
{
    gen_clock_set_virtual(true);
    auto world = std::make_unique<SIM_WORLD>();
    // The raw pointer is taken before the move empties the unique_ptr; the world itself stays
    // where it is.
    m_world = world.get();
    sim_install_world(std::move(world));
}

void SIM_WORLD_TEST::TearDown() { sim_install_world(std::make_unique<SIM_WORLD>()); }

HWL_HARDWARE SIM_WORLD_TEST::find_cable(unsigned long id)
{
    // Zeroed first, because EXPECT_EQ records a failure but lets the function go on to return the
    // record.
    HWL_HARDWARE record{};
    EXPECT_EQ(HWL_OK, hwl_find_hardware(id, &record, 0));
    return record;
}

void sim_configure_fpga(SIM_SRAM_FPGA& fpga)
{
    const std::size_t bytes = fpga.configuration().image_bits() / 8;
    // The payload is what remains of the image after its overhead, so that both together fill the
    // configured length: 8000 bits are 1000 bytes, less SIM_FPGA_IMAGE_OVERHEAD. An image no
    // longer than the overhead gets an empty payload instead of a wrapped-around size.
    std::vector<std::uint8_t> payload(bytes > SIM_FPGA_IMAGE_OVERHEAD ? bytes - SIM_FPGA_IMAGE_OVERHEAD : 0, 0x5A);
    const std::vector<std::uint8_t> image = sim_fpga_configuration_image(payload);
    // The order matters: configuration is opened, takes the whole image as bits, and only then is
    // user mode entered.
    fpga.configuration().begin();
    fpga.configuration().take(SIM_BITS::from_bytes(image.data(), image.size() * 8));
    fpga.configuration().enter_user_mode();
}

SIM_SRAM_FPGA& sim_add_hub_cable(SIM_WORLD& world, unsigned loopback_nodes)
{
    SIM_CABLE& cable = world.add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(cable, sim_spec("generic", "zb2c240", 0x020A10DD, 8));
    // The unchecked cast relies on the kind "sram_fpga" creating a SIM_SRAM_FPGA.
    auto& fpga = static_cast<SIM_SRAM_FPGA&>(sim_add_device(cable, sim_spec("sram_fpga", "ar5c10", 0x020B10DD, 10)));
    for (unsigned n = 0; n < loopback_nodes; ++n) {
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "loopback";
        node.type = 5 + n;
        node.version = 3;
        node.instance = n;
        // Node 2, for example, gets type 7, instance 2 and the ir option "6", so no two nodes
        // share these values.
        node.options["ir"] = std::to_string(4 + n);
        fpga.debug_hub()->add_node(sim_create_hub_node(node));
    }
    return fpga;
}

SIM_HUB_NODE& sim_install_hub_node(const std::string& node_line, DHUB_HUB& hub, DHUB_NODE& node)
{
    const std::string cable = "USB-Zapline [USB-0]";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text("cable \"" + cable + "\" pid=0x6001 features=0x1\n"
                                                               "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n" +
                                                                   node_line + "\n",
                                                               error);
    if (!world)
        throw std::runtime_error("hardware description refused: " + error.message);
    SIM_TAP_DEVICE& device = world->cable(0).chain().device(0);
    // The reference cast throws std::bad_cast if the device is of another class. Configuring comes
    // before the client calls below, since the hub answers only on a configured FPGA.
    sim_configure_fpga(dynamic_cast<SIM_SRAM_FPGA&>(device));
    // Taken while world still owns the device; the move on the next line leaves this reference
    // valid.
    SIM_HUB_NODE& model = device.debug_hub()->node(0);
    sim_install_world(std::move(world));
    unsigned count = 0;
    const char* const* names = nullptr;
    // The client is given only the cable's name, so the world has to be installed by now. The
    // chain has one device, hence names[0], and index 0 is the node that node_line describes.
    EXPECT_EQ(DHUB_OK, dhub_get_device(cable.c_str(), &count, &names));
    EXPECT_EQ(DHUB_OK, dhub_hub_open(cable.c_str(), names[0], &hub));
    EXPECT_EQ(DHUB_OK, dhub_node_open(hub, 0, &node));
    return model;
}

SIM_WORLD& sim_install_world_text(const std::string& text)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    EXPECT_TRUE(world) << error.message;
    // EXPECT_TRUE does not stop the function, so an empty world stands in for a refused text and
    // the returned reference stays valid.
    if (!world)
        world = std::make_unique<SIM_WORLD>();
    SIM_WORLD& installed = *world;
    sim_install_world(std::move(world));
    return installed;
}

std::string sim_written_pages_text(const SIM_SPARSE_MEMORY& memory)
{
    const std::vector<uint8_t> blank(SIM_SPARSE_MEMORY::PAGE, memory.blank());
    std::string text;
    for (const uint64_t address : memory.written_pages())
    {
        const uint8_t* page = memory.page_bytes(address);
        // A page that was written but holds only blank bytes is left out, so it compares equal to
        // one never written.
        if (std::equal(blank.begin(), blank.end(), page))
            continue;
        // Page 4096 gives "4096:" and then its raw bytes. Each page has the same fixed length, so
        // records need no separator, and the explicit length keeps zero bytes from cutting the
        // text short.
        text += std::to_string(address) + ":";
        text.append(reinterpret_cast<const char*>(page), SIM_SPARSE_MEMORY::PAGE);
    }
    return text;
}
