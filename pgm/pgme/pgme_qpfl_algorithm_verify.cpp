// PGME_QPFL_ALGORITHM: blank check, verify and examine.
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
#include <utility>

using namespace pgme_msg;
using namespace pgme_qpfl;

// ---- Read-back ----

unsigned PGME_QPFL_ALGORITHM::blank_check(int device_index)
{
    stage_start(device_index);
    // Read afresh for each run, since read_back and read_page both take the comparison mode from
    // this member.
    m_on_chip = cfg_user_ini_is_on(USER_ON_CHIP_VERIFY);
    pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    const bool result = read_back(device_index, QPFL_OP_BLANK_CHECK);
    qpfl_debug("Complete QPFL blank-check in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started),
                    device_index + 1);
    return result ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::verify(int device_index)
{
    stage_start(device_index);
    m_on_chip = cfg_user_ini_is_on(USER_ON_CHIP_VERIFY);
    pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, m_on_chip ? "on-chip " : "standard ", device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    const bool result = read_back(device_index, QPFL_OP_VERIFY);
    qpfl_debug("Complete QPFL verify in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::exam(int device_index)
{
    stage_start(device_index);
    // Examine has to bring the data back to the host, so a mode left over from an earlier verify
    // must not apply.
    m_on_chip = false;
    pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    const bool result = read_back(device_index, QPFL_OP_EXAMINE);
    qpfl_debug("Complete QPFL exam in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result ? 1 : 0;
}

// Shared loop behind blank-check, verify and examine. It walks the image in page rows and stops at
// the first failure. Examine reads every row with the position that stage_start found active,
// while the other two let set_active_device choose the rows.
bool PGME_QPFL_ALGORITHM::read_back(int index, unsigned op)
{
    if (op != QPFL_OP_VERIFY && op != QPFL_OP_BLANK_CHECK && op != QPFL_OP_EXAMINE)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                                           "operation == PGM_OP_VERIFY || operation == PGM_OP_BLANK_CHECK || operation == PGM_OP_EXAMINE",
                                      __LINE__);
    const bool on_chip = m_on_chip && op != QPFL_OP_EXAMINE;
    const uint64_t page_row = uint64_t(QPFL_PROGRAM_PAGE_SIZE) * m_device_count;
    const uint64_t sector_row = uint64_t(M_FLASH->sector_size) * m_device_count;
    // The examined data, rounded up to whole rows; the element gets exactly the image.
    MEM_BYTES examined;
    // read_page stores whole rows, so the buffer must not end inside one. An image of 1000 bytes
    // with 256-byte rows gets 1024 bytes and is cut back to 1000 before it is handed over.
    if (op == QPFL_OP_EXAMINE)
        examined.assign((m_image_bytes + page_row - 1) / page_row * page_row, 0);
    set_percent_complete(0);
    bool result = true;
    unsigned group = 0;
    uint64_t group_start = 0, group_end = 0;
    for (uint64_t c = 0; result && c < m_image_bytes; c += page_row)
    {
        if (stopped())
        {
            result = false;
            break;
        }
        if (op != QPFL_OP_EXAMINE)
        {
            if (c % sector_row == 0 &&
                !set_active_device(static_cast<int>(c), index, op, static_cast<uint32_t>(sector_row)))
            {
                // Leaves c on the last page row of the skipped sector, so that the loop increment
                // lands on the next sector.
                c += sector_row - page_row;
                continue;
            }
            set_active_device(static_cast<int>(c), index, op, 0);
        }
        if (get_total_active() != 0)
        {
            // A comparison is started once per group, and its status then covers all rows read
            // until the group is checked. Rows that are skipped do not count towards the group, so
            // the range from group_start to group_end may span them.
            if (on_chip && group == 0)
            {
                result = ir(IR_COMPARE_START);
                group_start = c;
            }
            result = result &&
                     read_page(index, static_cast<uint32_t>(c), op, op == QPFL_OP_EXAMINE ? &examined : nullptr);
            group_end = c + page_row;
            // Full groups are checked here and a partial one after the loop. With groups of four,
            // ten rows give checks after the fourth and eighth row and a final check for the
            // remaining two.
            if (result && on_chip && ++group == ON_CHIP_GROUP_ROWS)
            {
                result = check_on_chip_status(index, op, group_start, group_end);
                group = 0;
            }
        }
        report_progress(c, m_image_bytes);
    }
    if (result && on_chip && group != 0)
    {
        // The last gate call may have left the position out.
        m_op_mask[static_cast<std::size_t>(index)].set_active(true);
        // Without this check, a difference in the last rows would go unnoticed, because on-chip
        // read_page calls report only whether the scans succeeded.
        result = check_on_chip_status(index, op, group_start, group_end);
    }
    if (result)
        set_percent_complete(100);
    // A failed examine also leaves here, so partly read data never reaches the chain element.
    if (op != QPFL_OP_EXAMINE || !result)
    {
        qpfl_debug("%s status is 0x%x", on_chip ? "On-Chip" : "Standard", result ? 1u : 0u);
        return result;
    }
    PGM_CHAIN_ELEMENT* element = element_at(index);
    element->set_sfl(false);
    // The new marks are added to those already present.
    element->set_loader_marks(element->get_loader_marks() | PGM_LOADER_MARK_PFL_2 | PGM_LOADER_MARK_QPFL_2);
    examined.resize(m_image_bytes);
    element->init_sec_bitfield(std::move(examined), 0);
    // Only the first child whose display name contains QSPI is marked as examined.
    for (std::size_t i = 0, n = std::as_const(*element).children().size(); i < n; ++i)
        if (contains(element->get_child_user_display_name(static_cast<unsigned>(i)), "QSPI"))
        {
            element->set_child_operation_mask(QPFL_OP_EXAMINE, static_cast<unsigned>(i));
            break;
        }
    qpfl_debug("New Examine");
    return true;
}

// Reads one page per flash in one of two ways. On chip, the expected bytes are sent along and the
// verdict comes later from check_on_chip_status. Otherwise the captured bytes are compared here,
// or stored at the same offset in examined.
bool PGME_QPFL_ALGORITHM::read_page(int index, uint32_t offset, unsigned op, MEM_BYTES* examined)
{
    QPFL_CHECK((op == QPFL_OP_EXAMINE) == (examined != nullptr));
    QPFL_CHECK(get_total_active() == 1);
    QPFL_CHECK(offset % m_device_count == 0);
    const uint32_t address = offset / m_device_count;
    QPFL_CHECK(M_FLASH->addressing_bit == 32 || address < 0x1000000);
    const bool on_chip = m_on_chip && op != QPFL_OP_EXAMINE;
    const uint32_t row_bytes = QPFL_PROGRAM_PAGE_SIZE * m_device_count;
    // A blank-check expects erased bytes throughout.
    std::vector<uint8_t> padded;
    // Only verify has image data to compare with. Examine goes through the same call but never
    // looks at the expected bytes.
    const std::span<const uint8_t> image = op == QPFL_OP_VERIFY ? m_image : std::span<const uint8_t>();
    const uint8_t* expected = pgme_image_bytes(image, offset, row_bytes, padded).data();
    const unsigned header = 1 + M_FLASH->addressing_bit / 8;

    unsigned char chunk[CHUNK_BUFFER_BYTES] = {};
    put_command_bytes(chunk, M_FLASH->read_opcode, address);
    uint32_t covered = CHUNK_DATA_BYTES - header;
    if (on_chip)
        std::copy(expected, expected + covered, chunk + header);
    if (on_chip)
    {
        bool ok = ir(IR_STREAM_FIRST) && dr(CHUNK_BITS, chunk) && ir(IR_STREAM_NEXT);
        // Starts at 1 because the chunk with the command is already out. The final pass is
        // included, so the shorter byte count is chosen inside the loop.
        for (uint32_t s = 1; ok && s < m_shift_count; ++s)
        {
            std::fill(std::begin(chunk), std::end(chunk), 0);
            const uint32_t n = s + 1 == m_shift_count ? m_last_byte_count : CHUNK_DATA_BYTES;
            std::copy(expected + covered, expected + covered + n, chunk);
            covered += n;
            ok = dr(CHUNK_BITS, chunk);
        }
        if (covered != row_bytes)
            pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                                "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
        return ok && dr(CHUNK_BITS, chunk) && flush();
    }

    // Standard: each capture is compared (or kept) here; chunk byte k arrives one bit late.
    unsigned char captured[CHUNK_BUFFER_BYTES] = {};
    bool ok = ir(IR_STREAM_FIRST) && dr(CHUNK_BITS, chunk, captured);
    // Counts data bytes across all captures of the row and so also locates a difference: with two
    // flashes, at 5 means flash 2 at address + 2.
    uint32_t at = 0;
    bool same = true;
    // Unpacks count bytes of the current capture, beginning at first_byte, and stops at the first
    // difference.
    const auto take = [&](unsigned first_byte, unsigned count) {
        for (unsigned k = first_byte; k < first_byte + count && same; ++k, ++at)
        {
            uint8_t byte = 0;
            // The shift by one bit puts byte 0 in bits 1 to 8 and byte 4 in bits 33 to 40, lowest
            // bit first.
            for (unsigned i = 0; i < 8; ++i)
                byte |= static_cast<uint8_t>(bit_of(captured, 8 * k + i + 1) << i);
            if (op == QPFL_OP_EXAMINE)
                (*examined)[offset + at] = byte;
            else if (byte != expected[at])
            {
                // The row's bytes alternate between the flashes side by side.
                post_read_back_difference(index, op,
                                          safe_format("flash %u, address 0x%08X: expected 0x%02X, read 0x%02X",
                                                      at % m_device_count + 1, address + at / m_device_count,
                                                      unsigned(expected[at]), unsigned(byte)));
                // Ends this lambda and the scan loop below, so that a bad page posts one message
                // and not one for each byte.
                same = false;
            }
        }
    };
    // While the opcode and address are shifted out there is no flash data yet, so the bytes in
    // those places are passed over.
    if (ok)
        take(header, CHUNK_DATA_BYTES - header);
    ok = ok && ir(IR_STREAM_NEXT);
    for (uint32_t s = 1; ok && same && s < m_shift_count; ++s)
    {
        ok = dr(CHUNK_BITS, nullptr, captured);
        if (ok)
            take(0, s + 1 == m_shift_count ? m_last_byte_count : CHUNK_DATA_BYTES);
    }
    // The count is tested only after a complete read, because a failed scan or a difference leaves
    // it short.
    if (ok && same && at != row_bytes)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
    return ok && same && flush();
}

// Asks for the result of the comparison begun with IR_COMPARE_START. The end is exclusive: for
// image bytes 0 to 0x800 and two flashes, the message names addresses 0 to 0x3FF.
bool PGME_QPFL_ALGORITHM::check_on_chip_status(int index, unsigned op, uint64_t first, uint64_t end)
{
    QPFL_CHECK(get_total_active() == 1);
    unsigned char bit = 0;
    // A failed scan returns false without a message, since it says nothing about the flash
    // contents.
    if (!ir(IR_COMPARE_STATUS) || !dr(1, nullptr, &bit))
        return false;
    if (bit & 1)
        return true;
    // The loader tells only that a byte of the rows since the comparison began differs.
    post_read_back_difference(index, op,
                              safe_format("compared on chip: a byte at flash addresses 0x%08X to 0x%08X differs",
                                          unsigned(first / m_device_count), unsigned(end / m_device_count - 1)));
    return false;
}

void PGME_QPFL_ALGORITHM::post_read_back_difference(int index, unsigned op, const std::string& where) const
{
    // Examine compares nothing and so never gets here, which leaves blank-check as the only other
    // operation.
    pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                      safe_format("%s (%s)", op == QPFL_OP_VERIFY ? "Verify" : "Blank-Check", where), index + 1);
}

std::string PGME_PROGRAMMER::get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, int tap)
{
    // The sign of tap is tested before the cast, which would turn a negative value into a huge
    // index.
    if (!get_chain_id() || tap < 0 || std::size_t(tap) >= chain.size())
        return "";
    // The algorithm object gets the address of the local chain copy, so it must not outlive this
    // call.
    PGME_QPFL_ALGORITHM qpfl(this, &chain, get_chain_id());
    const std::string name = qpfl.read_flash_device_name(tap);
    qpfl.free_child_table();
    return name;
}
