// In-socket programming adapters: identification, continuity, pin timing, the families' sequences
// and the adapter check of request_hardware, on a simulated adapter cable.
#include "sim_fixture.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_socket_adapter.h"
#include "platform/proglib/proglib_adapter.h"
#include "platform/sim/models/sim_socket_adapter.h"

#include <functional>

namespace
{
using WRITES = std::vector<std::pair<std::string, unsigned long>>;

// Adapters of the adapter table: JTAG channels tck 0, tdi 1, tdo 2, tms 3, NTPW 4 (the KQ2 one:
// 0, 2, 3, 4, 5); the configuration-device socket adds NWPBBB 5, NBYTESELECT 6, NWP 7, NHOLD 8, NCS 9.
constexpr unsigned long KQ2_ADAPTER = 0x21;
constexpr unsigned long CONFIG_ADAPTER = 0x31;
constexpr unsigned long KQ1_ADAPTER = 0x41;
constexpr unsigned long ADAPTER_122 = 122;
// Four channel numbers packed one to a byte, 0 in the highest byte and 3 in the lowest; the model
// reads the word back as channels {0, 1, 2, 3}.
constexpr unsigned long ROUTING_0123 = 0x00010203;

// Pin timing the tests give the device: z 0x11, group 1 (0x21, 0x22, 0x23, 0x24).
const WRITES k_group0 = {{"u", 0x1103}, {"y", 1000}, {"u", 0}, {"u", 1}, {"u", 2}, {"y", 1000}};
// Each "u" value is a timing value times 256 plus a slot number: a goes to slot 3, c to 0, d to 1
// and b to 2, in that order. So 0x2103 is a = 0x21 in slot 3, and 0x2202 is b = 0x22 in slot 2.
const WRITES k_group1 = {{"u", 0x2103}, {"y", 1000}, {"u", 0x2300}, {"u", 0x2401}, {"u", 0x2202}, {"y", 1000}};

// Joins write lists so that an expected sequence can be put together from named steps. The left
// list is taken by value and extended, which leaves the shared constants unchanged.
WRITES operator+(WRITES a, const WRITES& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts a simulated adapter behind a cable and compares the parameter writes that reach the cable
// with written lists. install_adapter must run before the adapter object is made, since it
// replaces the world and the session in m_hardware. A new installation also starts a new record of
// writes, so each table row sees its own.
class SOCKET_ADAPTER_TEST : public SIM_TEST
{
protected:
    // An adapter cable with the adapter and, for a device in the socket that has a TAP, the device.
    SIM_SOCKET_ADAPTER& install_adapter(unsigned long id, const char* device, SIM_SOCKET_CONTENT content = SIM_SOCKET_CONTENT::DEVICE,
                                        std::set<unsigned> open = {})
    {
        std::vector<SIM_DEVICE_DESCRIPTION> taps;
        // A part that is unknown or lists no ID code adds no TAP, and neither does an empty
        // socket; the cable then has an empty JTAG chain while the adapter itself still answers.
        const ZOZ_EZIICE* part = ZOZ_EZIICE_INDEX::lookup_device(device);
        if (content != SIM_SOCKET_CONTENT::EMPTY && part && part->get_jtag_info()->n_idcodes() > 0)
            taps.push_back(sim_device(device, part->get_jtag_info()->idcode(0).value, 10, "generic"));
        SIM_CABLE& cable = install(taps, HWL_FEATURE_JTAG | HWL_FEATURE_SOCKET_ADAPTER);
        auto adapter = std::make_unique<SIM_SOCKET_ADAPTER>(id, content, std::move(open));
        // The raw pointer is taken before ownership moves to the cable; it holds until the next
        // installation replaces the world.
        m_adapter = adapter.get();
        cable.set_parameter_target(std::move(adapter));
        m_cable = &cable;
        return *m_adapter;
    }

    // The device in the socket, with the tests' pin timing in its entry in use.
    PGM_CHAIN_ELEMENT* socket_element(const char* device)
    {
        PGM_CHAIN_ELEMENT* made = element(device, 0x01);
        made->set_position(0);
        // Every entry gets the same values, so the result does not depend on which entry the
        // device's family uses. Offset 4 holds 0x11, and offsets 10, 12, 14 and 16 hold 0x21 to
        // 0x24, the a, b, c and d of group 1.
        for (PGMIO_PCF_FILE_INFO& entry : made->get_pcf_info()->entries)
        {
            entry.pin_timing.set_word_at(4, 0x11);
            for (std::size_t offset = 10, value = 0x21; offset <= 16; offset += 2, ++value)
                entry.pin_timing.set_word_at(offset, static_cast<std::uint16_t>(value));
        }
        return made;
    }

    // A copy of what the cable has recorded since it was installed, in order. The continuity mask
    // and a write that fails are not among these.
    WRITES writes() const { return {m_cable->parameter_writes().begin(), m_cable->parameter_writes().end()}; }

    // Owned by the cable, as the cable is by the installed world; both pointers are replaced by
    // install_adapter.
    SIM_SOCKET_ADAPTER* m_adapter = nullptr;
    SIM_CABLE* m_cable = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
};
} // namespace

TEST_F(SOCKET_ADAPTER_TEST, IdentificationFindsTheAdapterAndChecksTheDevice)
{
    struct CASE
    {
        unsigned long id;
        const char* device;
        bool ok;
        std::vector<unsigned> posted;
    };
    // Two refusals are told apart: 209047 for an identifier that is not in the adapter table,
    // 209046 for a known adapter that does not take the device.
    const CASE cases[] = {
        {KQ1_ADAPTER, "kq1b64", true, {}},
        {0x99, "kq1b64", false, {209047}},
        {KQ2_ADAPTER, "kq1b64", false, {209046}},
        // The bare KQ1 A die is taken by the adapters that list it as a die.
        {ADAPTER_122, "kq1a32", true, {}},
        {KQ2_ADAPTER, "kq1a32", false, {209046}},
    };
    for (const CASE& c : cases)
    {
        SIM_SOCKET_ADAPTER& model = install_adapter(c.id, c.device);
        m_posted.clear();
        PGME_SOCKET_ADAPTER adapter(nullptr, m_hardware.chain, socket_element(c.device));
        EXPECT_EQ(adapter.check_adapter(), c.ok) << c.id << " " << c.device;
        EXPECT_EQ(posted_ids(), c.posted) << c.id << " " << c.device;
        // Holds for the refused rows too: the adapter is switched on in order to be identified,
        // before the device is judged.
        EXPECT_TRUE(model.enabled());
        if (c.ok)
        {
            EXPECT_EQ(adapter.get_adapter_id(), int(c.id));
            EXPECT_EQ(model.channels(), (SIM_SOCKET_ADAPTER::CHANNELS{0, 1, 2, 3}));
        }
        // The adapter manager is a single shared instance, so a check has to give it back on
        // failure as well, or the next row would find it in use.
        EXPECT_FALSE(PGMIO_ADAPTER_MANAGER::get_instance()->is_in_use());
    }
    if (HasFailure())
        return;

    // The player's identification does not switch the adapter on and keeps no identifier.
    SIM_SOCKET_ADAPTER& model = install_adapter(KQ1_ADAPTER, "kq1b64");
    PGME_SOCKET_ADAPTER adapter(nullptr, m_hardware.chain, socket_element("kq1b64"));
    EXPECT_TRUE(adapter.set_up_for_player());
    EXPECT_FALSE(model.enabled());
    // The value returned while no identifier is kept, although the adapter was found.
    EXPECT_EQ(adapter.get_adapter_id(), 9);
    // Only the routing is written: neither the "E" nor the "z" that open a full check appears.
    EXPECT_EQ(writes(), (WRITES{{"C", ROUTING_0123}}));
}

TEST_F(SOCKET_ADAPTER_TEST, ContinuityBySocketContent)
{
    struct CASE
    {
        unsigned long id;
        const char* device;
        SIM_SOCKET_CONTENT content;
        std::set<unsigned> open;
        bool ok;
        std::vector<unsigned> posted;
    };
    using C = SIM_SOCKET_CONTENT;
    // An empty socket gives 209050 on both kinds of adapter. Several devices give 209051 on the
    // KQ2 adapter but the general 209058 on the KQ1 one, and an open channel that is compared
    // gives 209058.
    const CASE cases[] = {
        {KQ1_ADAPTER, "kq1b64", C::DEVICE, {}, true, {}},
        {KQ1_ADAPTER, "kq1b64", C::EMPTY, {}, false, {209050}},
        {KQ1_ADAPTER, "kq1b64", C::DEVICE, {2}, false, {209058}},
        {KQ1_ADAPTER, "kq1b64", C::SEVERAL, {}, false, {209058}},
        {KQ2_ADAPTER, "kq2a32", C::DEVICE, {}, true, {}},
        {KQ2_ADAPTER, "kq2a32", C::SEVERAL, {}, false, {209051}},
        {KQ2_ADAPTER, "kq2a32", C::EMPTY, {}, false, {209050}},
        {KQ2_ADAPTER, "kq2a32", C::DEVICE, {18}, false, {209058}},
        // Of channels 16-31 the KQ2 check compares only channel 18.
        {KQ2_ADAPTER, "kq2a32", C::DEVICE, {20}, true, {}},
        {KQ2_ADAPTER, "kq2a32", C::DEVICE, {33}, false, {209058}},
        {KQ2_ADAPTER, "kq2a32", C::BACKWARDS, {}, false, {209058}},
        {CONFIG_ADAPTER, "KRN2", C::BACKWARDS, {}, false, {209058}},
    };
    for (const CASE& c : cases)
    {
        SIM_SOCKET_ADAPTER& model = install_adapter(c.id, c.device, c.content, c.open);
        PGME_SOCKET_ADAPTER adapter(nullptr, m_hardware.chain, socket_element(c.device));
        // Continuity is measured on an identified adapter, so this has to succeed first; the
        // messages are cleared afterwards so that only those of the continuity check are compared.
        ASSERT_TRUE(adapter.check_adapter());
        m_posted.clear();
        EXPECT_EQ(adapter.check_continuity(), c.ok) << c.id << " " << c.device << " " << int(c.content);
        EXPECT_EQ(posted_ids(), c.posted) << c.id << " " << c.device << " " << int(c.content);
        // The mask covers the adapter's channels and the device's pins and row, data and output
        // channels: KQ2 A32 uses 0, 2-5, 8-15, 18-23, 26-30, rows 32-36, data 40-47, outputs 48-55.
        const std::vector<std::uint16_t> mask = c.id == KQ2_ADAPTER ? std::vector<std::uint16_t>{0xFF3D, 0x7CFC, 0xFF1F, 0x00FF}
                                                : c.id == KQ1_ADAPTER ? std::vector<std::uint16_t>{0x001F}
                                                                      : std::vector<std::uint16_t>{0x03FF};
        // Channel n is bit n % 16 of word n / 16. For the KQ2 adapter 0xFF3D is channels 0, 2-5
        // and 8-15, 0x7CFC is 18-23 and 26-30, 0xFF1F is 32-36 and 40-47, and 0x00FF is 48-55. The
        // mask is the same whether the check passes or fails.
        EXPECT_EQ(model.continuity_mask(), mask);
    }
}

TEST_F(SOCKET_ADAPTER_TEST, PinTimingWritesAndGroups)
{
    install_adapter(KQ1_ADAPTER, "kq1b64");
    PGM_CHAIN_ELEMENT* device = socket_element("kq1b64");
    // Every value of the record is its own byte offset, so a group's writes name its offsets.
    PGMIO_PCF_FILE_INFO& entry = device->get_pcf_info()->entries.at(0);
    // With each word equal to its own offset, a written value tells which word of the record it
    // was read from.
    for (std::size_t offset = 0; offset < PGMIO_PIN_TIMING::SIZE_BYTES; offset += 2)
        entry.pin_timing.set_word_at(offset, static_cast<std::uint16_t>(offset));
    PGME_SOCKET_ADAPTER adapter(nullptr, m_hardware.chain, device);
    // Builds the six expected writes from a, b, c and d: a first with a wait, then c, d and b, and
    // a closing wait.
    auto timing_writes = [](unsigned long a, unsigned long b, unsigned long c, unsigned long d) {
        return WRITES{{"u", a * 256 + 3}, {"y", 1000}, {"u", c * 256}, {"u", d * 256 + 1}, {"u", b * 256 + 2}, {"y", 1000}};
    };

    EXPECT_EQ(adapter.write_pin_timing(5, 6, 7, 8), 0);
    // Spelled out as numbers to pin the packing without the helper: 5 * 256 + 3 = 1283, 7 * 256 =
    // 1792, 8 * 256 + 1 = 2049 and 6 * 256 + 2 = 1538.
    EXPECT_EQ(writes(), (WRITES{{"u", 1283}, {"y", 1000}, {"u", 1792}, {"u", 2049}, {"u", 1538}, {"y", 1000}}));
    EXPECT_EQ(m_adapter->pin_timing(), (SIM_SOCKET_ADAPTER::PIN_TIMING{5, 6, 7, 8}));

    struct CASE
    {
        std::function<bool()> run;
        WRITES expected;
    };
    // In the first row d * 256 is 0x100000200, of which the low 32 bits are kept, so d arrives as
    // 2. Group 0 loads a alone, from offset 4. An option of 16 makes b a copy of a (10, 10 for
    // group 1), while an option of 1 leaves b at offset 12. Group 16 does not exist and is refused
    // before anything is written.
    const CASE cases[] = {
        {[&] { return adapter.write_pin_timing(0, 0, 0, 0x1000002) == 0; }, timing_writes(0, 0, 0, 2)},
        {[&] { return adapter.set_pin_timing(0, 0); }, timing_writes(4, 0, 0, 0)},
        {[&] { return adapter.set_pin_timing(1, 16); }, timing_writes(10, 10, 14, 16)},
        {[&] { return adapter.set_pin_timing(1, 1); }, timing_writes(10, 12, 14, 16)},
        {[&] { return adapter.set_pin_timing(3, 0); }, timing_writes(128, 130, 134, 136)},
        {[&] { return adapter.set_pin_timing(13, 0); }, timing_writes(46, 48, 52, 54)},
        {[&] { return adapter.set_pin_timing(15, 16); }, timing_writes(36, 36, 42, 44)},
        {[&] { return !adapter.set_pin_timing(16, 0); }, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        // The record keeps growing from row to row, so the writes of this row are those after the
        // count taken here.
        const std::size_t before = m_cable->parameter_writes().size();
        EXPECT_TRUE(cases[i].run()) << i;
        EXPECT_EQ(WRITES(m_cable->parameter_writes().begin() + std::ptrdiff_t(before), m_cable->parameter_writes().end()),
                  cases[i].expected)
            << i;
    }

    // The first failing write ends the timing writes with its error.
    m_world->inject_error("hwl_set_parameter", 3, HWL_ERR_HARDWARE_UNAVAILABLE);
    const std::size_t before = m_cable->parameter_writes().size();
    EXPECT_EQ(adapter.write_pin_timing(1, 2, 3, 4), HWL_ERR_HARDWARE_UNAVAILABLE);
    // Calls are counted from the injection: the "u" for a and its wait pass, the "u" for c fails.
    // The failed call is not recorded and nothing follows it, which leaves two new writes.
    EXPECT_EQ(m_cable->parameter_writes().size(), before + 2);
}

TEST_F(SOCKET_ADAPTER_TEST, SequencesOfEachFamily)
{
    // Identification and routing, "z", then pin group 0: the start of every check.
    auto start = [](unsigned long routing) { return WRITES{{"E", 255}, {"C", routing}, {"z", 0x11}} + k_group0; };
    // Shared by KRN1 and KRN2, which differ in the finish alone.
    const WRITES krn_power_up = {{"t", 1279},   {"x", 1},        {"y", 10000},   {"w", 0x305FA}, {"w", 0x400FF},
                                 {"w", 0x504FB}, {"v", 0x30DF2},  {"v", 0x400FF}, {"v", 0x504FB}, {"y", 200000},
                                 {"w", 0x30001}, {"y", 1000},     {"w", 0x30100}, {"y", 200000}};
    // Writes "x" and waits again before the "w" and "v" values, and ends with a single "t".
    const WRITES krn1_finish = {{"x", 1},       {"y", 10000},   {"w", 0x305FA}, {"w", 0x400FF}, {"w", 0x504FB},
                                {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x507F8}, {"t", 769},     {"y", 1000}};
    // Unlike the KRN1 finish it writes no "x", raises 0x30400 to 0x30500 after a wait, and ends
    // with two "t" values.
    const WRITES krn2_finish = {{"w", 0x30400}, {"w", 0x40000}, {"w", 0x50400}, {"v", 0x30DF2}, {"v", 0x400FF},
                                {"v", 0x507F8}, {"y", 1000},    {"w", 0x30500}, {"y", 1000},    {"t", 513},
                                {"t", 770},     {"y", 1000}};
    const WRITES kq1_power_up = {{"t", 1279}, {"x", 1}, {"y", 10000}, {"D", 255}, {"y", 150000}};
    // 844802 is 3300 * 256 + 2, so it sets b to 3300 in slot 2. The KQ1 check needs it twice on
    // this adapter, because loading group 1 in between puts b back to 0x22.
    const WRITES adapter_122 = {{"u", 844802}, {"y", 1000}, {"t", 896}};
    // The channel is in the upper part of the "j" value: 4 * 256 + 1 addresses channel 4, the NTPW
    // line of the KQ1 adapter.
    const WRITES ntpw_supply = {{"j", 4 * 256 + 1}, {"y", 10000}, {"t", 769}, {"y", 1000}};
    // Channels 5 and 6, NWPBBB and NBYTESELECT, each get a "j" and then an "i", both with 1 in the
    // low byte.
    const WRITES oskin_power_up = {{"t", 1279},          {"x", 1},  {"y", 100000}, {"j", 5 * 256 + 1}, {"i", 5 * 256 + 1},
                                   {"j", 6 * 256 + 1},   {"i", 6 * 256 + 1}, {"y", 10000}, {"A", 255}, {"y", 10000}};

    struct CASE
    {
        const char* name;
        unsigned long id;
        const char* device;
        // A pointer to member lets one loop run every family's check and preparation.
        bool (PGME_SOCKET_ADAPTER::*operation)();
        bool player;  // the player's identification runs first
        WRITES expected;
    };
    // A check begins with identification, "z" and group 0. A preparation has only the routing
    // before group 0, because the player's identification ran first. The KQ1 check also repeats
    // "x" and its wait after group 1, which the preparation does not.
    const CASE cases[] = {
        {"KQ1 check", KQ1_ADAPTER, "kq1b64", &PGME_SOCKET_ADAPTER::check_kq1_socket, false,
         start(ROUTING_0123) + kq1_power_up + k_group1 + WRITES{{"x", 1}, {"y", 10000}} + ntpw_supply},
        {"KQ1 check, adapter 122", ADAPTER_122, "kq1b64", &PGME_SOCKET_ADAPTER::check_kq1_socket, false,
         start(ROUTING_0123) + WRITES{{"t", 1279}} + adapter_122 + WRITES{{"x", 1}, {"y", 10000}, {"D", 255}, {"y", 150000}} +
             k_group1 + adapter_122 + WRITES{{"x", 1}, {"y", 10000}} + ntpw_supply},
        {"KRN1 check", CONFIG_ADAPTER, "krn1c4", &PGME_SOCKET_ADAPTER::check_krn_socket, false,
         start(ROUTING_0123) + krn_power_up + k_group1 + krn1_finish},
        {"KRN2 check", CONFIG_ADAPTER, "KRN2", &PGME_SOCKET_ADAPTER::check_krn_socket, false,
         start(ROUTING_0123) + krn_power_up + k_group1 + krn2_finish},
        {"OSKIN check", CONFIG_ADAPTER, "osk4", &PGME_SOCKET_ADAPTER::check_oskin_socket, false,
         start(ROUTING_0123) + oskin_power_up},
        {"serial flash check", CONFIG_ADAPTER, "ksc16", &PGME_SOCKET_ADAPTER::check_serial_flash_socket, false,
         start(ROUTING_0123) + WRITES{{"t", 1279}, {"x", 1}, {"y", 100000}, {"A", 255}, {"j", 7 * 256 + 1}, {"i", 7 * 256},
                                      {"j", 8 * 256 + 1}, {"i", 8 * 256}, {"j", 9 * 256 + 1}, {"i", 9 * 256 + 1}, {"y", 10000}}},
        {"KQ1 preparation", KQ1_ADAPTER, "kq1b64", &PGME_SOCKET_ADAPTER::prepare_kq1_socket, true,
         WRITES{{"C", ROUTING_0123}} + k_group0 + kq1_power_up + k_group1 + ntpw_supply},
        // The player's identification keeps no identifier, so adapter 122 adds nothing here.
        {"KQ1 preparation, adapter 122", ADAPTER_122, "kq1b64", &PGME_SOCKET_ADAPTER::prepare_kq1_socket, true,
         WRITES{{"C", ROUTING_0123}} + k_group0 + kq1_power_up + k_group1 + ntpw_supply},
        {"KRN preparation", CONFIG_ADAPTER, "KRN2", &PGME_SOCKET_ADAPTER::prepare_krn_socket, true,
         WRITES{{"C", ROUTING_0123}} + k_group0 + krn_power_up + k_group1 + krn2_finish},
        {"OSKIN preparation", CONFIG_ADAPTER, "osk4", &PGME_SOCKET_ADAPTER::prepare_oskin_socket, true,
         WRITES{{"C", ROUTING_0123}} + k_group0 + oskin_power_up},
    };
    for (const CASE& c : cases)
    {
        SIM_SOCKET_ADAPTER& model = install_adapter(c.id, c.device);
        PGME_SOCKET_ADAPTER adapter(nullptr, m_hardware.chain, socket_element(c.device));
        // A preparation relies on this identification, whereas a check does its own; running it
        // for a check would add a second routing write to the record.
        if (c.player)
        {
            ASSERT_TRUE(adapter.set_up_for_player()) << c.name;
        }
        EXPECT_TRUE((adapter.*c.operation)()) << c.name;
        // The whole record is compared, so an extra, missing or reordered write fails the row.
        EXPECT_EQ(writes(), c.expected) << c.name;
        EXPECT_TRUE(m_posted.empty()) << c.name;
        EXPECT_FALSE(PGMIO_ADAPTER_MANAGER::get_instance()->is_in_use()) << c.name;
        // The adapter holds the timing last loaded: group 1 after the KQ1 and KRN sequences (with b
        // from the supply step of adapter 122's check), group 0 else.
        const bool group1 = c.operation != &PGME_SOCKET_ADAPTER::check_oskin_socket &&
                            c.operation != &PGME_SOCKET_ADAPTER::prepare_oskin_socket &&
                            c.operation != &PGME_SOCKET_ADAPTER::check_serial_flash_socket;
        const unsigned long b = c.id == ADAPTER_122 && !c.player ? 3300 : 0x22;
        EXPECT_EQ(model.pin_timing(), group1 ? (SIM_SOCKET_ADAPTER::PIN_TIMING{0x21, b, 0x23, 0x24})
                                             : (SIM_SOCKET_ADAPTER::PIN_TIMING{0x11, 0, 0, 0}))
            << c.name;
    }
}

TEST_F(SOCKET_ADAPTER_TEST, SequencesStopAtTheFirstFailure)
{
    // A failing power-up step ends the KRN check before any finish; a failing wait whose result
    // does not count lets the KQ1 check go on.
    install_adapter(CONFIG_ADAPTER, "KRN2");
    PGME_SOCKET_ADAPTER krn(nullptr, m_hardware.chain, socket_element("KRN2"));
    // Calls: "E", "C", "z", the continuity mask "g", six of pin group 0, then the power-up's "t", "x".
    m_world->inject_error("hwl_set_parameter", 3 + 1 + 6 + 2, HWL_ERR_HARDWARE_UNAVAILABLE);
    // The twelfth call is the power-up's "x".
    EXPECT_FALSE(krn.check_krn_socket());
    // Of the eleven calls that succeeded, the continuity mask is not recorded, which leaves ten:
    // three to start, six for group 0 and the "t".
    EXPECT_EQ(writes().size(), 3u + 6u + 1u);

    install_adapter(KQ1_ADAPTER, "kq1b64");
    PGME_SOCKET_ADAPTER kq1(nullptr, m_hardware.chain, socket_element("kq1b64"));
    // The thirteenth call is the first wait of the KQ1 power-up, after its "t" and "x".
    m_world->inject_error("hwl_set_parameter", 3 + 1 + 6 + 3, HWL_ERR_HARDWARE_UNAVAILABLE);   // "y" 10000
    EXPECT_TRUE(kq1.check_kq1_socket());

    // A continuity failure before a KRN preparation says the device sits backwards.
    install_adapter(CONFIG_ADAPTER, "KRN2", SIM_SOCKET_CONTENT::BACKWARDS);
    PGME_SOCKET_ADAPTER turned(nullptr, m_hardware.chain, socket_element("KRN2"));
    m_posted.clear();
    ASSERT_TRUE(turned.set_up_for_player());
    EXPECT_FALSE(turned.prepare_krn_socket());
    // The order matters: the continuity check posts its own message first, then the preparation
    // adds the one about the device's orientation.
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209058, 209045}));
    // The routing comes from the identification. Continuity is tested before any pin timing or
    // power-up is written, so a device that sits backwards gets neither.
    EXPECT_EQ(writes(), (WRITES{{"C", ROUTING_0123}}));
}

