// PGME_NPFL_ALGORITHM: construction, the loader-node protocol, initialisation (settings, loader
// discovery, loader information, reset, identification, reserved block area, the device's own ECC),
// release and the name query.
#include "pgm/pgme/pgme_npfl_algorithm.h"

#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_npfl_internal.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_threads.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

using namespace npfl_detail;

namespace
{
// The family number this algorithm registers for. collect_active_devices finds nothing when the
// family is not set, so the constructor has to set it.
constexpr unsigned NPFL_FAMILY_FLASH = 41;
constexpr unsigned NPFL_LOADER_MANUFACTURER = 110;
constexpr unsigned NPFL_LOADER_TYPE = 12;
constexpr unsigned OLD_LOADER_TYPE = 7;
constexpr unsigned NODE_INSTRUCTION_BASE = 16;
constexpr unsigned INFO_BITS = 17;
// The loader information is 17 bits long. Bits 0 to 13 hold the reserved area's start in units of
// 2^17 bytes, bit 14 means large pages, bit 15 a 16-bit bus and bit 16 that the loader has granted
// the flash.
constexpr uint32_t INFO_RBA_MASK = 0x3FFF;
constexpr unsigned INFO_RBA_SHIFT = 17;
constexpr uint32_t INFO_LARGE_PAGE = 1u << 14;
constexpr uint32_t INFO_BUS_16 = 1u << 15;
constexpr uint32_t INFO_GRANTED = 1u << 16;
constexpr unsigned NPFL_GRANT_TIMEOUT_S = 60;
constexpr unsigned NPFL_GRANT_POLL_MS = 500;
constexpr unsigned SMALL_PAGE_ID_WAIT_US = 15;
// Densities are powers of two in Mbit: exponent 3 is 2^3 = 8 Mbit and exponent 10 is 2^10 = 1024
// Mbit. match_part walks this range.
constexpr unsigned FIRST_DENSITY_EXPONENT = 3;  // 8 Mbit
constexpr unsigned LAST_DENSITY_EXPONENT = 10;  // 1 Gbit
constexpr uint8_t CMD_READ_ID = 0x90;
constexpr uint8_t CMD_STATUS = 0x70;
constexpr uint8_t CMD_ERASE = 0x60;
constexpr uint8_t CMD_ERASE_CONFIRM = 0xD0;
constexpr uint8_t CMD_READ_CONFIRM = 0x30;
constexpr uint16_t STATUS_WRITABLE = 0x80;
constexpr uint16_t STATUS_READY = 0x40;
constexpr uint16_t STATUS_REWRITE = 0x08;
constexpr uint16_t STATUS_FAIL = 0x01;
constexpr unsigned long long READY_TIMEOUT_US = 2000000;
constexpr uint8_t CMD_RESET = 0xFF;
constexpr uint8_t CMD_SET_FEATURES = 0xEF;
constexpr uint8_t FEATURE_ECC = 0x90;
constexpr uint8_t FEATURE_ECC_ON = 0x08;
// Either mark is enough for an element to count as NAND. find_loader sets the first one, and a
// failed name query clears the second.
constexpr uint8_t NAND_MARKS = PGM_LOADER_MARK_NPFL_1 | PGM_LOADER_MARK_NPFL_2;

bool is_nand_element(const PGM_CHAIN_ELEMENT* element)
{
    return (element->get_loader_marks() & NAND_MARKS) != 0;
}
} // namespace

// Static, so all instances share one set of settings; each init reads them again, and find_loader
// stores the loader version here.
PGME_NPFL_SETTINGS PGME_NPFL_ALGORITHM::s_settings;

PGME_NPFL_ALGORITHM::PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* chain, HWL_CHAIN* hwl_chain,
                                         int hardware_id)
    : PGME_LOADER_ALGORITHM(programmer, chain, hwl_chain, "NPFL", "NPFL programming algorithm", "1.0", false),
      m_hardware_id(hardware_id)
{
    set_family(NPFL_FAMILY_FLASH);
}

// Releasing here as well covers an instance destroyed without end(); after end() there is no open
// node left to unlock or close.
PGME_NPFL_ALGORITHM::~PGME_NPFL_ALGORITHM()
{
    release_node();
}

// ---- Node protocol -------------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::select_node_mode(unsigned mode)
{
    // The last mode is remembered, so a run of shifts in one mode loads the instruction register
    // once. Anything that changes the node's instruction without going through here would make
    // that memory wrong.
    if (int(mode) == m_node_mode)
        return true;
    m_node_mode = int(mode);
    return dhub_node_access_ir(m_node, NODE_INSTRUCTION_BASE + mode, nullptr, 0) == 0 && dhub_node_rti(m_node, 1) == 0;
}

// One word over the NAND bus in the given mode. Bytes travel low first: 0x1234 on a 16-bit bus
// goes out as 0x34, 0x12. Without an output pointer nothing is flushed, which lets writes gather;
// with one, the flush must come before the captured bytes are used. The bus width must already be
// known, which open_loader sees to.
bool PGME_NPFL_ALGORITHM::shift_bus_word(unsigned mode, uint16_t in, uint16_t* out)
{
    if (m_nand_bus_width != 8 && m_nand_bus_width != 16)
        pgme_internal_error(NPFL_ALGORITHM_SOURCE, "Invalid Data Bus Width", __LINE__);
    if (!select_node_mode(mode))
        return false;
    unsigned char tdi[2] = {uint8_t(in & 0xFF), uint8_t(in >> 8)};
    unsigned char tdo[2] = {0, 0};
    if (dhub_node_access_dr(m_node, m_nand_bus_width, tdi, out ? tdo : nullptr) != 0 || dhub_node_rti(m_node, 1) != 0)
        return false;
    if (out == nullptr)
        return true;
    if (dhub_node_flush(m_node) != 0)
        return false;
    *out = uint16_t(tdo[0] | (m_nand_bus_width == 16 ? tdo[1] << 8 : 0));
    return true;
}

