// PGME_QPFL_ALGORITHM: erase and program.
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

// ---- Erase and program ----

bool PGME_QPFL_ALGORITHM::stage_start(int index)
{
    check_index(index);
    // Exactly one position must be active when a stage begins; erase_sector and program_page check
    // for the same count again before they send a command.
    QPFL_CHECK(get_total_active() == 1);
    return true;
}

// Works through the image one row of sectors at a time, or issues a single bulk command. A failed
// or stopped step ends the loop with a false result, so 100 percent is set only after a full pass.
// Rows for which the active count is not one get no erase command.
bool PGME_QPFL_ALGORITHM::erase(int device_index)
{
    stage_start(device_index);
    pgme_post_message(IPGME_PERFORMING_ERASE_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    bool result = select_flash(2);
    set_percent_complete(0);
    bool reverted = false;
    // One step covers the same sector in each of the flashes side by side. With 0x10000-byte
    // sectors and two flashes, a row is 0x20000 image bytes.
    const uint64_t row = uint64_t(M_FLASH->sector_size) * m_device_count;
    for (uint64_t d = 0; result && d < m_image_bytes;)
    {
        if (stopped())
        {
            result = false;
            break;
        }
        set_active_device(static_cast<int>(d), device_index, QPFL_OP_ERASE, 0);
        if (get_total_active() == 1)
        {
            if (!reverted && (m_bulk_erase || cfg_is_on("PGM_QPFL_BULK_ERASE")))
            {
                qpfl_debug("Bulk erase");
                m_bulk_erase = true;
                const bool waited = write_enable() &&
                                    run_word(make_command_word(M_FLASH->bulk_opcode_c7 ? 0xC7 : 0x60), IR_RUN) &&
                                    wait_flash_ready(M_FLASH->bulk_erase_timeout, true, false);
                // The flag was set just above, so finding it cleared here means that the bulk
                // attempt was given up and sector erase must take over. If it is still set, the
                // bulk result stands for the whole flash, and moving d to the end leaves the loop.
                if (m_bulk_erase)
                {
                    result = waited;
                    d = m_image_bytes;
                }
                else
                {
                    qpfl_debug("Revert to sector erase");
                    // Keeps the configuration setting from starting another bulk attempt at the
                    // next row. The sector at d is erased right here because the loop then steps
                    // past it.
                    reverted = true;
                    result = waited && erase_sector(static_cast<uint32_t>(d));
                }
            }
            else
                result = erase_sector(static_cast<uint32_t>(d));
            if (M_FLASH->flag_status)
                run_word(make_command_word(0x70), IR_RUN_DATA8);
            if (stopped())
                result = false;
        }
        if (d < m_image_bytes)
        {
            report_progress(d, m_image_bytes);
            d += row;
        }
    }
    if (result)
        set_percent_complete(100);
    qpfl_debug("Complete QPFL erase in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result;
}

// The offset counts image bytes across all flashes, so it must divide evenly by the device count:
// 0x40000 with two flashes becomes address 0x20000 in each.
bool PGME_QPFL_ALGORITHM::erase_sector(uint32_t offset)
{
    QPFL_CHECK(get_total_active() == 1);
    QPFL_CHECK(M_FLASH->addressing_bit == 24 || M_FLASH->addressing_bit == 32);
    if (offset % m_device_count != 0)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "(wl % m_device_info.device_count) == 0", __LINE__);
    const uint32_t address = offset / m_device_count;
    const bool byte4 = M_FLASH->addressing_bit == 32;
    // Three address bytes reach only 16 MB in each flash, so a higher address needs 32-bit
    // addressing.
    if (!byte4 && address >= 0x1000000)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "byte4 || single_flash_wl < 0x1000000", __LINE__);
    // The order matters: a flash ignores an erase command unless write enable came first. A
    // failure in one step skips the rest.
    return write_enable() &&
           run_word(make_command_word(M_FLASH->sector_erase_opcode, address, M_FLASH->addressing_bit),
                    byte4 ? IR_ERASE32 : IR_ERASE24) &&
           wait_flash_ready(M_FLASH->sector_erase_timeout, false, false);
}

