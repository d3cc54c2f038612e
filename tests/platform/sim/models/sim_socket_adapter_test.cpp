// The in-socket adapter model, reached through the JTAG client's parameters, and its line in the
// hardware description file.
#include "platform/sim/models/sim_socket_adapter.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

namespace {

// Tests drive the adapter as a client would, through parameter calls on m_hardware.chain, and look
// at the model directly through the reference that install() returns. The world is global, so
// install() has to come before the first parameter call.
class SIM_SOCKET_ADAPTER_TEST : public ::testing::Test
{
protected:
    // Leaves an empty world behind, so the next test does not find this one's cable.
    void TearDown() override { sim_install_world(std::make_unique<SIM_WORLD>()); }

    // Installs the described world and opens a session on its first cable.
    SIM_SOCKET_ADAPTER& install(const std::string& text)
    {
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
        EXPECT_TRUE(world) << error.line << ": " << error.message;
        // Taken before the world is moved from, since the local pointer is null afterwards. Moving
        // the unique_ptr does not move the world itself, so the adapter's address stays good for
        // the caller.
        SIM_SOCKET_ADAPTER* adapter = dynamic_cast<SIM_SOCKET_ADAPTER*>(world->cable(0).parameter_target());
        EXPECT_NE(adapter, nullptr);
        sim_install_world(std::move(world));
        // Must follow the installation: the lookup searches the installed world and fills in the
        // chain handle that the parameter calls need.
        EXPECT_EQ(hwl_find_hardware(1, &m_hardware, 0), 0);
        return *adapter;
    }

    // One continuity test: the mask words written as "g", then "c" and one "d" per word.
    std::vector<unsigned long> continuity(const std::vector<std::uint16_t>& mask, unsigned long& failing)
    {
        // The buffer opens with the word count as four bytes, low byte first, then two bytes per
        // mask word, low byte first. Only the lowest count byte is filled, which limits a mask to
        // 255 words. The mask {0x001F, 0x0014} becomes 02 00 00 00 1F 00 14 00.
        std::vector<unsigned char> bytes = {static_cast<unsigned char>(mask.size()), 0, 0, 0};
        for (std::uint16_t word : mask) {
            bytes.push_back(static_cast<unsigned char>(word & 0xFF));
            bytes.push_back(static_cast<unsigned char>(word >> 8));
        }
        EXPECT_EQ(hwl_set_parameter(m_hardware.chain, "g", bytes.data(), bytes.size()), 0);
        // The order matters: "g" sets the mask, "c" then gives the failure count, and repeated "d"
        // reads hand out the answer words from word 0 upwards.
        EXPECT_EQ(hwl_get_parameter(m_hardware.chain, "c", &failing), 0);
        std::vector<unsigned long> words(mask.size());
        for (unsigned long& word : words)
            EXPECT_EQ(hwl_get_parameter(m_hardware.chain, "d", &word), 0);
        return words;
    }

    // Filled by install(); a test that installs several worlds gets a fresh handle with each.
    HWL_HARDWARE m_hardware{};
};

} // namespace

TEST_F(SIM_SOCKET_ADAPTER_TEST, AnswersItsIdentifierAndKeepsWhatIsWritten)
{
    SIM_SOCKET_ADAPTER& adapter = install("cable \"Socket [USB-1]\" features=0x5\nadapter id=0x41\n");
    unsigned long id = 0;
    EXPECT_EQ(hwl_get_parameter(m_hardware.chain, "b", &id), 0);
    EXPECT_EQ(id, 0x41ul);

    // "C" packs four channels into one value, highest byte first, so 0x00010203 reads back as 0,
    // 1, 2, 3. "u" carries a value times 256 plus a selector in the low byte: selectors 3, 2, 0
    // and 1 fill the first to fourth timing fields with 5, 6, 7 and 8. They are written out of
    // order to show that the selector decides, not the sequence.
    const std::pair<const char*, unsigned long> writes[] = {
        {"E", 255}, {"C", 0x00010203}, {"z", 0x30}, {"u", 5 * 256 + 3}, {"u", 7 * 256}, {"u", 8 * 256 + 1}, {"u", 6 * 256 + 2},
    };
    for (const auto& [name, value] : writes)
        EXPECT_EQ(hwl_set_parameter(m_hardware.chain, name, value), 0);
    EXPECT_TRUE(adapter.enabled());
    EXPECT_EQ(adapter.channels(), (SIM_SOCKET_ADAPTER::CHANNELS{0, 1, 2, 3}));
    EXPECT_EQ(adapter.z_value(), 0x30ul);
    EXPECT_EQ(adapter.pin_timing(), (SIM_SOCKET_ADAPTER::PIN_TIMING{5, 6, 7, 8}));
}

