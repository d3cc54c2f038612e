// PGME_PFL_ALGORITHM: blank-check and verify (reading the flash back in 8 KB chunks, or letting the
// loader compute a CRC-16 of each 2 KB block), and examine.
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

using namespace pgme_msg;

namespace
{
// One read-back step, as long as four CRC blocks.
constexpr uint32_t CHUNK = 8192;
constexpr uint32_t CRC_BLOCK = 2048;
using pgme_pfl::REG_READ_DATA;
using pgme_pfl::REG_ADDRESS;
// Registers 28 and 30 both start a CRC, each with its own number of idle clocks in read_block_crc.
// Register 29 gives the result for both.
constexpr uint32_t REG_CRC_START = 28;
constexpr uint32_t REG_CRC_START_FAST = 30;
constexpr uint32_t REG_CRC_RESULT = 29;
// These are single bits, so one child's operation_mask can ask for several operations at once.
constexpr unsigned PFL_OP_VERIFY = 2;
constexpr unsigned PFL_OP_BLANK_CHECK = 4;
constexpr unsigned PFL_OP_EXAMINE = 8;
using pgme_pfl::FAMILY_FLASH;

// CRC-16 with polynomial 0x1021, initial value 0, no reflection, no final XOR.
const std::array<uint16_t, 256>& crc_table()
{
    // Built on first use and shared from then on; the language makes this initialisation happen
    // once even with several threads.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i)
        {
            // The byte starts in the top half and is shifted out bit by bit. For i = 1 the set bit
            // reaches the top after seven shifts, and the eighth leaves 0x1021.
            uint16_t crc = uint16_t(i << 8);
            for (int b = 0; b < 8; ++b)
                crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

// The bytes of flash `flash` that the element's children asking for `mask` hold, in address order,
// ranges that touch joined.
PGME_PFL_ALGORITHM::BYTE_RANGES asked_bytes(const PGM_CHAIN_ELEMENT& element, uint32_t flash, unsigned mask)
{
    PGME_PFL_ALGORITHM::BYTE_RANGES ranges;
    // Only block-flash children of this flash with data and the wanted operation count. The ranges
    // are half open, with the bit count turned into bytes.
    for (const PGM_CHILD& child : element.children())
        if (child.kind == PGM_POF_BLOCK_FLASH && child.flash_index == flash && child.bitstream_bits != 0 &&
            (child.operation_mask & mask) != 0)
            ranges.emplace_back(child.start_address, child.start_address + child.bitstream_bits / 8);
    std::sort(ranges.begin(), ranges.end());
    PGME_PFL_ALGORITHM::BYTE_RANGES joined;
    // Sorting by start lets one pass join them: [0, 0x800) and [0x800, 0x1000) become [0, 0x1000).
    // The max keeps the longer end when one range lies inside another.
    for (const auto& range : ranges)
        if (!joined.empty() && range.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, range.second);
        else
            joined.push_back(range);
    return joined;
}

// The first of the ranges that ends after `address`.
PGME_PFL_ALGORITHM::BYTE_RANGES::const_iterator first_range_after(const PGME_PFL_ALGORITHM::BYTE_RANGES& ranges,
                                                                 uint64_t address)
{
    // The binary search by end works because asked_bytes returns sorted ranges that do not
    // overlap. An address equal to a range's end belongs to the next one: 0x800 skips [0, 0x800).
    return std::upper_bound(ranges.begin(), ranges.end(), address,
                            [](uint64_t a, const std::pair<uint64_t, uint64_t>& range) { return a < range.second; });
}

// Whether the ranges hold every byte of [from, to).
bool ranges_cover(const PGME_PFL_ALGORITHM::BYTE_RANGES& ranges, uint64_t from, uint64_t to)
{
    // Looking at one range is enough: touching ranges were joined, so a second range would mean a
    // gap in between.
    const auto range = first_range_after(ranges, from);
    return range != ranges.end() && range->first <= from && range->second >= to;
}

// Takes one byte at a time, the high byte of the running value choosing the table entry together
// with the data byte. The single byte 0x01 gives entry 1, 0x1021.
uint16_t crc16(const uint8_t* bytes, std::size_t n)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i)
        crc = uint16_t(crc << 8) ^ crc_table()[uint8_t(crc >> 8) ^ bytes[i]];
    return crc;
}
} // namespace

