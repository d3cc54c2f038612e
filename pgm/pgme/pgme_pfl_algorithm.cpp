/*
 * Drives a parallel flash loader inside a chain device through its debug-hub node, and chooses
 * which devices take part. Register access takes two steps: select_node_register puts the
 * register's code into the node's instruction, then scan_node_dr shifts the address, data or
 * status word. Reading and writing the flash are built from those two, so a flash command is an
 * address scan followed by a data scan. access_pfl_info has to run before address scans because it
 * learns their length, and set_active_device before set_address and read_block because both work
 * on the active positions. The loader version, info length and settings are static and shared by
 * the objects of the process, while the selected register and word addresses belong to one object.
 */
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_threads.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

using namespace pgme_msg;

namespace
{
constexpr const char* PFL_ALGORITHM_SOURCE = "pgm/pgme/pgme_pfl_algorithm";
using pgme_pfl::FAMILY_FLASH;
using pgme_pfl::REG_INFO;
using pgme_pfl::REG_READ_DATA;
using pgme_pfl::REG_ADDRESS;
using pgme_pfl::REG_WRITE_DATA;
// Joined by OR with a register code to form the node instruction, so REG_INFO (17) goes out as
// 0x31. Codes must stay below 0x20, or they would run into this bit.
constexpr uint32_t REGISTER_SELECT = 0x20;
// With a poll every 500 ms this allows roughly 120 requests before the wait is given up.
constexpr unsigned PFL_GRANT_TIMEOUT_S = 60;
constexpr unsigned PFL_GRANT_POLL_MS = 500;

// A scan's bytes as the hub client takes them: bit i of the value is bit i % 8 of byte i / 8. The
// client moves only the bits of the scan's length, so all eight bytes are written and read: on a
// little-endian host that is the value's own bytes.
using SCAN_BYTES = std::array<uint8_t, 8>;

uint64_t bits_of(const SCAN_BYTES& bytes)
{
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&value, bytes.data(), bytes.size());
    else
        for (std::size_t i = 0; i < bytes.size(); ++i)
            value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

// The inverse of bits_of, low byte first on either kind of host: 0x1E1 becomes E1 01 followed by
// six zero bytes.
void bytes_of(uint64_t value, SCAN_BYTES& bytes)
{
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(bytes.data(), &value, bytes.size());
    else
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(value >> (8 * i));
}

} // namespace

// ---- Construction ----------------------------------------------------------------------------------

PGME_PFL_ALGORITHM::PGME_PFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* chain, HWL_CHAIN* hwl_chain,
                                       int hardware_id, bool quiet_open)
    : PGME_LOADER_ALGORITHM(programmer, chain, hwl_chain, "PFL", "PFL programming algorithm", "1.0", quiet_open),
      m_hardware_id(hardware_id), m_word_address(device_chain()->size(), 0)
{
    set_family(FAMILY_FLASH);
}

PGME_PFL_ALGORITHM::~PGME_PFL_ALGORITHM() = default;

unsigned PGME_PFL_ALGORITHM::s_ip_version = 0;
unsigned PGME_PFL_ALGORITHM::s_info_length = 23;
bool PGME_PFL_ALGORITHM::s_default_values_used = false;
PGME_PFL_SETTINGS PGME_PFL_ALGORITHM::s_settings;

unsigned PGME_PFL_ALGORITHM::ip_version() { return s_ip_version; }
unsigned PGME_PFL_ALGORITHM::info_length() { return s_info_length; }
bool PGME_PFL_ALGORITHM::default_values_used() { return s_default_values_used; }

// These values repeat the static initialisers above; a default changed in one place has to change
// in the other.
void PGME_PFL_ALGORITHM::reset_process_state()
{
    s_ip_version = 0;
    s_info_length = 23;
    s_default_values_used = false;
    s_settings = PGME_PFL_SETTINGS();
}

// Version 0, the value before a loader is found, is never enhanced; from version 5 on, the
// default_mode setting can still switch it off.
bool PGME_PFL_ALGORITHM::enhanced_mode() const
{
    return s_ip_version >= ENHANCED_VERSION && !s_settings.default_mode;
}

