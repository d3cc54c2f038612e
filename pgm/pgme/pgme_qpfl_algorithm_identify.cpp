// PGME_QPFL_ALGORITHM: identification of the loader IP and the flashes, init and end.
#include "pgm/pgme/pgme_qpfl_algorithm.h"
#include "pgm/pgme/pgme_qpfl_algorithm_common.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_families.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_device_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

using namespace pgme_msg;
using namespace pgme_qpfl;

// ---- Identification ----

void PGME_QPFL_ALGORITHM::reset()
{
    // Must run before read_ip_info, which fills in the count and the recovery flag. The mode
    // returns to 1 because detect_flash may have raised it for the device before. M_FLASH and the
    // IDs are not touched here; detect_flash clears them.
    m_device_count = 0;
    m_io_mode = 1;
    m_multi_io_recovery = false;
    m_shift_count = 0;
    m_last_byte_count = 0;
    m_children.clear();
}

// Polls the loader until it reports ready, then takes the flash count and the recovery ability
// from the captured instruction value. The caller must have exactly one position active.
bool PGME_QPFL_ALGORITHM::read_ip_info(int index)
{
    QPFL_CHECK(get_total_active(true) == 1);
    if (!ir(IR_IP_INFO))
        return false;
    const unsigned long long started = qpfl_seconds_now();
    for (;;)
    {
        unsigned long captured = 0;
        if (!ir(IR_IP_INFO, &captured))
            return false;
        // Bit 7 is ready, bit 6 multi-I/O recovery, bits 1-5 the flash count: 0xC4 means ready,
        // recovery possible and two flashes. The other bits count for nothing until bit 7 is set.
        if (captured & 0x80)
        {
            m_device_count = static_cast<unsigned>((captured >> 1) & 0x1F);
            m_multi_io_recovery = (captured >> 6) & 1;
            return true;
        }
        // The clock is in whole seconds and the test is strict, so the loop gives up after between
        // 5 and 6 seconds. Only this timeout posts a message; a failed access just returns false.
        if (qpfl_seconds_now() - started > IP_READY_TIMEOUT_S)
        {
            pgme_post_message(EPGME_SFL_GRANTED_FAILED, index + 1);
            return false;
        }
        delay(10000);
    }
}

// Reads the ID of the selected flash. Without compare it becomes the reference in the members;
// with compare the members stay as they are and the result tells whether this flash matches them.
bool PGME_QPFL_ALGORITHM::read_flash_id(unsigned selection, bool compare)
{
    unsigned char captured[8] = {};
    if (!select_flash(selection) || !run_word(make_command_word(0x9F), IR_READ_ID, captured))
        return false;
    // These bytes go only to the trace and do not affect the IDs, but a failed access here still
    // fails the identification.
    if (cfg_is_on("PGM_QPFL_READ_EXTRA_ID", false))
    {
        unsigned char chunk[CHUNK_BUFFER_BYTES] = {};
        unsigned char answer[CHUNK_BUFFER_BYTES] = {};
        chunk[0] = static_cast<unsigned char>(pgme_reverse_bits(0x9F, 8));
        if (!ir(IR_STREAM_FIRST) || !dr(CHUNK_BITS, chunk) || !ir(IR_STREAM_NEXT) || !dr(CHUNK_BITS, nullptr, answer) ||
            !flush())
            return false;
        for (unsigned k = 1; k <= 5; ++k)
        {
            // Byte k starts at bit 8k + 1 and arrives most significant bit first, so byte 1 is
            // built from bits 9 to 16, with bit 9 landing in bit 7.
            unsigned byte = 0;
            for (unsigned i = 0; i < 8; ++i)
                byte |= unsigned(bit_of(answer, 8 * k + 1 + i)) << (7 - i);
            qpfl_debug("Device ID index %d: 0x%02X", k, byte);
        }
    }
    // Most significant bit first from the captured bit given.
    const auto field = [&](unsigned first, unsigned bits) {
        uint32_t value = 0;
        for (unsigned i = 0; i < bits; ++i)
            value = (value << 1) | unsigned(bit_of(captured, first + i));
        return value;
    };
    // The fields skip the first nine captured bits. The extra byte ends at bit 48, the last of the
    // 49-bit word.
    const uint32_t manufacturer = field(9, 8);
    const uint32_t device = field(17, 16);
    // Only these two devices need the extra byte to tell variants apart; for others it is held at
    // 0 so that the comparison below ignores it. detect_flash repeats this condition, and the two
    // must stay alike.
    const bool has_extra = manufacturer == 0x01 && (device == 0x2018 || device == 0x0219);
    const uint32_t extra = has_extra ? field(41, 8) : 0;
    if (!compare)
    {
        m_manufacturer_id = manufacturer;
        m_device_id = device;
        m_extra_id = extra;
        return true;
    }
    return manufacturer == m_manufacturer_id && device == m_device_id && extra == m_extra_id;
}

