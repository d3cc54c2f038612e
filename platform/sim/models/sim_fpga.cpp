/*
 * Simulates an SRAM FPGA that is configured by an image of sync word, payload and CRC-32, arriving
 * over JTAG or passive serial. begin() clears the old configuration, take() hunts for the sync
 * word and passes the following bits to absorb(), and check() compares the CRCs once the last
 * image bit is in. After a match, clocks under FPGA_STARTUP lead to user mode over JTAG, while
 * ps_receive() asks for it right after the data. Payload bytes are not stored: a running CRC and
 * the first few bytes stand for them. Idle clocks also drive the debug hub.
 */
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sim_state.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/sim/sim_catalogue.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

constexpr unsigned FPGA_CRC_BITS = 32;
constexpr std::size_t SYNC_BYTES = 4;
constexpr std::size_t CRC_BYTES = 4;
// Whole bytes of a scan go to the CRC through a buffer of at most this size.
constexpr std::size_t SCRATCH_BYTES = std::size_t{1} << 16;
// The device's own instruction codes: the configuration algorithm takes its codes from the device
// database, so the two check each other.
constexpr uint32_t FPGA_CONFIGURE = 0x062;
constexpr uint32_t FPGA_STARTUP = 0x063;
constexpr uint32_t FPGA_STATUS = 0x06E;
constexpr uint32_t OSCILLATOR_BYPASS = 0x2EE;
constexpr uint32_t OSCILLATOR_RESTORE = 0x1EE;
// The USER instructions the design's debug hub answers on.
constexpr uint32_t FPGA_USER0 = 0x04C;
constexpr uint32_t FPGA_USER1 = 0x04E;
constexpr unsigned SYNC_BITS = 32;
// A device stops looking for the sync word after this many bits (a stream of garbage).
constexpr std::size_t HUNT_LIMIT = 4096;

uLong crc_of(const unsigned char* bytes, std::size_t n)
{
    return crc32(crc32(0L, Z_NULL, 0), bytes, uInt(n));
}

// Low byte first, so 0x11223344 becomes 44 33 22 11. hunt() and check() rely on this order.
void append_word(std::vector<std::uint8_t>& bytes, std::uint32_t word)
{
    for (unsigned shift = 0; shift < 32; shift += 8)
        bytes.push_back(std::uint8_t(word >> shift));
}

// The config_bits option overrides the database value. With neither, the size is 0 and take()
// refuses all bits.
std::size_t image_bits_of(const SIM_TAP_DEVICE& device, const DEV_PART_RECORD* part)
{
    return std::size_t(device.option_number("config_bits", part ? part->config_bits : 0));
}

} // namespace

// The CRC covers the payload alone, not the sync word. A payload of 100 bytes gives 108 bytes, so
// the device needs config_bits=864 for check() to find the CRC at the end.
std::vector<std::uint8_t> sim_fpga_configuration_image(const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> image;
    image.reserve(payload.size() + SIM_FPGA_IMAGE_OVERHEAD);
    append_word(image, SIM_FPGA_SYNC_WORD);
    image.insert(image.end(), payload.begin(), payload.end());
    append_word(image, std::uint32_t(crc_of(payload.data(), payload.size())));
    return image;
}

// ---- Configuration memory ----------------------------------------------------------------------

SIM_FPGA_CONFIGURATION::SIM_FPGA_CONFIGURATION(std::size_t image_bits, unsigned long startup_clocks)
    : m_image_bits(image_bits), m_startup_needed(startup_clocks)
{
}

// The device leaves user mode here, before any new data arrives. The data CRC and the stated CRC
// are not cleared until hunt() finds the sync word; the block flag and the configuration count
// stay.
void SIM_FPGA_CONFIGURATION::begin()
{
    sim_state_changed();
    m_synced = false;
    m_window = 0;
    m_hunted = 0;
    m_received_bits = 0;
    m_head.fill(0);
    m_conf_done = false;
    m_user_mode = false;
    m_startup_seen = 0;
}