// The command that returns the current flash to reading its array. A flash whose command set is
// still 0 gets 0xF0, as CMD_AMD does.
uint8_t PGME_PFL_ALGORITHM::read_command() const
{
    return current_flash().command_set == CMD_VOKRA ? 0xFF : 0xF0;
}

// ---- Errors --------------------------------------------------------------------------------------

void PGME_PFL_ALGORITHM::report_hub_error(int code) const
{
    pgme_post_hub_error(code);
}

// ---- Node primitives -----------------------------------------------------------------------------

int PGME_PFL_ALGORITHM::scan_node_ir(DHUB_NODE node, uint32_t instruction, unsigned long* captured)
{
    // The idle clock follows only a successful scan, so the first error is the one returned.
    int error = dhub_node_access_ir(node, instruction, captured, 0);
    if (error == 0)
        error = dhub_node_rti(node, 1);
    return error;
}

int PGME_PFL_ALGORITHM::scan_node_dr(DHUB_NODE node, unsigned length, const uint64_t* in, uint64_t* out)
{
    // On a fast cable the extra idle clocks come before the scan; if they fail, the register is
    // not scanned at all.
    if (m_fast_cable && m_extra_clocks != 0)
        if (int error = dhub_node_rti(node, m_extra_clocks); error != 0)
            return error;
    // A loader register holds at most a word: its scan's bytes live on the stack.
    if (length > 64)
        return DHUB_ERR_INVALID_ARGUMENT;
    // A null `in` shifts zeros. tdo starts cleared because bits_of reads all eight bytes,
    // including those past the end of a short scan.
    SCAN_BYTES tdi, tdo{};
    bytes_of(in != nullptr ? *in : 0, tdi);
    int error = dhub_node_access_dr(node, length, tdi.data(), out != nullptr ? tdo.data() : nullptr);
    if (error != 0)
        return error;
    if (out != nullptr)
        *out = bits_of(tdo);
    // *out is already written here, so a caller can get a value together with an error and must go
    // by the return code.
    return dhub_node_rti(node, 2);
}

// Skips the instruction scan when the node already holds this register, which saves a scan on runs
// of accesses to one register. m_node_register starts at 255, matching no register code, so the
// first call does scan. Use `force` when something else may have changed the node's instruction.
bool PGME_PFL_ALGORITHM::select_node_register(DHUB_NODE node, uint32_t code, bool force)
{
    if (code == m_node_register && !force)
        return true;
    const int error = dhub_node_access_ir(node, REGISTER_SELECT | code, nullptr, 0);
    const bool ok = error == 0 && dhub_node_rti(node, 1) == 0;
    m_node_register = code;
    return ok;
}

unsigned PGME_PFL_ALGORITHM::get_ip_address_bits() const
{
    // m_pfl_ip_size counts address bits for 16-bit words. An 8-bit bus has twice as many locations
    // and needs one bit more, a 32-bit bus one less: a size of 24 gives 25, 24 and 23 bits for
    // widths 8, 16 and 32. Before any flash is recorded, 16 is assumed.
    const uint32_t width = m_flash.empty() ? 16 : current_flash().width;
    return m_pfl_ip_size + (width == 8 ? 1 : 0) - (width == 32 ? 1 : 0);
}

bool PGME_PFL_ALGORITHM::access_pfl_info(DHUB_NODE node, bool request, bool bit1, bool bit22)
{
    if (!select_node_register(node, REG_INFO))
        return false;
    // The flash index sits in bits 27 to 31, so it reaches the loader only with the 32-bit info
    // length; a 23-bit scan ends at bit 22. Flash 3 with the request bit gives 0x18000001.
    const uint64_t in = (request ? 1u : 0u) | (bit1 ? 2u : 0u) | (bit22 ? 1u << 22 : 0u) | uint64_t(m_flash_index & 0x1F) << 27;
    uint64_t info = 0;
    // The word counts only once the flush has sent the scan.
    const bool ok = scan_node_dr(node, s_info_length, &in, &info) == 0 && dhub_node_flush(node) == 0;
    if (!ok)
        info = 0;
    // A size field of 5 means 19 + 5 = 24 address bits, or 32 with bit 22 set. After a failed scan
    // info is 0 and the size falls back to 19.
    m_pfl_ip_size = 19 + ((info >> 3) & 7) + ((info >> 22) & 1 ? 8 : 0);
    // The grant bit's sense depends on the loader: with version 0 a clear bit means granted, with
    // other versions a set bit does.
    m_access_granted = (((info >> 2) & 1) != 0) == (s_ip_version != 0);
    return ok;
}