// A node that is already locked counts as success, so run_check can call this for flash after
// flash without unlocking in between.
bool PGME_PFL_ALGORITHM::lock_node()
{
    const int error = dhub_node_lock_manual(m_node, 0);
    if (error != 0 && error != DHUB_ERR_ALREADY_LOCKED)
    {
        report_hub_error(error);
        return false;
    }
    return true;
}

// CRC checking needs a recent enough loader and a flash that is not of the K27 kind; the member
// setting or the ini bit can ask for it but cannot override those two. Otherwise the flash is read
// back.
unsigned PGME_PFL_ALGORITHM::verify(int device_index, bool do_verify)
{
    const bool by_crc = s_ip_version >= CRC_VERSION && !m_k27_flash &&
                        (m_crc_verify || (cfg_get_user_ini_int_value(97, 0) & 0x100) != 0);
    return run_check(device_index, do_verify, by_crc);
}

// Walks the chosen elements and their flashes, and returns the number of devices checked, or 0 if
// anything failed. A stop request also ends as 0, since both check methods return false for it.
unsigned PGME_PFL_ALGORITHM::run_check(int device_index, bool do_verify, bool by_crc)
{
    const unsigned mask = do_verify ? PFL_OP_VERIFY : PFL_OP_BLANK_CHECK;
    reset_progress();
    bool all_passed = true;
    unsigned read_back = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        // An index of -1 takes the whole chain.
        if (device_index != -1 && unsigned(device_index) != position)
            continue;
        set_active_device(-1, int(mask), device_index, true, true);
        // An active element without a flash ends the whole run at once, unlike a failed check,
        // which lets the other flashes go on.
        if (m_op_mask[position].active() && m_active_flash_location.empty())
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string("No flash to check --"), position + 1);
            return 0;
        }
        for (uint32_t location : m_active_flash_location)
        {
            // m_flash_index must be set before the calls that follow: the selection, current_flash
            // and the address setup all work on this flash. The device selection is therefore made
            // again for each location.
            m_flash_index = location;
            set_active_device(-1, int(mask), device_index, false, false);
            const bool selected = select_flash(m_node, m_flash_index);
            if (!m_op_mask[position].active())
                continue;
            // Each flash is checked against its own image, where its children ask for the check.
            const uint64_t total = image_of(position).extent;
            // A flash that cannot be selected or locked counts as failed, and the loop moves on to
            // the next one.
            if (!selected || !lock_node())
            {
                all_passed = false;
                continue;
            }
            // The selection below works on whole blocks, while these ranges say which bytes inside
            // a block may fail the check.
            const BYTE_RANGES checked = asked_bytes(*element, m_flash_index, mask);
            const bool passed =
                by_crc ? check_flash_by_crc(position, total, mask, device_index, do_verify, checked, &read_back)
                       : check_flash_by_readback(position, total, mask, device_index, do_verify, checked);
            // The check has already run when this line is reached, so an earlier failure does not
            // skip later flashes.
            all_passed = passed && all_passed;
        }
        // A block the CRC could not check alone was still checked, but not as the settings asked.
        if (read_back != 0)
            post_status(safe_format("%s by CRC at device chain position %d: %u block(s) of 2 KB hold bytes outside the "
                                    "flash blocks asked for, and were read back instead",
                                    do_verify ? "verify" : "blank check", int(position + 1), read_back));
        // The count is per element, so the next status line does not include these blocks.
        read_back = 0;
    }
    if (!all_passed)
        return 0;
    return num_operation_devices(mask, false, false, device_index);
}

// Working memory for reading back, made once per flash and reused for each block: one read buffer
// per chain position, and one expected image, since a single position is compared at a time.
struct PGME_PFL_ALGORITHM::READ_BACK_BUFFERS
{
    explicit READ_BACK_BUFFERS(std::size_t positions) : read(positions, std::vector<uint8_t>(CHUNK, 0)) {}
    std::vector<std::vector<uint8_t>> read;
    std::vector<uint8_t> expected = std::vector<uint8_t>(CHUNK, 0xFF);
};