bool PGME_NPFL_ALGORITHM::write_command(uint8_t command)
{
    return shift_bus_word(MODE_COMMAND, command, nullptr);
}

bool PGME_NPFL_ALGORITHM::write_address_byte(uint8_t address)
{
    return shift_bus_word(MODE_ADDRESS, address, nullptr);
}

bool PGME_NPFL_ALGORITHM::read_bus_word(uint16_t* word)
{
    return shift_bus_word(MODE_DATA_OUT, 0, word);
}

// The wait is asked of the hub on this node, so it takes its place among the node's other
// operations, and its error is reported here rather than by the callers.
bool PGME_NPFL_ALGORITHM::delay(unsigned long microseconds)
{
    const int error = dhub_node_delay(m_node, microseconds);
    pgme_post_hub_error(error);
    return error == 0;
}

// The loader information; with wait_for_access, asked again twice a second until the loader grants
// the flash, for at most a minute.
bool PGME_NPFL_ALGORITHM::read_pfl_info(uint32_t* info, bool wait_for_access)
{
    // The limit of 60 seconds runs from here, before the instruction is loaded. With a pause of
    // 500 ms per pass that is at most about 120 questions.
    const unsigned long long t0 = gen_clock_now_us();
    const bool loaded = select_node_mode(MODE_INFO);
    bool shifted = false;
    for (;;) {
        bool again = false;
        if (loaded) {
            unsigned char tdi[3] = {0, 0, 0};
            unsigned char tdo[3] = {0, 0, 0};
            // The 17 bits arrive low byte first, and the third byte gives just its lowest bit. The
            // bytes 0x08, 0x40, 0x01 make 0x14008: granted, large pages, 8-bit bus, reserved area
            // in unit 8.
            shifted = dhub_node_access_dr(m_node, INFO_BITS, tdi, tdo) == 0 && dhub_node_rti(m_node, 1) == 0 &&
                      dhub_node_flush(m_node) == 0;
            *info = uint32_t(tdo[0]) | uint32_t(tdo[1]) << 8 | uint32_t(tdo[2] & 1) << 16;
            again = shifted && (*info & INFO_GRANTED) == 0 && wait_for_access;
        }
        if (again)
            // The device's own number, so a chain of several loaders says which one waits.
            post(new_ipgme_display_siid(unsigned(std::max(first_active_position(), 0) + 1),
                                        "not ready - waiting for pfl_flash_access_granted to be asserted"));
        // The limit is checked after each pass, whether or not the grant has come, so a pass that
        // ends beyond it counts as a time-out.
        if (gen_clock_now_us() - t0 > NPFL_GRANT_TIMEOUT_S * 1000000ull) {
            pgme_post_message(pgme_msg::EPGME_FLASH_ACCESS_TIME_OUT);
            return false;
        }
        // The pause also follows the last pass, so even an immediate grant costs half a second.
        thr_sleep_ms(NPFL_GRANT_POLL_MS);
        if (!again)
            return loaded && shifted;
    }
}

bool PGME_NPFL_ALGORITHM::write_address_cycles(unsigned count)
{
    if (count < 1 || count > 4)
        pgme_internal_error(NPFL_ALGORITHM_SOURCE, "address_cycle > 0 && address_cycle <= 4", __LINE__);
    // Four cycles send the whole address. A shorter count leaves out the column bytes, of which a
    // small-page part has one and a large-page part two: an erase sends bytes 1 to 3 for small
    // pages, and bytes 2 and 3 for large ones.
    const unsigned first = count == 4 ? 0 : m_small_page ? 1 : 2;
    for (unsigned i = first; i < first + count && i < m_address_cycles.size(); ++i)
        if (!write_address_byte(uint8_t(m_address_cycles[i] & 0xFF)))
            return false;
    return true;
}

// Asks for the status and polls until the device is ready, for at most two seconds. A status of
// 0xC0 succeeds, 0xC1 reports a failed operation, 0x80 is still busy, and 0x40 lacks the writable
// bit and ends as write-protected. The last status stays in *status for the caller's message.
bool PGME_NPFL_ALGORITHM::wait_status(uint16_t* status, bool check_rewrite)
{
    uint32_t value = 0;
    auto read_status = [&] {
        const bool read = read_status_value(1, &value);
        *status = uint16_t(value);
        return read;
    };
    *status = 0;
    bool ok = write_command(CMD_STATUS) && delay(m_small_page ? SMALL_PAGE_ID_WAIT_US : s_settings.page_read_wait_us) &&
              read_status();
    // Keeps apart a status that could not be read and a status that reports a failure; the return
    // value is false for both.
    m_status_unread = !ok;
    if (ok && (*status & STATUS_WRITABLE) == 0) {
        post(new_ipgme_jbi_message("Device is write-protected"));
        ok = false;
    }
    const unsigned long long t0 = gen_clock_now_us();
    // Polling just reads the bus again: the device stays in status output after the one command.
    // The time is checked before each read, and running out of it does not set m_status_unread.
    while (ok && (*status & STATUS_READY) == 0) {
        ok = gen_clock_now_us() - t0 <= READY_TIMEOUT_US;
        if (ok && !read_status())
            ok = false, m_status_unread = true;
    }
    // This bit is reported as advice and does not change the result. It is looked at for large
    // pages with ECC on, where the device does its own correction.
    if (s_settings.ecc_enabled && !m_small_page && check_rewrite && (*status & STATUS_REWRITE) != 0)
        post(new_ipgme_jbi_message("Device recommends to rewrite"));
    return ok && (*status & STATUS_FAIL) == 0;
}