int PGME_PFL_ALGORITHM::read_flash_count(DHUB_NODE node)
{
    if (!select_node_register(node, REG_INFO))
        return 0;
    // Loaders up to version 5 are taken to have one flash, without a scan; their info word is not
    // asked for a count.
    if (s_ip_version <= ENHANCED_VERSION)
        return 1;
    const uint64_t in = uint64_t(m_flash_index & 0x1F) << 27;
    uint64_t info = 0;
    const bool ok = scan_node_dr(node, s_info_length, &in, &info) == 0 && dhub_node_flush(node) == 0;
    if (!ok)
        return 0;
    // Bits 23 to 26 hold the count and bit 31 the no-CRC flag, all beyond a 23-bit scan, so the
    // 32-bit info length must be in force by now. A return of 0 means failure or no flash.
    m_info_no_crc = ((info >> 31) & 1) != 0;
    return int((info >> 23) & 0xF);
}

bool PGME_PFL_ALGORITHM::select_flash(DHUB_NODE node, uint32_t flash_index)
{
    if (!select_node_register(node, REG_INFO))
        return false;
    const uint64_t in = uint64_t(flash_index & 0x1F) << 27;
    const bool ok = scan_node_dr(node, s_info_length, &in, nullptr) == 0;
    // The flush stands first so that it runs even after a failed scan. m_flash_index is left as it
    // is; keeping the two in step is up to the caller.
    return dhub_node_flush(node) == 0 && ok;
}

bool PGME_PFL_ALGORITHM::set_address(DHUB_NODE node, int word_address, uint32_t code)
{
    if (!select_node_register(node, code))
        return false;
    const uint32_t width = current_flash().width;
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
    {
        if (!m_op_mask[p].active())
            continue;
        // -1 sends each position's remembered address again; any other value replaces it for the
        // active positions.
        if (word_address != -1)
            m_word_address[p] = word_address;
        uint64_t address = uint32_t(m_word_address[p]);
        // Addresses are kept in 16-bit words and converted to the bus's own unit: word 0x100 goes
        // out as 0x200 on an 8-bit bus and as 0x80 on a 32-bit one.
        address = width == 8 ? address << 1 : width == 32 ? address >> 1 : address;
        if (scan_node_dr(node, get_ip_address_bits(), &address, nullptr) != 0)
            return false;
    }
    return true;
}

bool PGME_PFL_ALGORITHM::write_command(DHUB_NODE node, uint32_t word_address, uint8_t command)
{
    if (!select_node_register(node, REG_ADDRESS))
        return false;
    uint64_t address = word_address;
    if (current_flash().width == 8)
    {
        address <<= 1;
        // Doubling the unlock address 0x2AA gives 0x554, but the AMD command set expects 0x555 in
        // byte mode. 0xF0 is exempt because read_block sends it to the address where reading
        // starts, and 0x554 can be a genuine start there.
        if (current_flash().command_set == CMD_AMD && command != 0xF0 && address == 0x554)
            address = 0x555;
    }
    if (scan_node_dr(node, get_ip_address_bits(), &address, nullptr) != 0)
        return false;
    return write_data(node, command);
}

bool PGME_PFL_ALGORITHM::write_data(DHUB_NODE node, uint32_t data)
{
    if (!select_node_register(node, REG_WRITE_DATA))
        return false;
    // The data begins at bit 1, above a bit that is always 1: 0xF0 becomes 0x1E1. With
    // m_virtual_x32 the same data is repeated from bit 17, giving 0x1E001E1, so both 16-bit halves
    // receive it.
    uint64_t word = uint64_t(data) << 1 | 1;
    if (m_virtual_x32)
        word |= uint64_t(data) << 17;
    return scan_node_dr(node, current_flash().width + 1, &word, nullptr) == 0;
}