// Returns the bits consumed, sync word included. The count in m_hunted carries over between calls,
// so once the limit is reached no further bits are consumed until begin() clears it.
std::size_t SIM_FPGA_CONFIGURATION::hunt(const SIM_BITS_VIEW& bits)
{
    // Bit by bit, but only over the few padding bits in front of an image. Bits of 1 before the first
    // 0 (a port idling, the 0xFF bytes after the image of the device before) are no garbage: the hunt
    // counts from the first 0, where the sync word begins.
    std::size_t i = 0;
    while (i < bits.size() && !m_synced && m_hunted < HUNT_LIMIT)
    {
        const bool bit = bits.get(i);
        ++i;
        if (m_hunted == 0 && bit)
            continue;
        // Bits enter at the top and move down, so after 32 shifts the first one received is bit 0.
        m_window = (m_window >> 1) | (std::uint32_t(bit) << 31);
        ++m_hunted;
        // Until 32 bits are counted, the low end of the window still holds zeros from begin(),
        // which must not pass for received bits.
        m_synced = m_hunted >= SYNC_BITS && m_window == SIM_FPGA_SYNC_WORD;
    }
    if (m_synced)
    {
        // Positions count from the start of the image, so the sync word is already included, while
        // the data CRC starts empty behind it.
        m_received_bits = SYNC_BITS;
        m_partial = 0;
        m_data_crc = crc32(0L, Z_NULL, 0);
        m_stated.fill(0);
        m_head.fill(0);
    }
    return i;
}

// Returns how many bits were consumed, including those skipped before the image. For an 864-bit
// image, a view of 1000 bits with 8 leading ones uses 40 in hunt(), then min(832, 960) = 832, and
// returns 872; the last 128 are left to the caller.
std::size_t SIM_FPGA_CONFIGURATION::take(const SIM_BITS_VIEW& bits)
{
    // A complete image takes nothing more, even if its CRC was wrong, until begin() starts over.
    if (m_blocked || m_image_bits < SYNC_BITS || m_received_bits >= m_image_bits)
        return 0;
    sim_state_changed();
    const std::size_t skipped = m_synced ? 0 : hunt(bits);
    if (!m_synced)
        return skipped;
    const std::size_t room = m_image_bits - m_received_bits;
    const std::size_t taken = std::min(room, bits.size() - skipped);
    if (taken == 0)
        return skipped;
    absorb(bits, skipped, taken);
    if (m_received_bits == m_image_bits)
        check();
    return skipped + taken;
}

void SIM_FPGA_CONFIGURATION::absorb(const SIM_BITS_VIEW& bits, std::size_t from, std::size_t count)
{
    // The image lies at any bit offset in the scans: first the bits that complete a byte, then whole
    // bytes through the scratch buffer, then the start of the next byte.
    while (count > 0 && m_received_bits % 8 != 0)
    {
        const unsigned have = unsigned(m_received_bits % 8);
        const unsigned n = unsigned(std::min<std::size_t>(count, 8 - have));
        m_partial = std::uint8_t(m_partial | bits.get_bits(from, n) << have);
        if (have + n == 8)
        {
            // The index must be worked out before m_received_bits moves on: with 37 bits received,
            // the next 3 complete byte 4, but 40 / 8 would give 5.
            absorb_bytes(m_received_bits / 8, &m_partial, 1);
            m_partial = 0;
        }
        m_received_bits += n;
        from += n;
        count -= n;
    }
    if (const std::uint8_t* bytes = bits.bytes_at(from); bytes && count >= 8)
    {
        // On a byte boundary the bytes are taken where they lie.
        const std::size_t whole = count / 8;
        absorb_bytes(m_received_bits / 8, bytes, whole);
        m_received_bits += whole * 8;
        from += whole * 8;
        count -= whole * 8;
    }
    while (const std::size_t whole = std::min(count / 8, SCRATCH_BYTES))
    {
        // The buffer gets its full size on first use and is kept for later scans.
        if (m_scratch.size() < whole)
            m_scratch.resize(SCRATCH_BYTES);
        bits.copy_to_bytes(from, whole * 8, m_scratch.data());
        absorb_bytes(m_received_bits / 8, m_scratch.data(), whole);
        m_received_bits += whole * 8;
        from += whole * 8;
        count -= whole * 8;
    }
    if (count > 0)
    {
        // Here m_received_bits is on a byte boundary, so the 1 to 7 leftover bits start a new
        // byte. The next call ORs its bits in above them.
        m_partial = std::uint8_t(bits.get_bits(from, unsigned(count)));
        m_received_bits += count;
    }
}

// Byte index in the image where the stated CRC begins: 104 for 864 bits. An image too small for
// sync word and CRC counts as having no payload.
std::size_t SIM_FPGA_CONFIGURATION::data_end() const
{
    const std::size_t image_bytes = m_image_bits / 8;
    return image_bytes >= SYNC_BYTES + CRC_BYTES ? image_bytes - CRC_BYTES : SYNC_BYTES;
}