// Starts a page read at the address in m_address_cycles, which must be set before. Small-page
// parts choose the first half, second half or spare area by command, and second_half wins over
// spare_area. Large-page parts reach all of it through their two column bytes, so both flags are
// ignored there.
bool PGME_NPFL_ALGORITHM::setup_page_read(bool second_half, bool spare_area, bool command_only)
{
    const uint8_t command = !m_small_page ? 0x00 : second_half ? 0x01 : spare_area ? 0x50 : 0x00;
    if (!write_command(command))
        return false;
    // The command alone moves a small-page part's pointer, or puts the device back from status
    // output to data output, without starting a new page.
    if (command_only)
        return true;
    if (!write_address_cycles(4))
        return false;
    if (m_small_page)
        return delay(SMALL_PAGE_ID_WAIT_US);
    // A large-page part starts loading the page at the confirm command, so the wait has to follow
    // it; small-page parts start after the last address byte.
    return write_command(CMD_READ_CONFIRM) && delay(s_settings.page_read_wait_us);
}

// Joins one to four bus words into one value. On an 8-bit bus the words 0x12 and 0x34 give 0x1234.
// The value is 0 when a read fails on the first word.
bool PGME_NPFL_ALGORITHM::read_status_value(unsigned count, uint32_t* value)
{
    if (count < 1 || count > 4)
        pgme_internal_error(NPFL_ALGORITHM_SOURCE, "count > 0 && count <= 4", __LINE__);
    *value = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint16_t word = 0;
        if (!read_bus_word(&word))
            return false;
        // The first word read is the most significant.
        *value |= uint32_t(word) << ((count - 1 - i) * m_nand_bus_width);
    }
    return true;
}

// A lock that is held already counts as success, so the read methods can call this each time
// without tracking who took it.
bool PGME_NPFL_ALGORITHM::lock_node()
{
    const int error = dhub_node_lock_manual(m_node, 0);
    if (error == 0 || error == DHUB_ERR_ALREADY_LOCKED)
        return true;
    pgme_post_hub_error(error);
    return false;
}

namespace
{
// Shifts count bus words out of the data-output register, one flush at the end; the words in order.
bool shift_words_out(DHUB_NODE node, unsigned width, unsigned count, std::vector<uint16_t>& words)
{
    // The data-output mode must be selected before this call. The list gets its full length first,
    // so after a failed shift the words not reached are zero.
    words.assign(count, 0);
    const PGME_HUB_BATCH batch;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char tdo[2] = {0, 0};
        if (dhub_node_access_dr(node, width, nullptr, tdo) != 0 || dhub_node_rti(node, 1) != 0)
            return false;
        words[i] = uint16_t(tdo[0] | (width == 16 ? tdo[1] << 8 : 0));
    }
    return dhub_node_flush(node) == 0;
}
} // namespace

// The caller's buffer must hold count bytes on an 8-bit bus and twice that on a 16-bit one, where
// the high byte is stored first: 0x1234 becomes 0x12, 0x34. A failed lock does not stop the read
// but makes the result false.
bool PGME_NPFL_ALGORITHM::read_words(unsigned count, uint8_t* bytes)
{
    const bool locked = lock_node();
    std::vector<uint16_t> words;
    if (!select_node_mode(MODE_DATA_OUT) || !shift_words_out(m_node, m_nand_bus_width, count, words))
        return false;
    for (unsigned i = 0; i < count; ++i) {
        if (m_nand_bus_width == 16) {
            *bytes++ = uint8_t(words[i] >> 8);
            *bytes++ = uint8_t(words[i] & 0xFF);
        } else {
            *bytes++ = uint8_t(words[i]);
        }
    }
    return locked;
}

bool PGME_NPFL_ALGORITHM::read_page_words(unsigned count, std::vector<std::vector<uint8_t>>& buffers)
{
    lock_node();
    std::vector<uint16_t> words;
    if (!select_node_mode(MODE_DATA_OUT) || !shift_words_out(m_node, m_nand_bus_width, count, words))
        return false;
    const unsigned word_bytes = m_nand_bus_width / 8;
    // One node is read, and its words are copied to each active position that has a buffer;
    // inactive positions keep what they had.
    for (std::size_t p = 0; p < m_op_mask.size() && p < buffers.size(); ++p) {
        if (!m_op_mask[p].active())
            continue;
        // The buffer grows when needed and never shrinks, so bytes beyond this read survive.
        buffers[p].resize(std::max<std::size_t>(buffers[p].size(), std::size_t{count} * word_bytes));
        // The low byte of a word comes first here: 0x1234 is stored as 0x34, 0x12.
        for (unsigned i = 0; i < count; ++i)
            for (unsigned b = 0; b < word_bytes; ++b)
                buffers[p][i * word_bytes + b] = uint8_t(words[i] >> (8 * b));
    }
    return true;
}