TEST_F(SOCKET_ADAPTER_TEST, RequestHardwareRunsTheAdapterCheck)
{
    struct CASE
    {
        const char* name;
        unsigned long id;
        const char* device;
        SIM_SOCKET_CONTENT content;
        bool ok;
        std::vector<unsigned> posted;
        // Defaults let a row stop after its messages; a row that sets one_entry has to spell out
        // this flag as well, since the fields are filled in order.
        bool loads_group1 = false;
        bool one_entry = false;   // the element's programming-file information cut to its first entry
    };
    using C = SIM_SOCKET_CONTENT;
    const CASE cases[] = {
        {"KQ1 in its socket", KQ1_ADAPTER, "kq1b64", C::DEVICE, true, {}, true},
        {"unknown adapter", 0x99, "kq1b64", C::DEVICE, false, {209047}},
        {"empty socket", KQ1_ADAPTER, "kq1b64", C::EMPTY, false, {209050}},
        {"KRN2 in its socket", CONFIG_ADAPTER, "KRN2", C::DEVICE, true, {}, true},
        {"OSKIN in its socket", CONFIG_ADAPTER, "osk4", C::DEVICE, true, {}},
        // KQ2 B uses its first entry and no scan.
        {"KQ2 B in its socket", KQ2_ADAPTER, "kq2b32", C::DEVICE, true, {}},
        // KQ2 A uses its second entry, which an element of one entry lacks.
        {"KQ2 A in its socket", KQ2_ADAPTER, "kq2a32", C::DEVICE, true, {}},
        {"KQ2 A of one entry", KQ2_ADAPTER, "kq2a32", C::DEVICE, false, {209046}, false, true},
        // A family without a socket check fails without a word.
        {"SRAM FPGA", KQ1_ADAPTER, "ar5c10", C::DEVICE, false, {}},
    };
    for (const CASE& c : cases)
    {
        SIM_SOCKET_ADAPTER& model = install_adapter(c.id, c.device, c.content);
        PGME_PROGRAMMER programmer;
        // request_hardware is run with a real programmer that has selected the cable by its
        // identifier, where the tests above pass null.
        ASSERT_TRUE(programmer.set_hardware(m_hardware.id));
        // Made with element() and not socket_element(), so the pin timing is the one that comes
        // with the part.
        m_chain = {element(c.device, 0x01)};
        m_chain[0]->set_position(0);
        if (c.one_entry)
            m_chain[0]->get_pcf_info()->entries.resize(1);
        PGME_JTAG_CHAIN jtag(m_chain);
        TEST_JTAG_ALGORITHM algorithm(&programmer, &jtag, m_hardware.chain);
        // Cleared after the setup, so that only messages of the request are compared.
        m_posted.clear();
        EXPECT_EQ(algorithm.request_hardware(), c.ok) << c.name;
        EXPECT_EQ(posted_ids(), c.posted) << c.name;
        if (c.ok)
        {
            // The device's own pin timing is loaded, and the chain stays locked until released.
            const std::array<std::size_t, 4>& group1 = *PGMIO_PIN_TIMING::group_offsets(1);
            // Read after the request, so that it is the entry in use at that point.
            const PGMIO_PIN_TIMING& timing = m_chain[0]->get_pcf_info()->get_current_entry()->pin_timing;
            if (c.loads_group1)
            {
                EXPECT_EQ(model.pin_timing(),
                          (SIM_SOCKET_ADAPTER::PIN_TIMING{timing.word_at(group1[0]), timing.word_at(group1[1]),
                                                          timing.word_at(group1[2]), timing.word_at(group1[3])}))
                    << c.name;
                // Guards the comparison above, which would also hold if nothing had been loaded
                // and the part's timing were zero.
                EXPECT_NE(model.pin_timing().a, 0ul) << c.name;
            }
            EXPECT_TRUE(model.enabled());
            HWL_HARDWARE other{};
            ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
            // A session of its own is needed to see the lock: it is refused while the algorithm
            // still holds the chain.
            EXPECT_EQ(hwl_lock_chain(other.chain, 0), HWL_ERR_CHAIN_IN_USE) << c.name;
            EXPECT_TRUE(algorithm.release_hardware());
        }
        HWL_HARDWARE other{};
        ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
        // Reached by passing and failing rows alike: after a release or a failed request the chain
        // must be free again.
        EXPECT_EQ(hwl_lock_chain(other.chain, 0), 0) << c.name;
        hwl_unlock_chain(other.chain);
    }
}

