// Simulated SRAM FPGAs: what raises CONF_DONE, configuration over JTAG through the client, and the
// passive-serial port.
#include "platform/sim/models/sim_fpga.h"
#include "support/sim_worlds.h"

#include <numeric>

#include <zlib.h>

namespace
{
constexpr uint32_t CONFIGURE = 0x062;
constexpr uint32_t STATUS = 0x06E;
constexpr uint32_t STARTUP = 0x063;
constexpr unsigned AR5C10_CONF_DONE_BIT = 3;

// n_bytes is the size of the finished image, so the overhead is taken off the payload first. It
// must not be smaller than the overhead, or the unsigned subtraction wraps. Different seeds give
// different payloads of equal length.
std::vector<uint8_t> image(std::size_t n_bytes, unsigned seed = 1)
{
    std::vector<uint8_t> payload(n_bytes - SIM_FPGA_IMAGE_OVERHEAD);
    std::iota(payload.begin(), payload.end(), uint8_t(seed));
    return sim_fpga_configuration_image(payload);
}

// Places the bytes after leading_zeros bits and leaves trailing bits behind them. A 64-byte image
// with 3 and 32 gives 3 + 512 + 32 = 547 bits.
SIM_BITS bits_of(const std::vector<uint8_t>& bytes, std::size_t leading_zeros = 0, std::size_t trailing = 0)
{
    SIM_BITS bits(leading_zeros + bytes.size() * 8 + trailing);
    bits.copy_from_bytes(leading_zeros, bytes.data(), 0, bytes.size() * 8);
    return bits;
}
} // namespace

TEST(SIM_FPGA_CONFIGURATION_TEST, ConfDoneOnlyForACompleteImageWhoseCrcHolds)
{
    const std::vector<uint8_t> good = image(64);
    std::vector<uint8_t> corrupt = good;
    corrupt[20] ^= 0x01;
    const std::vector<uint8_t> other_design = image(64, 7);
    const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    // Each case is judged by the flag and by what was stored: a corrupt or short image is still
    // kept as received, whereas nothing is kept without the sync word. That last case drops four
    // bytes but adds 32 trailing bits, so its length is again 512 and cannot be the reason it
    // fails.
    struct CASE
    {
        const char* what;
        SIM_BITS bits;
        bool conf_done;
        std::vector<uint8_t> received;   // what the memory holds afterwards
    };
    const CASE cases[] = {
        {"the image", bits_of(good), true, good},
        {"padding before it and extra clocks after it", bits_of(good, 3, 32), true, good},
        {"another design's image", bits_of(other_design), true, other_design},
        {"a corrupt image", bits_of(corrupt), false, corrupt},
        {"a short image", bits_of(cut), false, cut},
        {"no sync word", bits_of(std::vector<uint8_t>(good.begin() + 4, good.end()), 0, 32), false, {}},
    };
    // In pieces of a longer run, where it lies in the chain's words: at any bit offset, whole bytes
    // on a byte boundary or not, as long scans arrive.
    for (const CASE& c : cases)
        for (const std::size_t offset : {0u, 3u, 8u, 61u})
        {
            SCOPED_TRACE(offset);
            // A new object for each offset, so no state carries over between runs. The 512 bits
            // match the 64-byte images.
            SIM_FPGA_CONFIGURATION memory(64 * 8, 10);
            memory.begin();
            SIM_BITS run(offset + c.bits.size());
            run.copy_from(offset, c.bits, 0, c.bits.size());
            // Splits the case into three pieces. At offset 3 they start at bits 3, 40 and 203 of
            // the run, which mixes aligned and unaligned starts. The shortest case has 504 bits,
            // so the last piece is not empty.
            const std::size_t cuts[] = {0, 37, 200, c.bits.size()};
            for (std::size_t piece = 0; piece + 1 < std::size(cuts); ++piece)
                memory.take(SIM_BITS_VIEW(run.words(), offset + cuts[piece], cuts[piece + 1] - cuts[piece]));
            EXPECT_EQ(memory.conf_done(), c.conf_done) << c.what;
            EXPECT_EQ(memory.received_bits(), c.received.size() * 8) << c.what;
            // The CRC is taken over the bytes received, so it is expected to match for a corrupt
            // image too.
            EXPECT_EQ(memory.received_crc(), crc32(0, c.received.data(), uInt(c.received.size()))) << c.what;
            uint64_t head = 0;
            // Packs bytes 4 to 11 with byte 4 lowest, skipping the four bytes that the case
            // without a sync word removes. With nothing received the head stays zero.
            for (std::size_t i = 4; i < 12 && i < c.received.size(); ++i)
                head |= uint64_t(c.received[i]) << (8 * (i - 4));
            EXPECT_EQ(memory.received_head(), head) << c.what;
            // The startup clocks are given in each case; they must lead to user mode only where
            // CONF_DONE was raised.
            memory.clock_startup(10);
            EXPECT_EQ(memory.user_mode(), c.conf_done) << c.what;
        }
}