namespace
{
// A 512-word unit has 16 groups of 32 words, and the 32-bit header gives each group two bits. A
// page with several units uses the same header for all of them, so a group counts as uniform only
// if it is so in each unit.
constexpr unsigned HEADER_UNIT_WORDS = 512;
constexpr unsigned HEADER_GROUP_WORDS = 32;
constexpr unsigned HEADER_GROUPS = HEADER_UNIT_WORDS / HEADER_GROUP_WORDS;
constexpr unsigned HEADER_IDLE_CLOCKS = 133;
// The uniform flags are the upper four bits of each header byte; with all sixteen set, the whole
// main area is known without reading it.
constexpr uint32_t ALL_UNIFORM = 0xF0F0F0F0;

// Whether group g (0..15) of every 512-word unit is uniform, and its word value then.
bool uniform_group(uint32_t header, unsigned g, uint8_t* value)
{
    // Each header byte serves four groups, the first at the highest bit, with the flag in the
    // upper half and the value four bits below. For g = 5 that is byte 1, flag bit 6, value bit 2:
    // a byte of 0x44 means all 0xFF, 0x40 means all 0x00. Without the flag the value means
    // nothing.
    const unsigned byte = (header >> (8 * (g / 4))) & 0xFF;
    const unsigned flag = 7 - g % 4;
    *value = (byte >> (flag - 4)) & 1 ? 0xFF : 0x00;
    return (byte >> flag) & 1;
}
} // namespace

// Reads main and spare area, using the loader's summary to skip groups that hold one repeated
// value. m_address_cycles must still hold the page's address, because the page may be set up a
// second time.
bool PGME_NPFL_ALGORITHM::read_page_with_header(unsigned count, std::vector<std::vector<uint8_t>>& buffers,
                                                bool second_half)
{
    // The count covers main and spare words together; the copy at the end takes exactly that many
    // from the joined list.
    if (count != m_nand_single_page_size)
        pgme_internal_error(NPFL_ALGORITHM_SOURCE, "count == m_nand_single_page_size", __LINE__);
    lock_node();
    if (!select_node_mode(MODE_HEADER))
        return false;
    uint32_t header = 0;
    for (unsigned k = 0; k < 4; ++k) {
        unsigned char tdo[1] = {0};
        if (dhub_node_rti(m_node, HEADER_IDLE_CLOCKS) != 0 || dhub_node_access_dr(m_node, 8, nullptr, tdo) != 0)
            return false;
        header |= uint32_t(tdo[0]) << (8 * k);
    }
    // The spare area comes first: the loader has read the page to build the header.
    std::vector<uint16_t> spare;
    // With ECC on, the spare words are fetched now, before any second page setup. With ECC off
    // they wait until the main area has been shifted out, and just the header is flushed.
    if (s_settings.ecc_enabled) {
        if (!select_node_mode(MODE_DATA_OUT) || !shift_words_out(m_node, m_nand_bus_width, m_nand_spare_words, spare))
            return false;
    } else if (dhub_node_flush(m_node) != 0) {
        return false;
    }
    if (s_settings.extended_debug)
        debug("header_value : 0x%08llX", (unsigned long long)header);
    const bool page_uniform = (header & ALL_UNIFORM) == ALL_UNIFORM;
    // The page is set up again because its read position has to go back to the start of the main
    // area. A fully uniform page skips this and all data shifts below.
    if (!page_uniform && (!setup_page_read(second_half, false, false) || !select_node_mode(MODE_DATA_OUT)))
        return false;
    std::vector<uint16_t> words;
    words.reserve(count);
    bool shifted = false;
    for (unsigned unit = 0; unit < m_nand_page_words / HEADER_UNIT_WORDS; ++unit)
        for (unsigned g = 0; g < HEADER_GROUPS; ++g) {
            uint8_t value = 0;
            const bool uniform = uniform_group(header, g, &value);
            for (unsigned w = 0; w < HEADER_GROUP_WORDS; ++w) {
                // A known word costs a one-bit shift instead of a full one. Leaving that shift out
                // would make the next unknown word come from an earlier column.
                if (uniform) {
                    words.push_back(value);
                    // The loader still steps through the word.
                    if (!page_uniform && dhub_node_access_dr(m_node, 1, nullptr, nullptr) != 0)
                        return false;
                } else {
                    unsigned char tdo[2] = {0, 0};
                    if (dhub_node_access_dr(m_node, m_nand_bus_width, nullptr, tdo) != 0)
                        return false;
                    words.push_back(tdo[0]);
                }
                shifted = shifted || !page_uniform;
            }
        }
    // A uniform page has queued no shifts, so there is nothing to flush.
    if (shifted && dhub_node_flush(m_node) != 0)
        return false;
    words.resize(m_nand_page_words, 0xFF);
    // With ECC off, the read position now stands just behind the main area, where the spare words
    // follow. For a uniform page no read was set up, so its spare words are filled with 0xFF
    // below.
    if (spare.empty() && !page_uniform) {
        std::vector<uint16_t> rest;
        if (!shift_words_out(m_node, m_nand_bus_width, m_nand_spare_words, rest))
            return false;
        spare = rest;
    }
    spare.resize(m_nand_spare_words, 0xFF);
    words.insert(words.end(), spare.begin(), spare.end());
    for (std::size_t p = 0; p < m_op_mask.size() && p < buffers.size(); ++p)
        if (m_op_mask[p].active()) {
            buffers[p].resize(count);
            for (unsigned i = 0; i < count; ++i)
                buffers[p][i] = uint8_t(words[i] & 0xFF);
        }
    return true;
}

// Splits the address into the bytes the device expects, with 32 pages per block for small pages
// and 64 for large ones. Block 10, page 3 is row 323 (0x143) on a small-page part, sent as 0x43,
// 0x01, 0x00 after the column. On a large-page part it is row 643 (0x283), sent as 0x83, 0x02
// after two column bytes.
void PGME_NPFL_ALGORITHM::set_page_address(uint32_t block, uint32_t page, uint32_t column)
{
    if (m_small_page)
        m_address_cycles = {column & 0xFF, (page | block << 5) & 0xFF, (block >> 3) & 0xFF, (block >> 11) & 0xFF};
    else
        m_address_cycles = {column & 0xFF, (column >> 8) & 0xFF, (page | block << 6) & 0xFF, (block >> 2) & 0xFF};
}

