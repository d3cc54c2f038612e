/*
 * Builds a simulated world of one cable for each test, points a real programmer at it and collects
 * what a run reports. The install functions hand the world over for installation and select its
 * cable; sof and config_pof write input files; chain parses a description into elements; engage
 * runs the programmer on them; ids, count and text_of then read the recorded messages. An install
 * must come before fpga and expect_nothing_held, which go through m_world, and chain before an
 * engage that needs elements.
 */
#include "engage_fixture.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "support/fault_sweep.h"
#include "support/pgme_programmer_access.h"

#include <algorithm>
#include <cstring>

std::vector<unsigned> ENGAGE_TEST::s_progress;

namespace
{
// Turns the catalogue's size in bits into bytes; a name the catalogue lacks gives 0.
std::size_t catalogue_bytes(const std::string& part)
{
    for (const DEV_PART_RECORD& row : devdb_get_part_records())
        if (part == row.name)
            return static_cast<std::size_t>(row.config_bits / 8);
    return 0;
}
} // namespace

void ENGAGE_TEST::SetUp()
{
    gen_clock_set_virtual(true);
    cfg_clear_all();
    // An internal error becomes an exception, which ends the test at the point of the error. The
    // hook it replaces is kept for TearDown to put back.
    m_previous_hook = msg_set_internal_error_hook(
        [](const std::string& text, const char*, const char*, int) { throw ENGAGE_INTERNAL_ERROR(text); });
    // The list is static so that the captureless callback below can reach it, and so it would
    // otherwise keep the values of the test before.
    s_progress.clear();
    PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(0);
    m_programmer = std::make_unique<PGME_PROGRAMMER>();
    m_programmer->set_progress_func([](unsigned percent) { s_progress.push_back(percent); });
}

void ENGAGE_TEST::TearDown()
{
    // The programmer goes while the world its cable was chosen from is still installed.
    m_programmer.reset();
    sim_install_world(std::make_unique<SIM_WORLD>());
    msg_set_internal_error_hook(m_previous_hook);
    cfg_clear_all();
}

// With no parts the cable's chain stays empty, and a test can fill it through the returned
// reference.
SIM_CABLE& ENGAGE_TEST::install(const std::vector<std::string>& parts, const std::string& kind,
                                const std::string& cable_name, const std::map<std::string, std::string>& options,
                                unsigned long extra_features)
{
    std::vector<std::pair<std::string, std::string>> parts_and_kinds;
    for (const std::string& part : parts)
        parts_and_kinds.emplace_back(part, kind);
    return install_kinds(parts_and_kinds, cable_name, options, extra_features);
}

SIM_CABLE& ENGAGE_TEST::install_kinds(const std::vector<std::pair<std::string, std::string>>& parts,
                                      const std::string& cable_name,
                                      const std::map<std::string, std::string>& options,
                                      unsigned long extra_features)
{
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable(cable_name, 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_PASSIVE_SERIAL | extra_features);
    for (const auto& [part, kind] : parts)
    {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(part);
        EXPECT_NE(device, nullptr) << part;
        SIM_DEVICE_DESCRIPTION description;
        description.kind = kind;
        description.name = part;
        // Identity and register length come from the programming library's own entry for the part,
        // so the simulated device answers as the programmer expects.
        description.idcode = device->get_jtag_info()->idcode(0).value;
        description.ir_length = device->get_jtag_info()->get_ir_length();
        description.idcode_instruction = device->get_instruction_code(3);
        description.options = options;
        cable.chain().add(sim_create_device(description));
    }
    // The raw pointer is taken before the move, which leaves `world` null. The object itself does
    // not move, so m_world and the returned cable still refer to it.
    m_world = world.get();
    m_cable_id = cable.id();
    sim_install_world(std::move(world));
    EXPECT_TRUE(m_programmer->set_hardware(m_cable_id));
    return cable;
}

SIM_SOCKET_ADAPTER& ENGAGE_TEST::install_adapter_cable(unsigned long features, unsigned long adapter_id,
                                                       SIM_SOCKET_CONTENT content)
{
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable("Socket [USB-1]", 0x6001, features | HWL_FEATURE_SOCKET_ADAPTER);
    auto adapter = std::make_unique<SIM_SOCKET_ADAPTER>(adapter_id, content);
    SIM_SOCKET_ADAPTER& socket = *adapter;
    cable.set_parameter_target(std::move(adapter));
    m_world = world.get();
    m_cable_id = cable.id();
    sim_install_world(std::move(world));
    EXPECT_TRUE(m_programmer->set_hardware(m_cable_id));
    return socket;
}