class SIM_FPGA_TEST : public SIM_WORLD_TEST
{
protected:
    SIM_SRAM_FPGA& add(SIM_CABLE& cable, const char* kind, std::map<std::string, std::string> options = {})
    {
        // Casting to a reference throws when the kind is not an SRAM FPGA, so a wrong kind cannot
        // go unnoticed.
        return dynamic_cast<SIM_SRAM_FPGA&>(
            sim_add_device(cable, sim_spec(kind, "ar5c10", 0x020B10DD, 10, std::move(options))));
    }

    // CONF_DONE as the status instruction shows it.
    static bool status_conf_done(HWL_OPEN* handle)
    {
        // This replaces the current instruction, so callers must load their own again before going
        // on.
        EXPECT_EQ(hwl_access_ir(handle, STATUS, nullptr, 0), 0);
        unsigned char status[4] = {};
        EXPECT_EQ(hwl_access_dr(handle, 32, 0, 0, 0, nullptr, 0, 32, status), 0);
        // The first byte holds the lowest status bits: 0x08 shifted right by 3 gives 1.
        return (status[0] >> AR5C10_CONF_DONE_BIT) & 1;
    }
};

TEST_F(SIM_FPGA_TEST, ConfiguredOverJtagWithItsCatalogueInstructions)
{
    SIM_CABLE& cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(cable, sim_spec("generic", "OTHER", 0x020A10DD, 10));
    SIM_SRAM_FPGA& fpga = add(cable, "sram_fpga");
    HWL_HARDWARE hardware = find_cable();
    unsigned long count = 0;
    // With no buffer the call is expected to ask for one.
    ASSERT_EQ(hwl_read_device_chain(hardware.chain, &count, nullptr, true), HWL_ERR_NEED_BUFFER);
    HWL_OPEN* handle = nullptr;
    // Index 1 is the FPGA, because the generic device was added first.
    ASSERT_EQ(hwl_open_device(hardware.chain, 1, &handle, nullptr, 0, "test"), 0);

    const std::vector<uint8_t> bytes = image(512);
    ASSERT_EQ(hwl_access_ir(handle, CONFIGURE, nullptr, 0), 0);
    // The 512 bytes are 4096 data bits, and the scan runs 32 bits longer to supply extra clocks
    // after them.
    ASSERT_EQ(hwl_access_dr(handle, 4096 + 32, 0, 0, 4096, bytes.data(), 0, 0, nullptr), 0);
    EXPECT_TRUE(status_conf_done(handle));
    // CONF_DONE alone does not start the device; user mode needs the STARTUP instruction and the
    // idle clocks that follow.
    EXPECT_FALSE(fpga.configuration().user_mode());
    ASSERT_EQ(hwl_access_ir(handle, STARTUP, nullptr, 0), 0);
    ASSERT_EQ(hwl_run_test_idle(handle, 200), 0);
    EXPECT_TRUE(fpga.configuration().user_mode());

    // A new configuration starts from nothing.
    ASSERT_EQ(hwl_access_ir(handle, CONFIGURE, nullptr, 0), 0);
    // No new data has been sent yet, so loading the CONFIGURE instruction is enough to drop both
    // CONF_DONE and user mode.
    EXPECT_FALSE(status_conf_done(handle));
    EXPECT_FALSE(fpga.configuration().user_mode());
    hwl_close_device(handle);
}

TEST_F(SIM_FPGA_TEST, PassiveSerialChainTakesOneImageEach)
{
    SIM_CABLE& cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_PASSIVE_SERIAL);
    // 1024 and 2048 bits equal the 128-byte and 256-byte images below, which is how the joined
    // download divides between the two devices.
    SIM_SRAM_FPGA& first = add(cable, "ps_fpga", {{"config_bits", "1024"}});
    SIM_SRAM_FPGA& second = add(cable, "ps_fpga", {{"config_bits", "2048"}});
    add(cable, "sram_fpga");  // not on the passive-serial chain
    HWL_HARDWARE hardware = find_cable();

    // The good download runs first, so the corrupt pass meets devices that are already configured.
    // A false CONF_DONE on the second one then proves that a new download cleared the old state.
    for (const bool corrupt : {false, true})
    {
        std::vector<uint8_t> download = image(128, 1);
        std::vector<uint8_t> tail = image(256, 2);
        // Only the second image is damaged, so the first device must still reach user mode
        // although the download as a whole reports failure.
        if (corrupt)
            tail[100] ^= 0x80;
        download.insert(download.end(), tail.begin(), tail.end());

        HWL_OPEN* handle = nullptr;
        ASSERT_EQ(hwl_open_entire_device_chain(hardware.chain, &handle, 2, "test"), 0);
        unsigned long sent = 0;
        EXPECT_EQ(hwl_passive_serial_download(handle, download.data(), download.size() * 8, &sent),
                  corrupt ? HWL_ERR_FAILED : HWL_OK);
        // The full length is reported as sent even when the download fails.
        EXPECT_EQ(sent, download.size() * 8);
        EXPECT_TRUE(first.configuration().user_mode());
        EXPECT_EQ(second.configuration().conf_done(), !corrupt);
        hwl_close_device(handle);
    }
}