TEST_F(SIM_SOCKET_ADAPTER_TEST, ContinuityBySocketContent)
{
    // Mask: channels 0-4, 18 and 20; channel 3's pin is bent where the line says so.
    struct CASE
    {
        const char* socket;
        const char* open;
        unsigned long failing;
        std::vector<unsigned long> answer;
    };
    // The sense channels come on top of the channels that answer: 16 and 24 (word 1 bits 0, 8) for a
    // device the right way round, 17 and 25 (bits 1, 9) for one turned round, both for several.
    const CASE cases[] = {
        {"device", "", 0, {0x001F, 0x0115}},
        {"device", " open=3", 1, {0x0017, 0x0115}},
        {"empty", "", 7, {0, 0}},
        {"backwards", "", 3, {0x001E, 0x0202}},
        {"several", "", 1, {0x001F, 0x0317}},
    };
    for (const CASE& c : cases) {
        install(std::string("cable \"Socket [USB-1]\" features=0x5\nadapter id=0x21 socket=") + c.socket + c.open + "\n");
        // 99 matches none of the expected counts, so a read that leaves the variable alone shows
        // up as a failure.
        unsigned long failing = 99;
        EXPECT_EQ(continuity({0x001F, 0x0014}, failing), c.answer) << c.socket << c.open;
        EXPECT_EQ(failing, c.failing) << c.socket << c.open;
        // Each word is answered once.
        unsigned long more = 0;
        EXPECT_NE(hwl_get_parameter(m_hardware.chain, "d", &more), 0);
    }
}

TEST_F(SIM_SOCKET_ADAPTER_TEST, AdapterLinesOfTheHardwareFile)
{
    // features=0x5 contains bit 0x4, which an adapter line requires of its cable.
    const std::string text = "cable \"Socket [USB-1]\" features=0x5\nadapter id=0x7A socket=backwards open=18,20\n";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    ASSERT_TRUE(world);
    // The written description reads back into the same adapter.
    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(sim_write_hardware_text(*world), error);
    ASSERT_TRUE(again) << error.message;
    auto* adapter = dynamic_cast<SIM_SOCKET_ADAPTER*>(again->cable(0).parameter_target());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->id(), 0x7Aul);
    EXPECT_EQ(adapter->content(), SIM_SOCKET_CONTENT::BACKWARDS);
    // The writer keeps the id in hexadecimal and the open channels as a comma-separated list, the
    // same form the parser takes.
    EXPECT_EQ(adapter->describe(), "adapter id=0x7A socket=backwards open=18,20");

    // The messages are compared whole, so rewording one in the parser means changing it here. The
    // first two entries get the same text for different reasons: no cable at all, and a cable
    // whose features lack 0x4. For open, 2048 is the first channel out of range.
    const std::pair<const char*, const char*> refused[] = {
        {"adapter id=1\n", "an adapter needs a cable with feature 0x4 before it"},
        {"cable \"A\" features=0x1\nadapter id=1\n", "an adapter needs a cable with feature 0x4 before it"},
        {"cable \"A\" features=0x4\nadapter socket=empty\n", "an adapter needs an id"},
        {"cable \"A\" features=0x4\nadapter id=1 socket=full\n", "socket must be device, empty, backwards or several, found 'full'"},
        {"cable \"A\" features=0x4\nadapter id=1 open=2048\n", "open takes channels 0 to 2047, found '2048'"},
        {"cable \"A\" features=0x4\nadapter id=1 colour=red\n", "unknown adapter key 'colour'"},
        {"cable \"A\" features=0x4\nadapter id=1\nadapter id=2\n", "the cable has an adapter already"},
    };
    for (const auto& [bad, message] : refused) {
        EXPECT_FALSE(sim_parse_hardware_text(bad, error)) << bad;
        EXPECT_EQ(error.message, message) << bad;
    }
}