// The index counts from the sync word, which hunt() has already consumed, so it is at least
// SYNC_BYTES and the subtraction for m_head cannot wrap.
void SIM_FPGA_CONFIGURATION::absorb_bytes(std::size_t index, const std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t at = index; at < index + n && at < SYNC_BYTES + m_head.size(); ++at)
        m_head[at - SYNC_BYTES] = bytes[at - index];
    const std::size_t end = data_end();
    // Splits a run that crosses from payload into CRC. With the end at 104, 8 bytes from index 100
    // give 4 to the data CRC and 4 to m_stated[0] to m_stated[3].
    const std::size_t data = index < end ? std::min(n, end - index) : 0;
    if (data > 0)
        m_data_crc = crc32_z(m_data_crc, bytes, data);
    for (std::size_t i = data; i < n; ++i)
        if (const std::size_t at = index + i - end; at < m_stated.size())
            m_stated[at] = bytes[i];
}

void SIM_FPGA_CONFIGURATION::check()
{
    // An image shorter than 64 bits or not made of whole bytes never configures the device;
    // m_conf_done stays false from begin().
    if (m_image_bits < SYNC_BITS + FPGA_CRC_BITS || m_image_bits % 8 != 0)
        return;
    uLong stated = 0;
    for (std::size_t i = 0; i < m_stated.size(); ++i)
        stated |= uLong(m_stated[i]) << (8 * i);
    m_conf_done = m_data_crc == stated;
    if (m_conf_done)
        ++m_configurations;
}

// The first payload byte lands in the lowest bits, and bytes not yet received read as 0.
std::uint64_t SIM_FPGA_CONFIGURATION::received_head() const
{
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < m_head.size(); ++i)
        head |= std::uint64_t(m_head[i]) << (8 * i);
    return head;
}

// CRC over the whole bytes received so far, sync word included; before sync it is 0, the CRC of no
// bytes.
std::uint32_t SIM_FPGA_CONFIGURATION::received_crc() const
{
    uLong crc = crc32(0L, Z_NULL, 0);
    if (!m_synced)
        return std::uint32_t(crc);
    std::vector<std::uint8_t> sync;
    append_word(sync, SIM_FPGA_SYNC_WORD);
    crc = crc32(crc, sync.data(), uInt(sync.size()));
    const std::size_t received = m_received_bits / 8;
    const std::size_t end = data_end();
    // The payload is gone by now, so its CRC is joined to that of the sync word by length. With
    // 106 bytes of a 108-byte image received, that length is 104 - 4 = 100, and the 2 stated bytes
    // follow below.
    crc = crc32_combine(crc, m_data_crc, z_off_t(std::min(received, end) - SYNC_BYTES));
    if (received > end)
        crc = crc32(crc, m_stated.data(), uInt(std::min(received - end, m_stated.size())));
    return std::uint32_t(crc);
}

// Clocks that come before a matching CRC do not count towards startup.
void SIM_FPGA_CONFIGURATION::clock_startup(unsigned long clocks)
{
    if (!m_conf_done)
        return;
    m_startup_seen += clocks;
    if (m_startup_seen >= m_startup_needed && !m_user_mode) {
        m_user_mode = true;
        sim_state_changed();
    }
}

// ---- JTAG model --------------------------------------------------------------------------------

SIM_SRAM_FPGA::SIM_SRAM_FPGA(const SIM_DEVICE_DESCRIPTION& description) : SIM_SRAM_FPGA(description, sim_find_part(description.name)) {}

// The part may be null: the image size then comes from the option alone, the status register has
// 32 bits and the done flag is bit 0.
SIM_SRAM_FPGA::SIM_SRAM_FPGA(const SIM_DEVICE_DESCRIPTION& description, const DEV_PART_RECORD* part)
    : SIM_TAP_DEVICE(description),
      m_configuration(image_bits_of(*this, part), (unsigned long)option_number("startup_clocks", 1)),
      m_conf_done_bit(part ? part->conf_done_bit : 0)
{
    const unsigned status_bits = part && part->status_register_length ? part->status_register_length : 32;
    add_register(FPGA_CONFIGURE, std::make_unique<SIM_STREAM_REGISTER>([this](const SIM_BITS_VIEW& bits) {
                     // The returned count is ignored, so JTAG bits behind the image are dropped.
                     m_configuration.take(bits);
                 }));
    m_status = std::make_unique<SIM_REGISTER>(status_bits, [this] { return status_value(); });
    add_register(FPGA_STATUS, *m_status);
    m_hub = std::make_unique<SIM_DEBUG_HUB>(
        *this, FPGA_USER0, FPGA_USER1, unsigned(option_number("hub_version", 1)),
        [](const SIM_TAP_DEVICE& device) { return static_cast<const SIM_SRAM_FPGA&>(device).hub_answers(); });
}

SIM_BITS SIM_SRAM_FPGA::status_value() const
{
    SIM_BITS value(m_status->length());
    // A done bit beyond the register's length is left out.
    if (m_conf_done_bit < value.size())
        value.set(m_conf_done_bit, m_configuration.conf_done());
    return value;
}