// Returns the flash name, or an empty string on failure. Callers must go by the name and not by
// M_FLASH, which stays set when a table row matched but the flash could not be set up.
std::string PGME_QPFL_ALGORITHM::detect_flash(int index)
{
    QPFL_CHECK(get_total_active(true) == 1);
    qpfl_debug("Reading Device ID of Device %d", index + 1);
    const bool info_ok = ir(IR_IP_INFO);
    M_FLASH = nullptr;
    m_manufacturer_id = m_device_id = m_extra_id = 0;
    std::string name;
    bool ok = info_ok;
    if (ok && m_io_mode == 1)
        ok = send_power_command(false) && send_power_command(true);
    // Selection 2 gives the reference, and with two or more flashes selection 1 must match it,
    // since a single table row and one set of commands serve them all.
    ok = ok && read_flash_id(2, false);
    if (ok && m_device_count >= 2)
        ok = read_flash_id(1, true);

    // A row with mask -1 is always a candidate; others need a bit in common with this setting, so
    // at its default of 0 only the -1 rows are searched.
    const int mfc = cfg_get_int_value("PGM_PFL_QSPI_MFC", 0);
    bool detected = false;
    if (ok)
    {
        // The first matching row wins, so the order of the table matters where rows share IDs.
        for (const QSPI_FLASH_INFO* row = pgme_qpfl_flash_table;
             row->manufacturer_id != 0 || row->device_id != 0 || row->sector_size != 0; ++row)
        {
            const bool usable = row->mfc_mask == -1 || (row->mfc_mask & mfc) != 0;
            const bool extra_compared = row->manufacturer_id == 0x01 && (row->device_id == 0x2018 || row->device_id == 0x0219);
            if (!usable || row->manufacturer_id != m_manufacturer_id || row->device_id != m_device_id ||
                (extra_compared && row->extra_id != m_extra_id))
                continue;
            M_FLASH = row;
            break;
        }
    }
    if (M_FLASH)
    {
        char text[64];
        if (m_device_count == 1)
            name = M_FLASH->name;
        else
        {
            std::snprintf(text, sizeof text, "%s*%d", M_FLASH->name, m_device_count);
            name = text;
        }
        const unsigned mbit = M_FLASH->density >> 20;
        qpfl_debug("Total of %d %s Quad SPI Flash device detected (%d*%s ==> QSPI_%dMb) - each density is %dMb and each "
                   "sector size is %dKB",
                   m_device_count, M_FLASH->manufacturer, m_device_count, M_FLASH->name, mbit * m_device_count, mbit,
                   M_FLASH->sector_size / 1024);
        // A row travels as one opcode byte, the address and 256 data bytes per flash, cut into
        // chunks of 33 bytes. With a 24-bit address and two flashes that is 1 + 3 + 512 = 516
        // bytes: 16 chunks, the last holding 516 - 495 = 21 bytes. The traced last valid bit is
        // then 21 * 8 + 15 * 268 = 4188.
        const unsigned address_bytes = M_FLASH->addressing_bit / 8;
        const unsigned row_bytes = 1 + address_bytes + QPFL_PROGRAM_PAGE_SIZE * m_device_count;
        m_shift_count = (row_bytes + CHUNK_DATA_BYTES - 1) / CHUNK_DATA_BYTES;
        m_last_byte_count = row_bytes - CHUNK_DATA_BYTES * (m_shift_count - 1);
        qpfl_debug("Device %d data shift info - Count ==> %d, Last Remaining Byte ==> %d, Last Valid Bit ==> %d (used by IP)",
                   index + 1, m_shift_count, m_last_byte_count, m_last_byte_count * 8 + (m_shift_count - 1) * CHUNK_BITS);
        // Each setup step runs only if the one before it succeeded, and a failure in any of them
        // empties the returned name.
        detected = prepare_flash();
        if (detected && M_FLASH->addressing_bit == 32)
            detected = write_enable() && run_word(make_command_word(0xB7), IR_RUN);
        // A configuration register left unset would go unnoticed by every later step.
        if (detected && M_FLASH->manufacturer_id == 0x20)
            detected = check_numonyx_registers(true);
    }
    else if (m_multi_io_recovery && m_io_mode != 4)
    {
        // No row matched, perhaps because the flash was left in a multi-I/O mode. The mode goes
        // from 1 to 2 and then 4, so there are at most two retries. Whether the register writes
        // helped is judged by the ID read of the retry, which skips the power commands outside
        // mode 1.
        m_io_mode *= 2;
        check_numonyx_registers(false);
        name = detect_flash(index);
        return name;
    }
    return detected ? name : std::string();
}