// Tells whether any child asks for the operation within the block, and leaves the devices selected
// for the address where data were found. The start is tried first; if it holds none, the next data
// offset is. For a block at 0x2000 with data from 0x2100, the offset 0x100 selects at 0x2100. An
// offset of 0 means no data.
bool PGME_PFL_ALGORITHM::block_holds_data(uint64_t address, uint32_t length, unsigned mask, int device_index)
{
    if (set_active_device(int(address), int(mask), device_index, false, false))
        return true;
    const uint32_t d = get_next_data_offset(uint32_t(address), length, int(mask), device_index);
    return d != 0 && set_active_device(int(address + d), int(mask), device_index, false, false);
}

void PGME_PFL_ALGORITHM::announce_check(unsigned position, bool do_verify, bool by_crc) const
{
    post_status(safe_format("%s on flash device %d (%s) at device chain position %d",
                            do_verify ? "verify" : "blank check", m_flash_index + 1, current_flash().name.c_str(),
                            int(position + 1)));
    post(do_verify ? new_ipgme_performing_verify(by_crc ? "CRC " : "") : new_ipgme_performing_blank_check());
}

// Steps through the image in chunks, reads those that hold data and stops at the first difference.
// A flash with no such chunk passes without any message.
bool PGME_PFL_ALGORITHM::check_flash_by_readback(unsigned position, uint64_t total, unsigned mask, int device_index,
                                                 bool do_verify, const BYTE_RANGES& checked)
{
    READ_BACK_BUFFERS buffers(m_op_mask.size());
    bool saw_data = false;
    for (uint64_t p = 0; p < total; p += CHUNK)
    {
        // Asked before each chunk, so a stop takes effect between reads, not within one.
        if (stop_requested())
            return false;
        if (!block_holds_data(p, CHUNK, mask, device_index))
            continue;
        if (!saw_data)
            announce_check(position, do_verify, false);
        saw_data = true;
        if (!read_back_and_compare(position, p, CHUNK, total, do_verify, checked, buffers))
            return false;
        // The last step is cut to the image: with a total of 20000, the chunk at 16384 reports
        // 20000, not 24576.
        report_progress(std::min<uint64_t>(p + CHUNK, total), total);
    }
    if (saw_data)
        post_status(safe_format("%s on flash device %d (%s) at device chain position %d is successful",
                                do_verify ? "verify" : "blank check", m_flash_index + 1, current_flash().name.c_str(),
                                int(position + 1)));
    return true;
}

// Reads a whole block but compares only the asked ranges inside it. Both check methods use it:
// with 8 KB chunks for a plain read-back, and with 2 KB blocks where the CRC cannot be used.
bool PGME_PFL_ALGORITHM::read_back_and_compare(unsigned position, uint64_t address, uint32_t length, uint64_t total,
                                               bool do_verify, const BYTE_RANGES& checked, READ_BACK_BUFFERS& buffers)
{
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    // Only the bytes inside the image are compared.
    const uint32_t count = uint32_t(std::min<uint64_t>(length, total - address));
    // The buffer may be longer than the part filled here. Bytes beyond count keep older contents,
    // so the ranges below are cut to count.
    copy_image(position, address, std::span<uint8_t>(buffers.expected).first(count));
    uint32_t command_address = 0;
    // Command addresses count flash words: four bytes each at width 32, two bytes at the other
    // widths.
    const uint32_t word_divisor = flash.width == 32 ? 4 : 2;
    // Half the density is one die. A 1 Gb flash holds 0x8000000 bytes, so the upper die starts at
    // byte 0x4000000, which is command address 0x2000000 at width 16.
    const uint64_t die_bytes = (m_flash_size_bits.at(m_flash_index) / 8) / 2;
    // The upper die takes its read command at its own start, by the flash's density.
    if (flash.dual_die && address >= die_bytes)
        command_address = uint32_t(die_bytes / word_divisor);
    // These flashes get the read command at the block's own address, replacing the die start: byte
    // 0x6000 at width 16 gives 0x3000.
    if (m_k27_flash)
        command_address = uint32_t(address / word_divisor);
    if (!read_block(m_node, buffers.read, uint32_t(address), length, false, read_command(), command_address, nullptr))
        return false;
    // Starts at the first range that reaches into the block and ends at the first one that begins
    // behind it. This relies on the ranges being sorted.
    for (auto range = first_range_after(checked, address); range != checked.end() && range->first < address + count;
         ++range)
    {
        // Each range is cut to the block and then made relative to it. Block 0x2000 of 8 KB with
        // range [0x2800, 0x10000) compares offsets 0x800 to 0x2000.
        const uint64_t from = std::max(range->first, address), to = std::min(range->second, address + count);
        if (!compare_block(buffers.read[position], buffers.expected, uint32_t(from - address), uint32_t(to - address),
                           uint32_t(address), do_verify, position))
            return false;
    }
    return true;
}