TEST_F(SOCKET_ADAPTER_TEST, PreparationBeforeTheByteCodePlays)
{
    SIM_SOCKET_ADAPTER& model = install_adapter(CONFIG_ADAPTER, "KRN2");
    PGM_CHAIN_ELEMENT* krn2 = element("KRN2", 0x01);
    // The static entry does the identification and the family's preparation in one call, and the
    // caller makes no adapter object.
    EXPECT_TRUE(PGME_SOCKET_ADAPTER::prepare_for_player(nullptr, m_hardware.chain, krn2));
    EXPECT_FALSE(model.enabled());
    // The KRN2 finish ends with this wait, so the sequence ran to its end.
    EXPECT_EQ(writes().back(), (std::pair<std::string, unsigned long>{"y", 1000}));
    EXPECT_FALSE(PGMIO_ADAPTER_MANAGER::get_instance()->is_in_use());

    // A device no socket takes, and a chain held by another session.
    EXPECT_FALSE(PGME_SOCKET_ADAPTER::prepare_for_player(nullptr, m_hardware.chain, element("ar5c10", 0x01)));
    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(m_hardware.id, &other, 0), 0);
    // This lock also shows that the two calls before, one successful and one refused, left the
    // chain free.
    ASSERT_EQ(hwl_lock_chain(other.chain, 0), 0);
    m_posted.clear();
    // The same element succeeded above, so the lock held by the other session is what makes this
    // fail.
    EXPECT_FALSE(PGME_SOCKET_ADAPTER::prepare_for_player(nullptr, m_hardware.chain, krn2));
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209035}));
    hwl_unlock_chain(other.chain);
}

TEST_F(SOCKET_ADAPTER_TEST, AnAdapterWithoutPinTimingFailsEveryOperation)
{
    install_adapter(KQ1_ADAPTER, "kq1b64");
    PGM_CHAIN_ELEMENT* device = socket_element("kq1b64");
    // Selects an entry that supplies no pin timing; it is set before the adapter object is made.
    device->get_pcf_info()->set_current_index(5);
    PGME_SOCKET_ADAPTER adapter(nullptr, m_hardware.chain, device);
    EXPECT_FALSE(adapter.check_adapter());
    EXPECT_FALSE(adapter.set_up_for_player());
    EXPECT_FALSE(adapter.set_pin_timing(1, 0));
    EXPECT_FALSE(adapter.check_kq1_socket());
    EXPECT_FALSE(adapter.prepare_kq1_socket());
    // Not even the "E" or the routing of the identification went out: each operation gave up
    // before touching the cable.
    EXPECT_TRUE(writes().empty());
}