// Sends the spare bytes as a continuation of the page data, so it belongs between the data words
// and the program confirm. Without data the caller's page buffer itself is overwritten with 0xFF
// before the bytes are computed.
bool PGME_NPFL_ALGORITHM::write_spare_ecc(std::span<uint8_t> page, bool has_data)
{
    if (!has_data)
        std::fill(page.begin(), page.end(), 0xFF);
    for (const uint8_t byte : npfl::spare_ecc_bytes(page, has_data))
        if (!shift_bus_word(MODE_DATA_IN, byte, nullptr))
            return false;
    return true;
}

// Programs one page at the address in m_address_cycles: command, address, data, confirm, then the
// status. The outputs are cleared first, so the caller can tell a failed spare write
// (*spare_failed) from a failure the status reports.
bool PGME_NPFL_ALGORITHM::program_page(uint8_t pointer, std::span<const uint8_t> words, std::span<uint8_t> ecc_page,
                                       bool has_data, uint16_t* status, bool* spare_failed)
{
    *status = 0;
    *spare_failed = false;
    const PGME_HUB_BATCH batch;
    // The pointer command tells a small-page part which area the column counts from, and must come
    // before the program command. Large-page parts have no such pointer.
    if ((m_small_page && !write_command(pointer)) || !write_command(CMD_PROGRAM) || !write_address_cycles(4) ||
        !select_node_mode(MODE_DATA_IN))
        return false;
    for (const uint8_t word : words)
        if (!shift_bus_word(MODE_DATA_IN, word, nullptr))
            return false;
    // ECC bytes are made here for small pages only; large-page parts compute their own after
    // set_device_ecc.
    if (m_small_page && s_settings.ecc_enabled && !write_spare_ecc(ecc_page, has_data)) {
        *spare_failed = true;
        return false;
    }
    return write_command(CMD_PROGRAM_CONFIRM) && wait_status(status, false);
}

// Erases one block and replaces the page address in m_address_cycles, so a later read or program
// must set its own.
bool PGME_NPFL_ALGORITHM::erase_block(uint32_t block)
{
    // The address is that of the block's first page, and the zero column bytes are not sent. Block
    // 10 goes out as 0x40, 0x01, 0x00 for small pages (row 320) and as 0x80, 0x02 for large ones
    // (row 640).
    m_address_cycles = m_small_page ? std::array<uint32_t, 4>{0, (block & 7) << 5, (block >> 3) & 0xFF, block >> 11}
                                    : std::array<uint32_t, 4>{0, 0, (block & 3) << 6, (block >> 2) & 0xFF};
    uint16_t status = 0;
    // The 3000 microseconds let most of the erase pass before the first status question;
    // wait_status then polls for the rest.
    const bool ok = write_command(CMD_ERASE) && write_address_cycles(m_small_page ? 3 : 2) &&
                    write_command(CMD_ERASE_CONFIRM) && delay(3000) && wait_status(&status, false);
    if (!ok)
        debug("The ERASE operation FAILED at block address %d. The Status Register value is 0x%08X.", block,
              unsigned(status));
    return ok;
}

// Looks for the bad-block mark of a small-page part: a good block has an erased word at the marker
// column in the spare area of its first two pages. A read that fails also counts as not good.
// Large-page parts are answered with true without reading.
bool PGME_NPFL_ALGORITHM::is_block_good(uint32_t block)
{
    if (!m_small_page)
        return true;
    const uint16_t erased = m_nand_bus_width == 16 ? 0xFFFF : 0xFF;
    for (uint32_t page = 0; page < 2; ++page) {
        // The marker column is counted from one and the device's column from zero: a marker column
        // of 6 is read at column 5.
        m_address_cycles = {m_nand_bad_block_marker - 1, (page | block << 5) & 0xFF, (block >> 3) & 0xFF,
                            (block >> 11) & 0xFF};
        uint16_t value = 0;
        if (!setup_page_read(false, true, false) || !read_bus_word(&value))
            return false;
        debug("Bad block checking at block address %d page %d is 0x%08X.", block, page, unsigned(value));
        if (value != erased)
            return false;
    }
    return true;
}

// ---- Positions -----------------------------------------------------------------------------------

int PGME_NPFL_ALGORITHM::collect_active_devices(int op_mask, bool flag, bool npfl)
{
    // The list is rebuilt on each call, so it is empty, not stale, when the algorithm is not asked
    // for NAND or lacks the family.
    m_npfl_devices.clear();
    if (!npfl || !has_family(NPFL_FAMILY_FLASH))
        return 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        const ZOZ_EZIICE* device = element->get_sec_device(0);
        if (!is_nand_element(element) || device == nullptr || !serves_family_of(device))
            continue;
        for (const PGM_CHILD& child : std::as_const(*element).children())
            if (child.kind == PGM_POF_BLOCK_FLASH && (child.operation_mask & unsigned(op_mask)) != 0) {
                // One matching child is enough; stopping there lists each position once, however
                // many flash children it has.
                m_npfl_devices.push_back(element->get_position());
                break;
            }
    }
    return int(m_npfl_devices.size());
}