bool PGME_PFL_ALGORITHM::read_block(DHUB_NODE node, std::vector<std::vector<uint8_t>>& buffers, uint32_t byte_address,
                                    uint32_t byte_count, bool pack_two_bytes, uint8_t command,
                                    uint32_t command_address, std::vector<std::vector<uint8_t>>* high_buffers)
{
    // A lock already held is accepted, so calls can follow one another under one lock. The method
    // does not release it on any path.
    const int lock = dhub_node_lock_manual(node, 0);
    if (lock != 0 && lock != DHUB_ERR_ALREADY_LOCKED)
    {
        report_hub_error(lock);
        return false;
    }
    bool ok;
    // With a command, its address differs from the data's, so the read address has to be set
    // afterwards. Without one, the read-array command is written at the start address itself,
    // which leaves the address register where reading begins.
    if (command != 0)
        ok = write_command(node, command_address, command) && set_address(node, int(byte_address / 2), REG_ADDRESS);
    else
        ok = write_command(node, byte_address / 2, current_flash().command_set == CMD_VOKRA ? 0xFF : 0xF0);
    ok = ok && select_node_register(node, REG_READ_DATA);

    const uint32_t width = current_flash().width;
    // 512 bytes take 256 scans on a 16-bit bus and 512 on an 8-bit one; a second buffer doubles
    // the number. No address is sent between the scans.
    const uint32_t words = byte_count * 8 / width * (high_buffers != nullptr ? 2 : 1);
    std::vector<uint64_t> values;
    values.reserve(words);
    const PGME_HUB_BATCH batch;
    bool scans_ok = ok;
    for (uint32_t w = 0; scans_ok && w < words; ++w)
    {
        uint64_t value = 0;
        scans_ok = scan_node_dr(node, width + 1, nullptr, &value) == 0;
        values.push_back(value);
    }
    // A failed scan (or a flush that did not send them) leaves the buffers as they were and fails the read.
    scans_ok = dhub_node_flush(node) == 0 && scans_ok;
    if (!scans_ok)
        return false;

    // With no active position there is nowhere to store the data: it is dropped and the read still
    // counts as done.
    const int position = first_active_position();
    if (position < 0)
        return ok;
    std::vector<uint8_t>& low = buffers.at(std::size_t(position));
    std::vector<uint8_t>* high = high_buffers != nullptr ? &high_buffers->at(std::size_t(position)) : nullptr;
    std::size_t at = 0;
    // Ignores a missing buffer and drops bytes past a buffer's end, so buffers must be sized
    // beforehand; they do not grow here.
    auto put = [](std::vector<uint8_t>* out, std::size_t index, uint64_t value) {
        if (out != nullptr && index < out->size())
            (*out)[index] = uint8_t(value);
    };
    // With pack_two_bytes, a 32-bit word gives its lower two bytes to the low buffer and its upper
    // two to the high one, if present. Otherwise all four go to the low buffer.
    const unsigned bytes_per_word = width == 8 ? 1 : (width == 16 || pack_two_bytes) ? 2 : 4;
    for (uint64_t value : values)
    {
        for (unsigned b = 0; b < bytes_per_word; ++b)
        {
            // Bit 0 of each scan is not data, hence the shifts by 1 and, for the upper half, by
            // 17.
            put(&low, at + b, value >> (1 + 8 * b));
            if (bytes_per_word == 2)
                put(high, at + b, value >> (17 + 8 * b));
        }
        at += bytes_per_word;
    }
    return ok;
}