// Brings the status register to the value the table wants, then turns on quad mode if the row asks
// for that check. Needs M_FLASH.
bool PGME_QPFL_ALGORITHM::prepare_flash()
{
    bool rewrite = false;
    if (!select_flash(2) || !read_status_register(rewrite))
        return false;
    // One flash needing a rewrite is enough, so the second is read only when the first is in
    // order.
    if (!rewrite && m_device_count >= 2 && (!select_flash(1) || !read_status_register(rewrite)))
        return false;
    // The write gets two tries. After the first, a recheck decides on a second; the final recheck
    // must find nothing left to rewrite, or the flash is refused.
    if (rewrite)
    {
        if (!write_status_register() || !wait_flash_ready(1, false, false) || !recheck_status(rewrite))
            return false;
        if (rewrite && (!write_status_register() || !wait_flash_ready(1, false, false)))
            return false;
        if (!recheck_status(rewrite) || rewrite)
            return false;
    }
    if (M_FLASH->cfg_check == 0)
        return true;
    bool quad_on = false;
    if (!read_cfg_register(quad_on))
        return false;
    // Quad mode is already on, so the register is spared a needless write.
    if (quad_on)
        return true;
    // Some flashes have a separate command for the configuration register; for the others it is
    // written through the status register command, with that command's value and width. A row that
    // leaves the width 0 trips the check below.
    const unsigned opcode = M_FLASH->cfg_own_command ? 0x3E : 0x01;
    const uint32_t value = M_FLASH->cfg_own_command ? M_FLASH->write_cfg_value : M_FLASH->write_status_value;
    const uint32_t bits = M_FLASH->cfg_own_command ? M_FLASH->write_cfg_size : M_FLASH->write_status_size;
    QPFL_CHECK(bits == 8 || bits == 16);
    return write_flash_register(opcode, bits, value) && wait_flash_ready(1, false, false);
}