// Decides which chain positions take part in the next operation and returns whether there is one.
// m_op_mask must have an entry for each chain element. An index of -1 starts the count of active
// devices afresh.
bool PGME_NPFL_ALGORITHM::set_active_device(int address, int op_mask, int device_index, bool advance,
                                            bool reset_flash_index)
{
    if (device_index == -1)
        m_n_active = 0;
    bool any = false;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    for (std::size_t p = 0; p < chain.size(); ++p) {
        PGM_CHAIN_ELEMENT* element = chain[p];
        // Cleared before the checks, so an element that is skipped below cannot stay active from
        // an earlier selection.
        m_op_mask[p].set_active(false);
        if (!is_nand_element(element))
            continue;
        if (child_index(*element).flash_children() < 1)
            pgme_internal_error(NPFL_ALGORITHM_SOURCE, "element->get_n_children() >= 1", __LINE__);
        const ZOZ_EZIICE* device = element->get_sec_device(m_flash_index);
        if (device == nullptr)
            pgme_internal_error(NPFL_ALGORITHM_SOURCE, "device != NULL", __LINE__);
        if (!serves_family_of(device))
            continue;
        const bool active =
            select_children(*element, address, op_mask, device_index, advance, reset_flash_index, &m_n_active);
        m_op_mask[p].set_active(active);
        any = any || active;
    }
    apply_selection(device_index);
    return any;
}

// ---- Initialisation ------------------------------------------------------------------------------

void PGME_NPFL_ALGORITHM::read_settings()
{
    // The file has to be read before the lookups below, which take their values from it.
    cfg_read_ini_file();
    s_settings.full_chip_erase = cfg_is_on("PGME_NPFL_FULL_CHIP_ERASE", false);
    if (s_settings.full_chip_erase)
        debug("Enabled the option for the full-chip erase including RBA");
    s_settings.ecc_enabled = cfg_user_ini_is_on(85, false);
    // A large-page device that corrects errors itself needs longer to load a page, so the wait
    // depends on the ECC setting read just before. This wait is also used for the identifier and
    // the status.
    s_settings.page_read_wait_us = s_settings.ecc_enabled ? 70 : 25;
    if (!s_settings.ecc_enabled)
        debug("Disabled ECC generation, detection, and correction");
    s_settings.verify_with_header_disabled = cfg_is_on("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", true);
    if (s_settings.verify_with_header_disabled)
        debug("Disabled verify with header");
    s_settings.extended_debug = cfg_is_on("PGME_NPFL_EXTENDED_DEBUG", false);
    if (s_settings.extended_debug)
        debug("Extended debug message ON");
}

// Opens the hub of each active position and takes the first node that is a NAND loader. False also
// when a hub cannot be opened or the loader's information is refused.
bool PGME_NPFL_ALGORITHM::find_loader(const char* hardware_name)
{
    unsigned count = 0;
    const char* const* names = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    // Chain positions and hub device names are matched by index, so a different number of devices
    // makes the pairing meaningless and ends the search.
    if (dhub_refresh_device(hardware_name) != 0 || dhub_get_device(hardware_name, &count, &names) != 0 ||
        count != chain.size())
        return false;
    const bool old_type = cfg_is_on("pgm_enable_old_pfl_node_id", false);
    for (std::size_t p = 0; p < chain.size(); ++p) {
        if (!m_op_mask[p].active())
            continue;
        unsigned nodes = 0;
        int error = dhub_hub_open(hardware_name, names[p], &m_hubs[p]);
        if (error != 0) {
            m_node_found = false;
            return false;
        }
        error = dhub_hub_get_number_of_nodes(m_hubs[p], &nodes);
        debug("Detected hardware: %s node count->%d", hardware_name, nodes);
        // Once a loader is found, no more nodes are examined, but the outer loop still opens the
        // hubs of the remaining active positions. release_node closes them all.
        for (unsigned j = 0; error == 0 && j < nodes && !m_node_found; ++j) {
            DHUB_NODE_INFO info{};
            if (dhub_hub_get_node_info(m_hubs[p], j, &info) != 0 || info.manufacturer != NPFL_LOADER_MANUFACTURER ||
                !(info.node_type == NPFL_LOADER_TYPE || (info.node_type == OLD_LOADER_TYPE && old_type)))
                continue;
            m_node_found = true;
            chain[p]->set_loader_marks(uint8_t(chain[p]->get_loader_marks() | PGM_LOADER_MARK_NPFL_1));
            s_settings.loader_version = info.version;
            debug("Device %d NPFL IP is version %d", int(p + 1), info.version);
            if (!open_loader(m_hubs[p], j, unsigned(p)))
                return false;
        }
    }
    // Without a NAND loader, the first active device's hub is checked for a loader of another kind
    // to tell the user about; a name query stays silent.
    const int first = first_active_position();
    if (!m_node_found && first >= 0 && !m_naming)
        pgme_say_other_loader(m_hubs[std::size_t(first)], unsigned(first), PGME_FLASH_LOADER::NAND);
    return m_node_found;
}

bool PGME_NPFL_ALGORITHM::open_loader(DHUB_HUB hub, unsigned index, unsigned position)
{
    if (dhub_node_open(hub, index, &m_node) == 0) {
        m_node_open = true;
        // A lock that is already held is not reported. A lock failure does not end the opening:
        // whether the information can be read decides.
        const int lock = dhub_node_lock_manual(m_node, 0);
        if (lock != DHUB_ERR_ALREADY_LOCKED)
            pgme_post_hub_error(lock);
    }
    uint32_t info = 0;
    if (!m_node_open || !read_pfl_info(&info, true)) {
        debug("Failed to read PFL info");
        return false;
    }
    debug("PFL info is 0x%08X", info);
    // With 0x14008 the start is 8 << 17 = 0x00100000 bytes, the pages are large and the bus is 8
    // bits wide. Bus width and page size are needed from here on to talk to the flash;
    // take_geometry later replaces both with the identified part's values.
    m_rba_start = (info & INFO_RBA_MASK) << INFO_RBA_SHIFT;
    m_small_page = (info & INFO_LARGE_PAGE) == 0;
    m_nand_bus_width = (info & INFO_BUS_16) != 0 ? 16 : 8;
    return check_reserved_start(position);
}