// Stops at the first wrong byte and reports its full flash address, so one failed block gives one
// message. For a blank check the expected bytes are ignored and each byte must be 0xFF.
bool PGME_PFL_ALGORITHM::compare_block(const std::vector<uint8_t>& read, const std::vector<uint8_t>& expected,
                                       uint32_t from, uint32_t to, uint32_t address, bool do_verify, unsigned position)
{
    for (uint32_t i = from; i < to && i < read.size(); ++i)
    {
        const bool differs = do_verify ? read[i] != expected[i] : read[i] != 0xFF;
        if (!differs)
            continue;
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                          safe_format("%s (address 0x%08X) ", do_verify ? "Verify" : "Blank-Check", address + i),
                          position + 1);
        return false;
    }
    return true;
}

// Lets the loader compute a CRC for each 2 KB block and compares it with one computed here. Blocks
// only partly asked for go through read_back_and_compare and are counted in read_back for the
// caller's status line.
bool PGME_PFL_ALGORITHM::check_flash_by_crc(unsigned position, uint64_t total, unsigned mask, int device_index,
                                            bool do_verify, const BYTE_RANGES& checked, unsigned* read_back)
{
    // For a blank check this is never overwritten, so the CRC compared is that of 2048 bytes of
    // 0xFF. A verify refills it for each block.
    std::vector<uint8_t> expected(CRC_BLOCK, 0xFF);
    // Created at the first block that has to be read back; a flash checked by CRC alone never
    // allocates it.
    std::optional<READ_BACK_BUFFERS> buffers;
    bool saw_data = false;
    for (uint64_t b = 0; b < total; b += CRC_BLOCK)
    {
        if (!block_holds_data(b, CRC_BLOCK, mask, device_index))
            continue;
        if (!saw_data)
            announce_check(position, do_verify, true);
        saw_data = true;
        // A CRC gives one verdict for all 2048 bytes. If the asked range ends at 0x1400, the block
        // from 0x1000 to 0x1800 is not covered, and bytes nobody asked about could fail it.
        if (!ranges_cover(checked, b, b + CRC_BLOCK))
        {
            // The loader's CRC would take in bytes no child asked to check: they are read back instead.
            ++*read_back;
            if (!buffers)
                buffers.emplace(m_op_mask.size());
            if (!read_back_and_compare(position, b, CRC_BLOCK, total, do_verify, checked, *buffers))
                return false;
        }
        else
        {
            uint16_t crc = 0;
            if (do_verify)
                copy_image(position, b, expected);
            // The address goes out in units of two bytes: block 0x1000 is sent as 0x800. A failed
            // transfer and a wrong CRC give the same message, naming the whole block because the
            // CRC cannot point to a byte.
            if (!read_block_crc(m_node, uint32_t(b / 2), &crc) || dhub_node_flush(m_node) != 0 ||
                crc != crc16(expected.data(), CRC_BLOCK))
            {
                pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                                  safe_format("%s (Block 0x%08X-0x%08X)", do_verify ? "Verify" : "Blank-Check",
                                              unsigned(b), unsigned(b + CRC_BLOCK)),
                                  position + 1);
                return false;
            }
        }
        report_progress(std::min(b + CRC_BLOCK, total), total);
        if (stop_requested())
            return false;
    }
    if (saw_data)
        post_status(safe_format(do_verify ? "verify on flash device %d  (%s) at device chain position %d is successful"
                                          : "blank check on flash device %d (%s) at device chain position %d is successful",
                                m_flash_index + 1, current_flash().name.c_str(), int(position + 1)));
    return true;
}