unsigned PGME_QPFL_ALGORITHM::program(int device_index)
{
    stage_start(device_index);
    pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    bool result = select_flash(2);
    set_percent_complete(0);
    // This fixed wait, with the optional extra delay, applies only when status polling is off.
    unsigned long wait = M_FLASH->page_program_time;
    if (cfg_user_ini_is_on(USER_EXTRA_DELAY_ON))
        wait += static_cast<unsigned long>(cfg_get_user_ini_int_value(USER_EXTRA_DELAY));
    const uint64_t sector_row = uint64_t(M_FLASH->sector_size) * m_device_count;
    const uint64_t page_row = uint64_t(QPFL_PROGRAM_PAGE_SIZE) * m_device_count;
    const bool poll = cfg_is_on("PGM_QPFL_POLL_STATUS");
    for (uint64_t g = 0; result && g < m_image_bytes; g += page_row)
    {
        if (stopped())
        {
            result = false;
            break;
        }
        bool takes_part = true;
        if (g % sector_row == 0)
        {
            // Asking about the whole sector row first lets a sector that takes no part be skipped
            // in one step.
            takes_part = set_active_device(static_cast<int>(g), device_index, QPFL_OP_PROGRAM, static_cast<uint32_t>(sector_row));
            if (!takes_part)
            {
                // The loop increment still adds page_row after continue, so one page less is added
                // here. With 0x100-byte page rows and 0x10000-byte sector rows, g goes from 0 to
                // 0xFF00 and then to 0x10000.
                g += sector_row - page_row;
                continue;
            }
        }
        // The query is repeated for each page because a sector that takes part can still hold
        // pages that do not.
        if (set_active_device(static_cast<int>(g), device_index, QPFL_OP_PROGRAM, 0))
        {
            // The page must be finished before the next command goes out. A stop request seen
            // after the wait also fails the stage.
            result = program_page(static_cast<uint32_t>(g)) &&
                     (poll ? wait_flash_ready(1, false, false) : delay(wait)) && !stopped();
            if (result && M_FLASH->flag_status)
                run_word(make_command_word(0x70), IR_RUN_DATA8);
        }
        report_progress(g, m_image_bytes);
    }
    if (result)
        set_percent_complete(100);
    qpfl_debug("Complete QPFL program in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result ? 1 : 0;
}

void PGME_QPFL_ALGORITHM::put_command_bytes(unsigned char* chunk, unsigned opcode, uint32_t address) const
{
    if (M_FLASH->addressing_bit != 24 && M_FLASH->addressing_bit != 32)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "addr_size == 24 || addr_size == 32", __LINE__);
    const uint64_t word = make_command_word(opcode, address, M_FLASH->addressing_bit);
    // The lowest byte of the command word goes first. The bound is inclusive to cover the opcode:
    // 24-bit addressing writes four bytes, 32-bit writes five.
    for (unsigned i = 0; i <= M_FLASH->addressing_bit / 8; ++i)
        chunk[i] = static_cast<unsigned char>(word >> (8 * i));
}

// Streams one page per flash as a series of fixed-size scans. The first carries the command and
// the start of the data, the middle ones are full, and the last carries m_last_byte_count bytes.
bool PGME_QPFL_ALGORITHM::program_page(uint32_t offset)
{
    QPFL_CHECK(get_total_active() == 1);
    QPFL_CHECK(offset % m_device_count == 0);
    const uint32_t address = offset / m_device_count;
    if (M_FLASH->addressing_bit != 32 && address >= 0x1000000)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "M_FLASH->addressing_bit == 32 || single_flash_wl < 0x1000000", __LINE__);
    if (!write_enable())
        return false;
    unsigned char chunk[CHUNK_BUFFER_BYTES] = {};
    put_command_bytes(chunk, M_FLASH->program_opcode, address);
    const unsigned header = 1 + M_FLASH->addressing_bit / 8;
    std::vector<uint8_t> padded;
    const uint8_t* data = pgme_image_bytes(m_image, offset, QPFL_PROGRAM_PAGE_SIZE * m_device_count, padded).data();
    // The command takes room from the first chunk only. If a chunk held 32 bytes, a 4-byte command
    // would leave 28 for data; a 256-byte row would then need seven full chunks and a last one of
    // 4 bytes, nine scans in all.
    uint32_t placed = CHUNK_DATA_BYTES - header;
    std::copy(data, data + placed, chunk + header);
    bool ok = ir(IR_STREAM_FIRST) && dr(CHUNK_BITS, chunk) && ir(IR_STREAM_NEXT);
    // The first and last chunks are sent outside this loop, hence two fewer passes than
    // m_shift_count.
    for (uint32_t s = 0; ok && s + 2 < m_shift_count; ++s)
    {
        std::fill(std::begin(chunk), std::end(chunk), 0);
        std::copy(data + placed, data + placed + CHUNK_DATA_BYTES, chunk);
        placed += CHUNK_DATA_BYTES;
        ok = dr(CHUNK_BITS, chunk);
    }
    // A failed scan ends the page where it stopped; the count below holds only for a whole page.
    if (!ok)
        return false;
    // Clearing the buffer keeps bytes of the previous chunk from following the shorter last one.
    std::fill(std::begin(chunk), std::end(chunk), 0);
    std::copy(data + placed, data + placed + m_last_byte_count, chunk);
    placed += m_last_byte_count;
    if (placed != QPFL_PROGRAM_PAGE_SIZE * m_device_count)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
    return dr(CHUNK_BITS, chunk) && dr(CHUNK_BITS, nullptr) && flush();
}