bool PGME_PFL_ALGORITHM::wait_for_flash_access(DHUB_NODE node)
{
    // A scan captures its reply before its own bits take effect, so this first request is answered
    // by the one in the loop.
    bool ok = access_pfl_info(node, true, false, false);
    const unsigned long long t0 = gen_clock_now_us();
    for (;;)
    {
        if (ok)
            ok = access_pfl_info(node, true, false, false);
        const bool granted = m_access_granted;
        if (!granted)
            // The device's own number (position + 1), so a chain of several loaders says which one waits.
            post(new_ipgme_display_siid(unsigned(std::max(first_active_position(), 0) + 1),
                                        "not ready - waiting for pfl_flash_access_granted to be asserted"));
        // Checked before a grant is acted on, so a grant first seen after the 60 seconds still
        // ends in the timeout error.
        if (gen_clock_now_us() - t0 > PFL_GRANT_TIMEOUT_S * 1000000ull)
        {
            pgme_post_message(EPGME_FLASH_ACCESS_TIME_OUT);
            return false;
        }
        thr_sleep_ms(PFL_GRANT_POLL_MS);
        if (granted)
            return ok;
    }
}

// ---- Device selection ----------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::set_active_device(int address, int op_mask, int device_index, bool next_flash,
                                           bool reset_flash_index)
{
    // The count of children taking part starts again only when the whole chain is selected; a call
    // for one device leaves the earlier total standing.
    if (device_index == -1)
        m_taking_part = 0;
    bool any = false;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    for (std::size_t p = 0; p < chain.size(); ++p)
    {
        PGM_CHAIN_ELEMENT* element = chain[p];
        // Cleared before the filters below, so an element that any of them skips also leaves the
        // active set.
        m_op_mask[p].set_active(false);
        if (!(element->is_pfl() || element->get_pfl_ip_present()))
            continue;
        if (device_index != -1 && unsigned(device_index) != element->get_position())
            continue;
        if (child_index(*element).flash_children() < 1)
            pgme_internal_error(PFL_ALGORITHM_SOURCE, "element->get_n_children() >= 1", __LINE__);
        // An element may have no device under the current flash index; its first device then
        // decides the family.
        const ZOZ_EZIICE* device = element->get_sec_device(m_flash_index);
        if (device == nullptr)
            device = element->get_sec_device(0);
        if (device == nullptr)
            pgme_internal_error(PFL_ALGORITHM_SOURCE, "device != NULL", __LINE__);
        if (!serves_family_of(device))
            continue;
        const bool active =
            select_children(*element, address, op_mask, device_index, next_flash, reset_flash_index, &m_taking_part);
        m_op_mask[p].set_active(active);
        any = any || active;
    }
    apply_selection(device_index);
    return any;
}

bool PGME_PFL_ALGORITHM::reset_active_device() { return set_active_device(-1, -1, -1, false, false); }

unsigned PGME_PFL_ALGORITHM::secure(int) { return 0; }

int PGME_PFL_ALGORITHM::collect_active_devices(int op_mask, bool qpfl, bool npfl)
{
    // Emptied before the early return, so a run for the other loader kinds does not keep an old
    // list.
    m_pfl_devices.clear();
    if (qpfl || npfl)
        return 0;
    constexpr uint8_t EXCLUDING = PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2 | PGM_LOADER_MARK_NPFL_1 |
                                  PGM_LOADER_MARK_NPFL_2;
    int count = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        // A loader counts whether it is the element itself, is already present in the device, or
        // is only announced by a mark. A mark of another loader kind rules the element out below.
        const bool loader = element->is_pfl() || element->get_pfl_ip_present() ||
                            (element->get_loader_marks() & (PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2)) != 0;
        if (!loader || (element->get_loader_marks() & EXCLUDING) != 0)
            continue;
        const ZOZ_EZIICE* device = element->get_sec_device(0);
        if (device == nullptr || pgme_user_family(device) != FAMILY_FLASH)
            continue;
        const auto& children = std::as_const(*element).children();
        for (std::size_t c = 0; c < children.size(); ++c)
        {
            if (children[c].kind != PGM_POF_BLOCK_FLASH || (children[c].operation_mask & unsigned(op_mask)) == 0)
                continue;
            m_pfl_devices.push_back(element->get_position());
            ++count;
            // One matching flash block is enough: the device is listed once however many match, so
            // the count equals the length of m_pfl_devices.
            break;
        }
    }
    return count;
}