// Runs one CRC in the loader: select the flash, set the address, write the read command, select
// the read register, start, wait, and fetch the result. The steps are chained, so a failure keeps
// the later ones from being sent, except for the final scan and flush.
bool PGME_PFL_ALGORITHM::read_block_crc(DHUB_NODE node, uint32_t word_address, uint16_t* crc)
{
    // A stale value never passes: the result is cleared before every block.
    *crc = 0;
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    bool ok = select_flash(node, m_flash_index) && set_address(node, int(word_address), REG_ADDRESS) &&
              write_data(node, read_command()) && select_node_register(node, REG_READ_DATA);
    // The faster start depends on the width: 8-bit flashes need the fast cable, the others need
    // more than one extra clock.
    const bool fast_path = (m_fast_cable && flash.width == 8) || (m_extra_clocks > 1 && flash.width != 8);
    if (fast_path)
    {
        // The idle clocks are the loader's time to compute the CRC.
        const bool started = ok && select_node_register(node, REG_CRC_START_FAST) && dhub_node_rti(node, 6154) == 0;
        ok = started && select_node_register(node, REG_CRC_RESULT);
    }
    else
    {
        const bool started = ok && select_node_register(node, REG_CRC_START) && dhub_node_rti(node, 4106) == 0;
        ok = started && select_node_register(node, REG_CRC_RESULT);
    }
    uint64_t value = 0;
    // The result counts the read of the CRC itself.
    ok = scan_node_dr(node, 16, nullptr, &value) == 0 && ok;
    // The flush stands before the && so that it runs even after an error; its own failure also
    // makes the result false.
    ok = dhub_node_flush(node) == 0 && ok;
    *crc = uint16_t(value);
    return ok;
}

// ---- Examine -------------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::mark_cfi_children(PGM_CHAIN_ELEMENT* element)
{
    // For versions below 3 nothing is marked, and this counts as success.
    if (s_ip_version < 3)
        return true;
    bool found = false;
    auto& children = element->children();
    for (unsigned i = 0; i < children.size(); ++i)
    {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(element->get_child_user_display_name(i));
        if (device == nullptr || device->get_family() != FAMILY_FLASH)
            continue;
        // Any flash child satisfies the search, even one that belongs to another flash and is left
        // unmarked by the next test.
        found = true;
        // The children of another flash keep their flash: the option address would move them onto
        // this one, and its examine would take their blocks.
        if (children[i].flash_index != m_flash_index)
            continue;
        element->set_child_option_address(i, m_option_address, false, m_flash_index);
        children[i].cfi = true;
    }
    if (!found)
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string("Examine: no CFI flash child --"),
                          element->get_position() + 1);
    return found;
}

// Reads the flashes of the chosen elements into the elements' data. The result is 1 or 0, not a
// number of devices as verify returns.
unsigned PGME_PFL_ALGORITHM::exam(int device_index)
{
    m_flash_index = 0;
    bool ok = lock_node();
    reset_progress();
    // Kept across the calls of examine_flash, which raises it to the largest image size met so
    // far.
    uint64_t limit = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        if (device_index != -1 && unsigned(device_index) != position)
            continue;
        set_active_device(-1, PFL_OP_EXAMINE, device_index, true, true);
        if (!m_op_mask[position].active())
            continue;
        if (m_active_flash_location.empty())
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string("No flash to examine --"), position + 1);
            return 0;
        }
        for (uint32_t location : m_active_flash_location)
        {
            m_flash_index = location;
            // Selected again now that m_flash_index names the flash; the first call above served
            // to fill the list of locations.
            set_active_device(-1, PFL_OP_EXAMINE, device_index, false, false);
            if (!select_flash(m_node, m_flash_index))
                ok = false;
            else if (!examine_flash(element, limit) && ok)
                ok = false;
            if (!ok)
                break;
        }
    }
    return ok ? 1 : 0;
}

