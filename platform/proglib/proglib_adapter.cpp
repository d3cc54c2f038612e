/*
 * Holds a fixed table of socket adapters and answers which pins, dies and devices each one
 * supports. build_table() fills the table once, when get_instance() first creates the manager, and
 * nothing here changes it later. That is why lookups take no lock and can hand out pointers into
 * it. A caller gets a mapping by adapter identifier and then asks it for pins or per-device lists.
 * The mutex guards just the user count behind begin(), end() and is_in_use().
 */
#include "platform/proglib/proglib_adapter.h"

#include <algorithm>
#include <mutex>
#include <strings.h>

namespace
{
std::mutex s_mutex;

// JTAG pins of the adapters, on the first port.
std::vector<PGMIO_CHANNEL_PIN_PAIR> jtag_pins()
{
    return {{"tck", 0}, {"tdi", 1}, {"tdo", 2}, {"tms", 3}, {"NTPW", 4}};
}

// The KQ2 adapters keep channel 1 and channels 16, 17 free: the adapter senses a second device
// and the orientation of the device on them.
std::vector<PGMIO_CHANNEL_PIN_PAIR> kq2_jtag_pins()
{
    return {{"tck", 0}, {"tdi", 2}, {"tdo", 3}, {"tms", 4}, {"NTPW", 5}};
}

// A product-term CPLD in the KQ2 socket is driven pin by pin: its programming pins, five row-input
// pins (the bits of the row-input value), eight serial-data pins and eight sampled outputs (one
// bit of a column word each). A channel c is bit c mod 8 of its port.
PGMIO_ADAPTER_DEVICE kq2_device(int code)
{
    // Channel 37 is bit 5 of its port, so its mask is 0x20; channel 38 gives 0x40.
    const auto port_bit = [](int channel) { return static_cast<std::uint8_t>(1u << (channel % 8)); };
    PGMIO_ADAPTER_DEVICE d;
    d.device_code = code;
    d.pins = {{"VPP", 8},  {"SCLK", 9},  {"SDIN", 10}, {"SDOUT", 11}, {"MODE", 12}, {"SK", 13},   {"SCK", 14},
              {"SS", 15},  {"VCCSENSE", 18}, {"MT", 19}, {"GNDSENSE", 20}, {"TM", 21}, {"BE", 22}, {"BEM", 23},
              {"EDT", 26}, {"MTIN", 27}, {"LPT1", 28}, {"LPT2", 29}, {"RCK", 30}};
    // Each of these groups starts at a multiple of 8, so the loop index is also the bit number
    // within the port. The row inputs take channels 32 to 36 and share their port with outputs 37
    // and 38.
    for (int i = 0; i < 5; ++i)
        d.rdin.push_back({32 + i, static_cast<std::uint8_t>(1u << i)});
    for (int i = 0; i < 8; ++i)
    {
        d.sdin.push_back({40 + i, static_cast<std::uint8_t>(1u << i)});
        d.sco.push_back({48 + i, port_bit(48 + i)});
    }
    d.rdo_sdo = {{37, port_bit(37)}, {38, port_bit(38)}};
    return d;
}

// For devices reached through the adapter's own channel pins: the per-device lists stay empty, so
// get_p2c_list() returns nothing even though the device is supported.
PGMIO_ADAPTER_DEVICE plain_device(int code)
{
    PGMIO_ADAPTER_DEVICE d;
    d.device_code = code;
    return d;
}

PGMIO_ADAPTER_MAPPING kq1_adapter(unsigned id, const char* name, std::vector<int> die_types, std::vector<int> devices)
{
    PGMIO_ADAPTER_MAPPING kq1;
    kq1.id = id;
    kq1.name = name;
    kq1.highest_port = 7;
    kq1.channel_pins = jtag_pins();
    kq1.die_types = std::move(die_types);
    for (int code : devices)
        kq1.devices.push_back(plain_device(code));
    return kq1;
}

std::vector<PGMIO_ADAPTER_MAPPING> build_table()
{
    std::vector<PGMIO_ADAPTER_MAPPING> table;

    PGMIO_ADAPTER_MAPPING kq2;
    kq2.id = 0x21;
    kq2.name = "KQ2 socket";
    // Ports 3 to 7, 11 and 12 make seven. At eight channels each that covers channels 0 to 55, and
    // 55 is the last sampled output of kq2_device().
    kq2.highest_port = 12;
    kq2.channel_pins = kq2_jtag_pins();
    for (int code : {322, 323, 324, 769})
        kq2.devices.push_back(kq2_device(code));
    table.push_back(kq2);

    PGMIO_ADAPTER_MAPPING config;
    config.id = 0x31;
    config.name = "configuration device socket";
    config.highest_port = 7;
    config.channel_pins = jtag_pins();
    // The JTAG pins already take channels 0 to 4, so the extra pins continue at 5.
    for (PGMIO_CHANNEL_PIN_PAIR pin : std::vector<PGMIO_CHANNEL_PIN_PAIR>{
             {"NWPBBB", 5}, {"NBYTESELECT", 6}, {"NWP", 7}, {"NHOLD", 8}, {"NCS", 9}})
        config.channel_pins.push_back(pin);
    for (int code : {300, 301, 310, 320, 321, 500, 501, 502})
        config.devices.push_back(plain_device(code));
    table.push_back(config);

    table.push_back(kq1_adapter(0x41, "KQ1 socket", {400}, {400, 401, 402}));
    // Adapter 122 switches the device's supply itself; it takes the bare KQ1 A die only as a die.
    table.push_back(kq1_adapter(122, "KQ1 socket with supply switch", {400}, {401, 402}));
    return table;
}
}