// Takes the descriptions as given, without looking the parts up, so a test can choose every value
// itself.
void ENGAGE_TEST::install_devices(const std::vector<SIM_DEVICE_DESCRIPTION>& devices, const std::string& cable_name)
{
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable(cable_name, 0x6001, HWL_FEATURE_JTAG);
    for (const SIM_DEVICE_DESCRIPTION& device : devices)
        cable.chain().add(sim_create_device(device));
    m_world = world.get();
    m_cable_id = cable.id();
    sim_install_world(std::move(world));
    EXPECT_TRUE(m_programmer->set_hardware(m_cable_id));
}

std::string ENGAGE_TEST::config_pof(const std::string& device, const std::vector<std::uint8_t>& data)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_POF;
    file.device = device;
    file.config = data;
    // POF and SOF files share one counter, so names never repeat within a test: image1.pof, then
    // design2.sof.
    const std::string path = m_dir.file("image" + std::to_string(++m_files) + ".pof");
    EXPECT_TRUE(file.write(path));
    return path;
}

// Throws std::bad_cast when the device at i is of another model.
SIM_SRAM_FPGA& ENGAGE_TEST::fpga(std::size_t i)
{
    return dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(0).chain().device(i));
}

std::string ENGAGE_TEST::sof(const std::string& part, unsigned seed, bool corrupt, std::size_t n_bytes)
{
    if (n_bytes == 0)
        n_bytes = catalogue_bytes(part);
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_SOF;
    file.device = part;
    // The pattern is made shorter by the overhead so that the finished image is n_bytes long. The
    // subtraction is unsigned, so n_bytes must not be below the overhead.
    file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(n_bytes - SIM_FPGA_IMAGE_OVERHEAD, seed));
    // Flips bit 4 of the middle byte, byte 256 of 512, after the image is built; the length stays
    // the same.
    if (corrupt)
        file.config[n_bytes / 2] ^= 0x10;
    const std::string path = m_dir.file("design" + std::to_string(++m_files) + ".sof");
    EXPECT_TRUE(file.write(path));
    return path;
}

std::vector<PGM_CHAIN_ELEMENT*>& ENGAGE_TEST::chain(const PGMTEST_CDF& cdf)
{
    // The parser may change this local copy, but it is dropped afterwards: the mode of a run is
    // the one passed to engage.
    PGM_PROGRAMMING_MODE mode = cdf.mode;
    unsigned long value = 0;
    std::vector<PGM_CHAIN_ELEMENT*> read;
    EXPECT_TRUE(PGMIO_CDF::parse_text(cdf.text(), "test.cdf", mode, read, value, nullptr, true));
    // Ownership goes to m_elements, which only grows, so elements of earlier chains stay alive
    // until the fixture is destroyed.
    for (PGM_CHAIN_ELEMENT* element : read)
        m_elements.emplace_back(element);
    m_chain = read;
    return m_chain;
}

bool ENGAGE_TEST::engage(PGM_PROGRAMMING_MODE mode, bool two_pass)
{
    // Messages describe the latest run only; s_progress is not cleared here.
    m_posted.clear();
    return m_programmer->engage(mode, &m_chain, two_pass, nullptr);
}

std::vector<unsigned> ENGAGE_TEST::ids() const
{
    return m_recorder.ids();
}

unsigned ENGAGE_TEST::count(unsigned id) const
{
    return static_cast<unsigned>(
        std::count_if(m_posted.begin(), m_posted.end(), [id](const MSG_RECORD& r) { return r.id == id; }));
}

std::string ENGAGE_TEST::text_of(unsigned id) const
{
    for (const MSG_RECORD& record : m_posted)
        if (record.id == id)
            return record.text;
    return "(not posted)";
}

void ENGAGE_TEST::expect_nothing_held()
{
    // The JTAG server numbers the devices it shows: a TAP it hides takes no position.
    SIM_CHAIN& chain = m_world->cable(0).chain();
    std::size_t shown = 0;
    for (std::size_t i = 0; i < chain.size(); ++i)
    {
        SIM_KNOWN_DEVICE known;
        // Adds 1 unless the device is known and marked dummy, so an unknown device counts as
        // shown.
        shown += !(sim_lookup_known_device(*m_world, chain.device(i).idcode(), known) && known.dummy);
    }
    pgmtest_expect_chain_free(m_cable_id, shown);
}