void SIM_SRAM_FPGA::on_reset()
{
    // Test-Logic-Reset does not touch the configuration memory.
}

void SIM_SRAM_FPGA::on_instruction(uint32_t instruction)
{
    // Loading the instruction is enough to clear the configuration, even if no data scan follows.
    if (instruction == FPGA_CONFIGURE)
        m_configuration.begin();
    else if (instruction == OSCILLATOR_BYPASS)
    {
        m_oscillator_bypassed = true;
        ++m_oscillator_bypasses;
        sim_state_changed();
    }
    else if (instruction == OSCILLATOR_RESTORE)
    {
        m_oscillator_bypassed = false;
        sim_state_changed();
    }
}

namespace {

// Clocks under FPGA_STARTUP, rare: out of the way of the usual ones, which then save no registers.
[[gnu::noinline]] void startup_clocks(SIM_FPGA_CONFIGURATION& configuration, SIM_DEBUG_HUB& hub, unsigned long clocks)
{
    // Startup comes first, so the configuration is already in user mode when the hub handles the
    // clocks that complete it.
    configuration.clock_startup(clocks);
    hub.idle(clocks);
}

} // namespace

void SIM_SRAM_FPGA::on_idle(unsigned long clocks)
{
    if (instruction() == FPGA_STARTUP) [[unlikely]] {
        startup_clocks(m_configuration, *m_hub, clocks);
        return;
    }
    m_hub->idle(clocks);
}

// Names the cases in which on_idle() has an effect; keep the two in step.
bool SIM_SRAM_FPGA::idle_clocks_matter() const
{
    return instruction() == FPGA_STARTUP || m_hub->counts_idle_clocks();
}

// ---- Passive-serial model ----------------------------------------------------------------------

std::size_t SIM_PS_FPGA::ps_receive(const SIM_BITS& bits)
{
    // Bits behind the image are not taken, and the returned count tells the caller where they
    // begin.
    const std::size_t taken = configuration().take(bits);
    // Passive serial: the device starts up on the clocks that follow its image.
    configuration().enter_user_mode();
    return taken;
}

namespace {
SIM_MODEL_REGISTRAR s_sram_fpga("sram_fpga", sim_make_model<SIM_SRAM_FPGA>);
// The default world's SRAM FPGA is configured over JTAG or by passive serial.
SIM_MODEL_REGISTRAR s_ps_fpga("ps_fpga", sim_make_model<SIM_PS_FPGA>, "name=ar5c10 idcode=0x020B10DD ir=10");
} // namespace

// Includes the half-filled byte and the running CRC, so a state taken in the middle of a scan can
// go on. The scratch buffer holds nothing between calls, and the image size and startup clocks
// come from the device description.
void SIM_FPGA_CONFIGURATION::visit_state(SIM_STATE_VISITOR& state)
{
    state.flag("synced", m_synced, SIM_KEPT::WHILE_POWERED);
    state.number("window", m_window, SIM_KEPT::WHILE_POWERED);
    state.number("hunted", m_hunted, SIM_KEPT::WHILE_POWERED);
    state.number("startup_seen", m_startup_seen, SIM_KEPT::WHILE_POWERED);
    state.number("received_bits", m_received_bits, SIM_KEPT::WHILE_POWERED, {0, m_image_bits});
    state.number("partial", m_partial, SIM_KEPT::WHILE_POWERED);
    state.number("data_crc", m_data_crc, SIM_KEPT::WHILE_POWERED, {0, 0xFFFFFFFF});  // a CRC-32
    state.fixed_bytes("stated_crc", m_stated.data(), m_stated.size(), SIM_KEPT::WHILE_POWERED);
    state.fixed_bytes("head", m_head.data(), m_head.size(), SIM_KEPT::WHILE_POWERED);
    state.flag("conf_done", m_conf_done, SIM_KEPT::WHILE_POWERED);
    state.flag("user_mode", m_user_mode, SIM_KEPT::WHILE_POWERED);
    state.number("configurations", m_configurations, SIM_KEPT::WHILE_POWERED);
    state.flag("blocked", m_blocked, SIM_KEPT::WHILE_POWERED);
}

// The status value is computed from the configuration when read, so it needs no entry. The number
// of oscillator bypasses is not part of the state.
void SIM_SRAM_FPGA::visit_state(SIM_STATE_VISITOR& state)
{
    m_configuration.visit_state(state);
    state.flag("oscillator_bypassed", m_oscillator_bypassed, SIM_KEPT::WHILE_POWERED);
}