int PGMIO_ADAPTER_MAPPING::get_pin_to_channel(const std::string& pin) const
{
    // Searches the adapter's own pins, not those of a device: on the KQ2 socket "TCK" gives 0,
    // while "VPP" gives -1 and is found through get_p2c_list().
    for (const PGMIO_CHANNEL_PIN_PAIR& pair : channel_pins)
        if (strcasecmp(pair.pin.c_str(), pin.c_str()) == 0)
            return pair.channel;
    return -1;
}

bool PGMIO_ADAPTER_MAPPING::is_die_type_supported(int device_code) const
{
    return std::find(die_types.begin(), die_types.end(), device_code) != die_types.end();
}

bool PGMIO_ADAPTER_MAPPING::is_device_supported(int device_code, std::uint32_t variant) const
{
    const PGMIO_ADAPTER_DEVICE* device = find(device_code);
    // A variant of 0 matches anything on either side, the request or the table entry. The entries
    // built above leave theirs at 0, so for them the device code alone decides.
    return device != nullptr && (variant == 0 || device->variant == 0 || device->variant == variant);
}

const PGMIO_ADAPTER_DEVICE* PGMIO_ADAPTER_MAPPING::find(int device_code) const
{
    for (const PGMIO_ADAPTER_DEVICE& device : devices)
        if (device.device_code == device_code)
            return &device;
    return nullptr;
}

std::vector<PGMIO_CHANNEL_PIN_PAIR> PGMIO_ADAPTER_MAPPING::get_p2c_list(int device_code) const
{
    // The member pointer tells list_of() which list to copy, so the five getters share one lookup
    // and one rule for unknown devices. The result is the caller's own copy.
    return list_of(device_code, &PGMIO_ADAPTER_DEVICE::pins);
}

std::vector<PGMIO_PIN_BIT_MASK> PGMIO_ADAPTER_MAPPING::get_sco_list(int device_code) const
{
    return list_of(device_code, &PGMIO_ADAPTER_DEVICE::sco);
}

std::vector<PGMIO_PIN_BIT_MASK> PGMIO_ADAPTER_MAPPING::get_rdin_list(int device_code) const
{
    return list_of(device_code, &PGMIO_ADAPTER_DEVICE::rdin);
}

std::vector<PGMIO_PIN_BIT_MASK> PGMIO_ADAPTER_MAPPING::get_sdin_list(int device_code) const
{
    return list_of(device_code, &PGMIO_ADAPTER_DEVICE::sdin);
}

std::vector<PGMIO_PIN_BIT_MASK> PGMIO_ADAPTER_MAPPING::get_rdo_sdo_list(int device_code) const
{
    return list_of(device_code, &PGMIO_ADAPTER_DEVICE::rdo_sdo);
}

PGMIO_ADAPTER_MANAGER* PGMIO_ADAPTER_MANAGER::get_instance()
{
    // Initialisation of a local static is thread-safe, so concurrent first calls still build one
    // manager. Leaving it undestroyed keeps mappings usable while other static objects are torn
    // down at exit.
    static PGMIO_ADAPTER_MANAGER* const s_instance = new PGMIO_ADAPTER_MANAGER;  // never destroyed
    return s_instance;
}

PGMIO_ADAPTER_MANAGER::PGMIO_ADAPTER_MANAGER() : m_adapters(build_table()) {}

void PGMIO_ADAPTER_MANAGER::begin()
{
    std::lock_guard lock(s_mutex);
    ++m_users;
}

void PGMIO_ADAPTER_MANAGER::end()
{
    std::lock_guard lock(s_mutex);
    // An end() without a matching begin() is ignored; the unsigned count would otherwise wrap to a
    // huge value and the manager would seem in use for good.
    if (m_users > 0)
        --m_users;
}

bool PGMIO_ADAPTER_MANAGER::is_in_use() const
{
    std::lock_guard lock(s_mutex);
    return m_users > 0;
}

const PGMIO_ADAPTER_MAPPING* PGMIO_ADAPTER_MANAGER::get_adapter_info(unsigned id) const
{
    // The returned pointer refers to an element of the vector, so it stays valid only as long as
    // the table is not altered.
    for (const PGMIO_ADAPTER_MAPPING& adapter : m_adapters)
        if (adapter.id == id)
            return &adapter;
    return nullptr;
}