// Does one of two jobs: with fix it corrects the configuration register of an identified flash,
// and without it tries to bring an unidentified one back from the current multi-I/O mode. The
// second must not rely on M_FLASH, which is null then.
bool PGME_QPFL_ALGORITHM::check_numonyx_registers(bool fix)
{
    QPFL_CHECK(get_total_active(true) == 1);
    bool result = true;
    if (fix)
    {
        const bool four_byte = M_FLASH && M_FLASH->addressing_bit == 32;
        // Both wanted values give 0x0CA0 under their mask, so a register once written passes the
        // next check. The 32-bit mask also covers bit 8, which must be clear: 0xEFAF gives 0x0DA0
        // under 0x1DF0 and is rewritten as 0xEEAF.
        const uint32_t mask = four_byte ? 0x1DF0 : 0x1CF0;
        const uint32_t wanted = four_byte ? 0xEEAF : 0xEFAF;
        const auto fix_selected = [&] {
            uint32_t value = 0;
            if (!read_flash_register(0xB5, 16, value))
                return false;
            if ((value & mask) == 0x0CA0)
                return true;
            return write_flash_register(0xB1, 16, wanted) && wait_flash_ready(1, false, false);
        };
        // The register is read and written per flash, because one flash may be right while the
        // other is not.
        result = select_flash(2) && fix_selected();
        if (result && m_device_count >= 2)
            result = select_flash(1) && fix_selected();
    }
    else
    {
        qpfl_debug(m_io_mode == 4 ? "Trying Nymonyx Quad Mode" : "Trying Nymonyx Dual Mode");
        // The writes go out in the mode being tried, as a flash left in it would not understand
        // single-line commands. The first is followed by 200 ms, the others by 1 microsecond.
        result = write_register_multi_io(0xB1, 16, 0xFFEF, m_io_mode) && delay(200000) &&
                 write_register_multi_io(0x81, 8, 0xFB, m_io_mode) && delay(1) &&
                 write_register_multi_io(0x61, 8, 0xCF, m_io_mode) && delay(1);
    }
    // On unless the setting turns it off. It drops the values, but a failed read makes the whole
    // call fail; on success selection 2 is active again at the end.
    if (result && cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", true))
    {
        struct DUMP
        {
            unsigned opcode;
            unsigned bits;
        };
        static constexpr DUMP DUMPS[] = {{0xB5, 16}, {0x85, 8}, {0x65, 8}, {0x05, 8}, {0x70, 8}};
        const auto dump = [&] {
            for (const DUMP& read : DUMPS)
            {
                uint32_t value = 0;
                if (!read_flash_register(read.opcode, read.bits, value))
                    return false;
            }
            return true;
        };
        result = select_flash(2) && dump();
        if (result && m_device_count >= 2)
            result = select_flash(1) && dump();
        result = result && select_flash(2);
    }
    return result;
}

// The result is true when the chain can be used. Positions with no element or no device do not
// count against it.
bool PGME_QPFL_ALGORITHM::check_unknown_device_chain() const
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const ZOZ_EZIICE* device = element ? element->get_device() : nullptr;
        if (device && device->get_family_type() == 78 && contains(device->get_name(), "UNKNOWN"))
        {
            qpfl_debug("Unknown device chain");
            return false;
        }
    }
    return true;
}

bool PGME_QPFL_ALGORITHM::open_node(int index, bool lock)
{
    const auto open = [&](unsigned type) {
        return RUDU::open_dhub_node(m_chain, &m_hub, &m_node, static_cast<unsigned>(index),
                                    static_cast<unsigned>(m_device_chain->size()), type, true, lock);
    };
    // The older node type is tried only when the hub answered that the node is absent and the
    // setting allows it; any other error is final.
    DHUB_ERROR result = open(QPFL_NODE_TYPE);
    if (result == DHUB_ERR_NO_NODE && cfg_is_on("pgm_enable_old_pfl_node_id", false))
        result = open(OLD_NODE_TYPE);
    return result == DHUB_OK;
}

void PGME_QPFL_ALGORITHM::close_node()
{
    // The flag makes a second call harmless. The node is unlocked and closed before the hub it
    // belongs to.
    if (!m_node_open)
        return;
    dhub_node_unlock(m_node);
    dhub_node_close(m_node);
    pgme_close_hub(m_hub);
    m_node_open = false;
}

bool PGME_QPFL_ALGORITHM::init(int device_index)
{
    if (!check_unknown_device_chain())
    {
        pgme_post_message(OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN);
        return false;
    }
    // Cleared first, so that end() has nothing to close if the opening fails. Once it is set, a
    // later failure in init leaves the node open for end() to close.
    m_node_open = false;
    if (!open_node(device_index, true))
    {
        pgme_post_message(EPGME_SFL_NOT_FOUND, device_index + 1);
        return false;
    }
    m_node_open = true;
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    QPFL_CHECK(element->get_bitfield() != nullptr);
    // The marks must be set before build_child_table, which gives an empty table without them; the
    // gate tests them as well.
    element->set_loader_marks(element->get_loader_marks() | PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_QPFL_1);
    const unsigned result = read_silicon_id(device_index);
    if (result == 0 || result == 0xFFFFFFFFu)
        return false;
    // Comes after read_silicon_id, whose reset() clears the child table.
    build_child_table(device_index);
    return true;
}