bool PGME_NPFL_ALGORITHM::check_reserved_start(unsigned position)
{
    post(new_ipgme_jbi_message(
        safe_format("Reserved block start address (in byte addressing) specified in the PFL IP is 0x%08X", m_rba_start)));
    uint32_t file_start = 0;
    // An image without reserved-block information has nothing to compare, so it is accepted.
    if (!(*device_chain())[position]->get_nrb_info(&file_start))
        return true;
    post(new_ipgme_jbi_message(
        safe_format("Reserved block start address (in byte addressing) specified in the POF file is 0x%08X", file_start)));
    // The image was laid out around its own reserved area, so with another start its data would
    // not be where the loader looks for it.
    if (file_start == m_rba_start)
        return true;
    post(new_ipgme_jbi_message("Reserved block start address mismatch - operation aborted"));
    refuse_flash(safe_format("The NAND loader's reserved block area starts at 0x%08X, and the flash image was made "
                             "for one that starts at 0x%08X (nand_reserved_block_start) --",
                             m_rba_start, file_start));
    return false;
}

bool PGME_NPFL_ALGORITHM::reset_nand()
{
    // The waits on both sides of the command give the device time to finish earlier work and then
    // to come out of reset, before the identifier is asked for.
    return delay(100) && write_command(CMD_RESET) && delay(1000);
}

// Finds the part by its identifier, manufacturer in the high byte and device in the low one:
// 0x12F1 is compared as 0x12 and 0xF1. Densities are tried from small to large, and the first
// match wins.
std::optional<DEV_NAND_PART> PGME_NPFL_ALGORITHM::match_part(uint16_t id) const
{
    for (unsigned j = FIRST_DENSITY_EXPONENT; j <= LAST_DENSITY_EXPONENT; ++j) {
        const ZOZ_EZIICE* density =
            ZOZ_EZIICE_INDEX::lookup_device(static_cast<DEV_DEVICE_ENUM>(DEV_DEVICE_FLASH_DENSITY_1MBIT + int(j)));
        if (density == nullptr)
            pgme_internal_error(NPFL_ALGORITHM_SOURCE, "device != NULL", __LINE__);
        // The unconditional break at the end means that just the first file entry of each density
        // is searched.
        for (const PGMIO_PCF_FILE_INFO* file : density->get_pcf_info()->get_pcf_file_info(density->get_pcf())) {
            for (const DEV_NAND_PART& part : file->get_nand_parts())
                if (part.manufacturer == (id >> 8) && part.device == (id & 0xFF))
                    return part;
            break;
        }
    }
    return std::nullopt;
}

bool PGME_NPFL_ALGORITHM::take_geometry(const DEV_NAND_PART& part)
{
    m_part = part;
    m_nand_block_count = part.block_count;
    m_nand_pages_per_block = part.pages_per_block;
    m_nand_bus_width = part.bus_width;
    m_nand_spare_words = part.spare_words;
    m_nand_bad_block_marker = part.marker_column;
    m_small_page = part.small_page;
    m_nand_size_bits = uint64_t{part.density_mbit} << 20;
    // For 1024 Mbit, 1024 blocks, 64 pages per block and 8 bits: 2^30 / 8 / 1024 = 131072 words
    // per block, / 64 = 2048 words per page. With 64 spare words a single page is 2112 words.
    m_nand_block_words = uint32_t(m_nand_size_bits / m_nand_bus_width / m_nand_block_count);
    m_nand_page_words = m_nand_block_words / m_nand_pages_per_block;
    m_nand_single_page_size = m_nand_page_words + m_nand_spare_words;

    // The loader supplies the start of the reserved area and the part its size, so this check has
    // to wait until both are known. No value means the area does not fit in the flash.
    const std::optional<npfl::RBA> rba = npfl::reserved_block_area(m_nand_size_bits / 8, m_nand_block_count, m_rba_start);
    if (!rba) {
        refuse_flash(safe_format("The NAND loader's reserved block area from 0x%08X does not lie inside the NAND flash "
                                 "%s (%u bytes) --",
                                 m_rba_start, part.name, unsigned(m_nand_size_bits / 8)));
        return false;
    }
    m_rba = *rba;
    // The end address is the area's last byte, hence the added one.
    const uint32_t size = m_rba.end - m_rba.start + 1;
    debug("RBA size is 0x%08X or %d", size, size);
    debug("RBA start byte address is 0x%08X or %d", m_rba.start, m_rba.start);
    debug("RBA end byte address is 0x%08X or %d", m_rba.end, m_rba.end);
    debug("The RBA first block address is located at 0x%08X or %d", m_rba.first_block, m_rba.first_block);
    debug("The RBA last block address is located at 0x%08X or %d", m_rba.last_block, m_rba.last_block);
    return true;
}

bool PGME_NPFL_ALGORITHM::identify_nand()
{
    uint16_t first = 0, second = 0;
    // After the command and address 0x00 the device gives the manufacturer first and its device
    // code second. Both reads must succeed; a failed sequence is logged as identifier 0.
    const bool read = write_command(CMD_READ_ID) && write_address_byte(0x00) &&
                      delay(m_small_page ? SMALL_PAGE_ID_WAIT_US : s_settings.page_read_wait_us) &&
                      read_bus_word(&first) && read_bus_word(&second);
    const uint32_t id = read ? uint32_t(first << 8 | second) : 0;
    debug("The NAND flash silicon id is 0x%08X or %d", id, id);
    if (!read)
        return false;
    const std::optional<DEV_NAND_PART> part = match_part(uint16_t(id));
    if (!part) {
        refuse_flash(safe_format("The NAND flash behind the loader answers the identifier 0x%04X, which no NAND flash "
                                 "the loader serves has --",
                                 id));
        return false;
    }
    return take_geometry(*part);
}