// Finds the image size, reads that much flash, and hands the bytes to the element together with
// the marks on its CFI children. The element receives its new data only after the complete read
// has succeeded.
bool PGME_PFL_ALGORITHM::examine_flash(PGM_CHAIN_ELEMENT* element, uint64_t& limit)
{
    const unsigned position = element->get_position();
    const bool active = m_op_mask[position].active();
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    MEM_BYTES data;
    if (active)
    {
        const ZOZ_EZIICE* device = nullptr;
        // If several children of this flash have a device, the last one gives the size.
        for (const PGM_CHILD& child : std::as_const(*element).children())
            if (child.flash_index == m_flash_index && child.sec_device != nullptr)
                device = child.sec_device;
        uint64_t bits = 0;
        if (device != nullptr)
            for (const PGMIO_PCF_FILE_INFO* file : device->get_pcf_info()->get_pcf_file_info(device->get_pcf()))
            {
                // Only the first file entry is used; the loop is just a way to reach it, and an
                // empty list leaves bits at 0.
                bits = file->get_device_bit_count(true);
                break;
            }
        // The size must be known and fill whole bytes before anything is read, since it decides
        // how much memory is allocated.
        if (bits == 0 || bits % 8 != 0)
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string("Examine: no flash size --"), position + 1);
            return false;
        }
        data.assign(bits / 8, 0);
        limit = std::max<uint64_t>(limit, data.size());
    }
    post_status(safe_format("examine on flash device %d (%s) at device chain position %d", m_flash_index + 1,
                            flash.name.c_str(), int(position + 1)));
    post(new_ipgme_performing_examine());
    if (!active)
        return true;
    // The words that fill one 8 KB chunk at any supported width: 4096 words of two bytes at width
    // 16, 2048 words of four bytes at width 32.
    const uint32_t words = 65536 / flash.width;
    const unsigned bytes_per_word = flash.width / 8;
    std::vector<uint8_t> chunk(CHUNK);
    for (uint64_t a = 0; a < limit; a += CHUNK)
    {
        if (stop_requested())
            return false;
        // Every chunk is read at its own address, inside the file's blocks or not: the element stays
        // selected, since set_address sends no address for an element that is not, and the reads
        // would run on from wherever the last chunk ended.
        if (!set_address(m_node, int(a / 2), REG_ADDRESS) || !write_data(m_node, read_command()) ||
            !select_node_register(m_node, REG_READ_DATA))
            return false;
        // Lives until the end of the loop body, so it spans the chunk's word scans and the flush
        // that ends them.
        const PGME_HUB_BATCH batch;
        bool read_ok = true;
        for (uint32_t w = 0; w < words && read_ok; ++w)
        {
            uint64_t value = 0;
            read_ok = scan_node_dr(m_node, flash.width + 1, nullptr, &value) == 0;
            // Bit 0 of the scan is not data, hence the shift by one. At width 16, the word 0xABCD
            // with bit 0 set arrives as 0x1579B and is stored low byte first: 0xCD, then 0xAB.
            for (unsigned b = 0; b < bytes_per_word; ++b)
                chunk[w * bytes_per_word + b] = uint8_t(value >> (1 + 8 * b));
        }
        // Flushed even when a scan failed and the loop ended early.
        read_ok = dhub_node_flush(m_node) == 0 && read_ok;
        if (!read_ok)
            return false;
        // Never past the end of the image.
        const uint64_t n = std::min<uint64_t>(CHUNK, data.size() > a ? data.size() - a : 0);
        std::copy(chunk.begin(), chunk.begin() + std::ptrdiff_t(n), data.begin() + std::ptrdiff_t(a));
        report_progress(std::min<uint64_t>(a + CHUNK, limit), limit);
    }
    // The element's data are replaced: an image found in them would point into freed bytes.
    if (position < m_images.size())
        m_images[position].valid = false;
    if (!mark_cfi_children(element))
        return false;
    element->set_sfl(false);
    // The buffer is moved into the element, so data must not be used after this call.
    element->init_sec_bitfield(std::move(data), m_flash_index);
    // Children are matched by order: the CFI child whose place among the CFI names equals
    // m_flash_index is marked. For index 1 that is the second such child, wherever it stands among
    // the others.
    unsigned cfi_count = 0;
    for (unsigned c = 0, n = unsigned(std::as_const(*element).children().size()); c < n; ++c)
    {
        if (element->get_child_user_display_name(c).find("CFI") == std::string::npos)
            continue;
        if (cfi_count++ == m_flash_index)
            element->set_child_operation_mask(PFL_OP_EXAMINE, c);
    }
    return true;
}