TEST_F(SIM_SOCKET_ADAPTER_TEST, ADeviceInTheSocketHearsTheCableOnlyWhileTheAdapterIsOn)
{
    SIM_SOCKET_ADAPTER& adapter =
        install("cable \"Socket [USB-1]\" features=0x5\nadapter id=0x31\nsocket_device krn1 name=krn1c4 candidate=1\n");
    ASSERT_NE(adapter.device(), nullptr);
    // The adapter line gave no socket key, yet the description states socket=device, and the
    // socket device follows on a line of its own.
    EXPECT_EQ(adapter.describe(), "adapter id=0x31 socket=device\nsocket_device krn1 name=krn1c4 candidate=1");
    const unsigned char request[] = {0x00, 0x09, 0, 0, 6, 0, 0, 0};   // character 6 of the silicon ID
    unsigned long word = 0;
    // The sequence "F", "m", "e" runs twice with the same request; switching the adapter on with
    // "E" in between is what makes the second one succeed.
    EXPECT_EQ(hwl_set_parameter(m_hardware.chain, "F", 0), 0);
    EXPECT_EQ(hwl_set_parameter(m_hardware.chain, "m", request, sizeof request), 0);
    // While the adapter is off the writes still report success. The missing answer shows only when
    // "e" is read.
    EXPECT_NE(hwl_get_parameter(m_hardware.chain, "e", &word), 0) << "a switched-off adapter passes nothing on";

    EXPECT_EQ(hwl_set_parameter(m_hardware.chain, "E", 255), 0);
    EXPECT_EQ(hwl_set_parameter(m_hardware.chain, "F", 0), 0);
    EXPECT_EQ(hwl_set_parameter(m_hardware.chain, "m", request, sizeof request), 0);
    ASSERT_EQ(hwl_get_parameter(m_hardware.chain, "e", &word), 0);
    // The character comes back in the low byte under a fixed 0xA5 high byte: 'B' is 0x42, so the
    // word is 0xA542.
    EXPECT_EQ(word, 0xA500ul | 'B');

    SIM_HARDWARE_FILE_ERROR error;
    // Order matters in the file: the socket device attaches to the adapter line before it. The
    // last entry shows the limit of candidate for krn1c4, where 1 was accepted above and 2 is not.
    const std::pair<const char*, const char*> refused[] = {
        {"cable \"A\" features=0x4\nsocket_device krn1 name=krn1c4\n", "a socket device needs an adapter line before it"},
        {"cable \"A\" features=0x4\nadapter id=1\nsocket_device flash\n", "unknown socket device kind 'flash'"},
        {"cable \"A\" features=0x4\nadapter id=1\nsocket_device krn1 name=KRN2\n", "a krn1 socket device needs the name of a KRN1 device"},
        {"cable \"A\" features=0x4\nadapter id=1\nsocket_device krn1 name=krn1c4 candidate=2\n",
         "candidate must name one of the device's silicon, found '2'"},
    };
    for (const auto& [bad, message] : refused) {
        EXPECT_FALSE(sim_parse_hardware_text(bad, error)) << bad;
        EXPECT_EQ(error.message, message) << bad;
    }
}