// Reports why a flash is not served, with the device number counted from one. With no active
// position the number is 1. During a name query nothing is posted.
void PGME_NPFL_ALGORITHM::refuse_flash(const std::string& reason) const
{
    if (!m_naming)
        pgme_post_message(pgme_msg::EPGME_OPERATION_FAILED_FOR_DEVICE, reason,
                          unsigned(std::max(first_active_position(), 0) + 1));
}

bool PGME_NPFL_ALGORITHM::set_device_ecc()
{
    if (!write_command(CMD_SET_FEATURES) || !write_address_byte(FEATURE_ECC) || !select_node_mode(MODE_DATA_IN))
        return false;
    // All four parameter bytes must be sent, though just the first matters here. ECC off is
    // written too, so that the device follows the setting whatever state it was left in.
    const uint8_t features[4] = {uint8_t(s_settings.ecc_enabled ? FEATURE_ECC_ON : 0x00), 0x00, 0x00, 0x00};
    for (uint8_t feature : features) {
        unsigned char tdi[1] = {feature};
        if (dhub_node_access_dr(m_node, 8, tdi, nullptr) != 0 || dhub_node_rti(m_node, 1) != 0)
            return false;
    }
    return delay(1);
}

// Brings the loader and flash to a state ready for operations. The order matters: the selection
// tells find_loader where to look, the loader gives bus width and page size for the reset and
// identification, and the part gives the geometry for the image check. On failure, an opened node
// and its hubs stay open until end, the next init or the destructor.
bool PGME_NPFL_ALGORITHM::init(int device_index)
{
    m_node_found = false;
    bool ok = set_active_device(-1, -1, device_index, true, false);
    read_settings();
    // An earlier session's node and hubs must be closed before the next line clears the handles,
    // or they could no longer be closed.
    release_node();
    m_hubs.assign(device_chain()->size(), 0);
    const char* hardware_name = nullptr;
    if (dhub_get_hardware_name(m_hardware_id, &hardware_name) == 0 && hardware_name != nullptr)
        ok = find_loader(hardware_name) && ok;
    // The selection is made again because find_loader may have added a loader mark, which decides
    // what counts as a NAND element. This time it is made without advancing.
    if (!ok || !m_node_found || !set_active_device(-1, -1, device_index, false, false))
        return false;
    // A device that missed its reset may still be busy with what it was doing: nothing is sent to it.
    if (!reset_nand()) {
        debug("Failed to reset the NAND flash");
        return false;
    }
    if (!identify_nand())
        return false;
    if (m_nand_bus_width != 8) {
        // The spare-area layout of a 16-bit bus is not settled: such a part is refused rather than
        // programmed and read back inconsistently.
        refuse_flash(safe_format("The NAND flash %s is on a 16-bit bus, which the NAND loader does not serve --",
                                 m_part->name));
        return false;
    }
    // The images are checked before the ECC feature is written. Small-page parts skip that step,
    // since their ECC bytes are written by program_page.
    return check_images(device_index) && (m_small_page || set_device_ecc());
}

// ---- Release -------------------------------------------------------------------------------------

void PGME_NPFL_ALGORITHM::release_node()
{
    // The node is set idle before it is unlocked, and closed in any case. The remembered mode goes
    // back to 15, so the next node does not inherit the old one's mode. The node is closed before
    // the hub it belongs to.
    if (m_node_open) {
        if (select_node_mode(MODE_IDLE))
            pgme_post_hub_error(dhub_node_unlock(m_node));
        dhub_node_close(m_node);
        m_node_open = false;
        m_node = 0;
        m_node_mode = 15;
    }
    // Every hub initialisation opened.
    pgme_close_hubs(m_hubs);
}

bool PGME_NPFL_ALGORITHM::end(int device_index)
{
    // The node and hubs are given up before the selection is cleared and the chain's devices are
    // closed.
    release_node();
    set_active_device(-1, -1, -1, false, false);
    open_first_active_element();
    return close_devices(true);
}

// ---- Name query ----------------------------------------------------------------------------------

std::string PGME_NPFL_ALGORITHM::get_npfl_device_name(int index)
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    if (index < 0 || std::size_t(index) >= chain.size())
        return "";
    PGM_CHAIN_ELEMENT* element = chain[std::size_t(index)];
    // The query gives the element a temporary flash child, because set_active_device demands at
    // least one; the size in its name does not affect the answer.
    element->setup_cfi_child_devices("NAND_1Gb", 1);
    std::string name;
    // A query answers with a name or none: why there is none is for a run to say.
    m_naming = true;
    const bool identified = init(index);
    m_naming = false;
    // A size of at least 2^20 bits keeps the number from being 0 Mb. 512 Mbit gives NAND_512Mb,
    // and 1024 Mbit gives NAND_1Gb, as 1024 >> 10 is 1.
    if (identified && m_nand_size_bits > 0xFFFFF) {
        const uint64_t mbit = m_nand_size_bits >> 20;
        name = mbit < 1024 ? safe_format("NAND_%dMb", unsigned(mbit)) : safe_format("NAND_%dGb", unsigned(mbit >> 10));
    } else {
        element->set_loader_marks(uint8_t(element->get_loader_marks() & ~PGM_LOADER_MARK_NPFL_2));
    }
    // Called after success and failure alike, because a failed init can leave the node and hubs
    // open.
    end(index);
    element->set_bitfield(nullptr);
    // The query's one child (child 0, whatever the element's position) asks for nothing any more.
    element->set_child_operation_mask(0, 0);
    return name;
}
#include <utility>