// Returns 1 when the flash is identified and the image fits, 0 when the image is at fault, and
// 0xFFFFFFFF when the loader or the flash could not be identified.
unsigned PGME_QPFL_ALGORITHM::read_silicon_id(int device_index)
{
    check_index(device_index);
    QPFL_CHECK(get_total_active(true) == 1);
    reset();
    if (!read_ip_info(device_index))
        return 0xFFFFFFFFu;
    // A loader that reports no flash has nothing to identify (and rows would never advance).
    const std::string name = m_device_count == 0 ? std::string() : detect_flash(device_index);
    if (name.empty())
    {
        pgme_post_message(EPGME_CANT_RECOGNIZE_FLASH_DEVICE, device_index + 1);
        return 0xFFFFFFFFu;
    }
    // load_image must come first, as it sets the sizes image_fits_flashes compares.
    return load_image(device_index) && image_fits_flashes() ? 1 : 0;
}

// Compared in bytes: an image a few bytes larger than the flashes must not pass. The message
// names whole megabits, so a part of one counts as one.
bool PGME_QPFL_ALGORITHM::image_fits_flashes() const
{
    // Two flashes of 134217728 bits hold 33554432 bytes. An image one byte larger is refused, and
    // the message shows 257 against 256 megabits.
    const uint64_t flash_bytes = uint64_t(M_FLASH->density / 8) * m_device_count;
    if (m_image_bytes <= flash_bytes)
        return true;
    constexpr uint64_t MBIT = uint64_t(1) << 20;
    pgme_post_message(EPGME_QPFL_POF_SIZE_MISMATCH, static_cast<int>((m_image_bits + MBIT - 1) / MBIT),
                      static_cast<int>((M_FLASH->density >> 20) * m_device_count));
    return false;
}

// The image bytes, where the element holds them. Before the run, the file was found to hold one
// block with data, from address 0.
bool PGME_QPFL_ALGORITHM::load_image(int index)
{
    PGM_CHAIN_ELEMENT* element = element_at(index);
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    QPFL_CHECK(bitfield != nullptr && bitfield->get_sec_base_address(0) != nullptr);
    m_image_bits = bitfield->get_sec_bit_count(0);
    // Only whole bytes are accepted, so the byte and bit counts always describe the same length
    // afterwards.
    if (m_image_bits % 8 != 0)
    {
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Program", index + 1);
        return false;
    }
    m_image_bytes = m_image_bits / 8;
    m_image = std::span<const uint8_t>(bitfield->get_sec_base_address(0), m_image_bytes);
    return true;
}

bool PGME_QPFL_ALGORITHM::end(int device_index)
{
    bool result = true;
    if (m_node_open)
    {
        // The loader is reset before the configuration is started, and a failed reset prevents the
        // start. The node is closed in either case.
        result = reset_ip();
        if (result && element_at(device_index)->get_initiate_config())
            result = ir(IR_START_CONFIG);
        close_node();
    }
    m_children.clear();
    return result;
}

// Stands apart from init and end: it clears the child table, replaces M_FLASH and closes the node,
// so it must not be called between them.
std::string PGME_QPFL_ALGORITHM::read_flash_device_name(int tap)
{
    if (tap == DEFAULT_STATE || tap >= static_cast<int>(m_device_chain->size()))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "tap != DEFAULT_STATE && tap < UINT(this->device_chain().size())", __LINE__);
    std::string name;
    if (check_unknown_device_chain() && open_node(tap, false))
    {
        // read_ip_info and detect_flash demand exactly one active position, and no gate call has
        // set one here. It is cleared again below even if identification fails.
        m_op_mask[static_cast<std::size_t>(tap)].set_active(true);
        m_node_open = true;
        reset();
        if (read_ip_info(tap))
        {
            name = m_device_count == 0 ? std::string() : detect_flash(tap);
            // The name is already known, so the result of this reset does not change the answer.
            reset_ip();
        }
        close_node();
    }
    m_op_mask[static_cast<std::size_t>(tap)].set_active(false);
    return name;
}
