/*
 * Drives a serial configuration flash through the cable's active-serial port: identifies it, sets
 * its registers, then erases, examines, blank-checks, programs and verifies it. init opens one
 * handle, locks it, takes the pins and has identify_flash fill the fields that later choose
 * opcodes, address width, sector size and poll values. run_stages then walks a table of stages,
 * each of which asks select_address which parts of the flash the chain's elements want. Program
 * and verify share one bit-reversed copy of the file's data. After success end gives back the
 * pins, the lock and the handle; after a failure release_after_failure does so.
 */
#include "pgm/pgme/pgme_asc_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_loader_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_flash_devices.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace pgme_msg;

namespace
{
constexpr const char* ASC_ALGORITHM_SOURCE = "pgm/pgme/pgme_asc_algorithm";
// The chain is opened under the engine's client name and locked for as long as every other lock
// of the engine (PGME_CLIENT_NAME, PGME_LOCK_TIMEOUT_MS), one device's shifts at a time
// (HWL_PACK_SINGLE).
constexpr unsigned long ACTIVE_SERIAL_CHAIN = 3;
// The number messages give for the flash. The algorithm holds a single handle and works on one
// flash, so it is a constant and not a chain index.
constexpr unsigned ASC_DEVICE_NUMBER = 1;
// The client result a status poll ends with when the flash does not reach the expected status. It
// is kept apart from cable errors: fail_with does not report it, and check_block_protection reads
// it as "protected".
constexpr int NEVER_READY = HWL_ERR_NOT_RESPONDING;

// Serial-flash opcodes.
constexpr std::uint8_t ASC_OP_WRITE_STATUS = 0x01;
constexpr std::uint8_t ASC_OP_PAGE_PROGRAM = 0x02;
constexpr std::uint8_t ASC_OP_READ = 0x03;
constexpr std::uint8_t ASC_OP_WRITE_DISABLE = 0x04;
constexpr std::uint8_t ASC_OP_READ_STATUS = 0x05;
constexpr std::uint8_t ASC_OP_WRITE_ENABLE = 0x06;
constexpr std::uint8_t ASC_OP_FAST_READ = 0x0B;
constexpr std::uint8_t ASC_OP_BANK_REGISTER = 0x17;
constexpr std::uint8_t ASC_OP_READ_CONFIG = 0x35;
constexpr std::uint8_t ASC_OP_READ_FLAG_STATUS = 0x70;
constexpr std::uint8_t ASC_OP_JEDEC_ID = 0x9F;
constexpr std::uint8_t ASC_OP_SILICON_ID = 0xAB;
constexpr std::uint8_t ASC_OP_WORD_PROGRAM = 0xAD;
constexpr std::uint8_t ASC_OP_WRITE_NV_CONFIG = 0xB1;
constexpr std::uint8_t ASC_OP_READ_NV_CONFIG = 0xB5;
constexpr std::uint8_t ASC_OP_ENTER_FOUR_BYTE = 0xB7;
constexpr std::uint8_t ASC_OP_BULK_ERASE = 0xC7;
constexpr std::uint8_t ASC_OP_SECTOR_ERASE = 0xD8;
constexpr std::uint8_t ASC_OP_EXIT_FOUR_BYTE = 0xE9;

// Repeat limits of the write-in-progress poll.
constexpr unsigned long POLL_REGISTER_WRITE = 1000000;
constexpr unsigned long POLL_SECTOR_ERASE = 5000;
constexpr unsigned long POLL_PAGE_PROGRAM = 1000;
// Upper bound of the bulk-erase wait. The pass number is also shown as the percentage, so the
// limit has to stay at 100 or below for the display to make sense.
constexpr unsigned BULK_ERASE_PASSES = 100;

// 256 Mbit, or 32 MiB. Three address bytes reach only 16 MiB, so a flash of this size cannot be
// covered with them.
constexpr std::uint64_t LARGE_FLASH_BITS = 0x10000000;
// 16 Mbit, or 2 MiB: the file size that a half-size flash is still allowed to take.
// HALF_SIZE_BYTES is the 1 MiB of it that such a flash really holds.
constexpr std::uint64_t ASC_HALF_SIZE_FILE_BITS = 0x1000000;
constexpr std::uint64_t HALF_SIZE_BYTES = 0x100000;
// Bytes read in one command by examine and blank-check, and by verify on page-programmed flashes.
// It is also the size of the buffer in check_chunk, so no chunk limit in read_back may exceed it.
constexpr unsigned READ_CHUNK = 2048;
constexpr std::uint8_t ASC_BLANK = 0xFF;

// The text is formatted first and handed on as a "%s" argument, so a percent sign inside a flash
// name or other argument is not taken for a format directive.
template <typename... ARGS>
void asc_trace(const char* format, const ARGS&... args)
{
    pgme_debug_print(2, "%s", safe_format(format, args...).c_str());
}

// Swaps nibbles, then bit pairs, then single bits. For example 0x16 becomes 0x61, then 0x94, then
// 0x68, which is 0x16 read from the other end.
std::uint8_t reverse_byte(std::uint8_t byte)
{
    byte = static_cast<std::uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<std::uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<std::uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

// Every page of a run is looked at: a word at a time, then the bytes left.
bool all_blank(const std::uint8_t* bytes, std::size_t n)
{
    // An erased flash byte reads as all ones, so eight blank bytes equal this word whatever the
    // byte order of the host. A run of zero bytes counts as blank.
    constexpr std::uint64_t BLANK_WORD = ~std::uint64_t{0};
    static_assert(ASC_BLANK == 0xFF);
    std::size_t i = 0;
    for (std::uint64_t word = 0; i + sizeof word <= n; i += sizeof word)
    {
        // Copied and not read through a cast pointer, because bytes + i need not be aligned for a
        // 64-bit word.
        std::memcpy(&word, bytes + i, sizeof word);
        if (word != BLANK_WORD)
            return false;
    }
    return std::all_of(bytes + i, bytes + n, [](std::uint8_t b) { return b == ASC_BLANK; });
}

// An empty total counts as done, which also avoids a division by zero. The product is taken before
// the division, so 1 of 3 gives 33 and not 0.
unsigned percent_of(std::uint64_t done, std::uint64_t total)
{
    return total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
}
} // namespace

// ---- The Micron configuration register both serial-flash roads set ----

namespace
{
constexpr std::uint16_t NV_CONFIG_DEFAULT = 0xEFCF;
constexpr std::uint16_t NV_CONFIG_MASK = 0x1FF0;
constexpr std::uint16_t NV_CONFIG_FOUR_BYTE_CLEAR = 0xFEFF;   // clears the address-bytes bit

// What the settings ask instead of the mode word.
std::uint16_t nv_config_from_settings(bool four_byte)
{
    // Later settings win over earlier ones: the old-family value replaces the four-byte value, and
    // a forced register value replaces both.
    std::uint16_t value = NV_CONFIG_DEFAULT;
    if (four_byte && cfg_is_on("PGM_KRNQ_ENABLE_FOUR_BYTE_ADDRESSING", false))
        value = cfg_is_on("PGM_KRNQ_OPERATE_AT_SINGLE_MODE", false) ? 0xEE4F : 0xEEAF;
    if (cfg_is_on("PGM_KRNQ_COMPATIBLE_OLD_FAMILY", false))
        value = 0xEF8F;
    // Zero means "not set", so a register value of 0 cannot be forced this way. Only the low 16
    // bits of the setting are used.
    if (const int forced = cfg_get_int_value("PGM_KRNQ_REG_VALUE", 0))
        value = static_cast<std::uint16_t>(forced);
    return value;
}

// The mode word's fields: the configuration mode (bits 0..4), wide (bit 5), the address width code
// (bits 6..8) and the dummy-clock code (bits 9..12). Only the modes 7 and 13 take a fixed value;
// every other mode takes the address-bytes default and keeps the flash's own protocol bits.
PGME_MICRON_NV_CONFIG nv_config_from_mode_word(unsigned word, bool four_byte)
{
    const unsigned mode = word & 0x1F, wide = (word >> 5) & 1, address_code = (word >> 6) & 0x7,
                   dummy_code = (word >> 9) & 0xF;
    // For these modes the mask covers bits 9..12 only. Bits 4..8 are left out of it because
    // to_write takes them from what the flash already holds.
    if (mode != 7 && mode != 13)
        return {0xEE0F, 0x1E00, true};
    // The dummy-clock code goes into bits 4..7, which are zero in 0xEF0F. Code 8 gives 0xEF8F, and
    // with four-byte addressing bit 8 is cleared as well, giving 0xEE8F. A non-zero code takes
    // precedence over the wide and address-width fields.
    if (dummy_code != 0)
        return {static_cast<std::uint16_t>((dummy_code << 4 | 0xEF0F) & (four_byte ? NV_CONFIG_FOUR_BYTE_CLEAR : 0xFFFF)),
                NV_CONFIG_MASK, false};
    if (wide)
        return {std::uint16_t(address_code != 0 && four_byte ? 0xEE8F : 0xEF8F), NV_CONFIG_MASK, false};
    if (four_byte)
        return {std::uint16_t(mode == 13 ? 0xEEAF : 0xEE4F), NV_CONFIG_MASK, false};
    return {NV_CONFIG_DEFAULT, NV_CONFIG_MASK, false};
}
} // namespace

// With keeps_read_bits, bits 4..8 come from the flash and the rest from the wanted value. For a
// wanted 0xEE0F and a register that reads 0xFFFF this writes 0xEE0F | 0x01F0 = 0xEFFF. Otherwise
// the value is written as it is and the read one is ignored.
std::uint16_t PGME_MICRON_NV_CONFIG::to_write(std::uint16_t read) const
{
    return keeps_read_bits ? static_cast<std::uint16_t>((value & 0xFE0F) | (read & 0x1F0)) : value;
}

// The overwrite setting switches the source completely: when it is on, the mode word of the
// programming file has no influence on the register.
PGME_MICRON_NV_CONFIG pgme_micron_nv_config(unsigned mode_word, bool four_byte)
{
    if (cfg_is_on("PGM_KRNQ_OVERWRITE_AUTO_SETTING", false))
        return {nv_config_from_settings(four_byte), NV_CONFIG_MASK, false};
    return nv_config_from_mode_word(mode_word, four_byte);
}

PGME_ASC_ALGORITHM::PGME_ASC_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       HWL_CHAIN* hwl_chain)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, "ASP", "ASP programming algorithm", "1.0", false),
      m_flash_manager(std::make_unique<PGMDEV_FLASH_MANAGER>(true, 1, false, false))
{
    // select_address passes over chain elements whose device is not of a family served here, so
    // this call decides which elements the stages can work for.
    set_family(DEV_FAMILY_KSC);
}

PGME_ASC_ALGORITHM::~PGME_ASC_ALGORITHM() = default;

// ---- Small helpers ----

HWL_OPEN* PGME_ASC_ALGORITHM::handle() const
{
    // Null before init has opened the flash and again once the devices are closed. unlock and
    // release_after_failure rely on that to do nothing on a closed flash.
    return m_open_ids.empty() ? nullptr : m_open_ids[0];
}

// The flash's data, file entry and mode word are all taken from the first chain element; null when
// there is no chain or it is empty.
PGM_CHAIN_ELEMENT* PGME_ASC_ALGORITHM::element() const
{
    return m_device_chain && !m_device_chain->empty() ? m_device_chain->front() : nullptr;
}

// Uses entry 0 directly, whichever entry the element has selected as current. Null when the
// element has no entry, which file_bit_count turns into a size of 0.
const PGMIO_PCF_FILE_INFO* PGME_ASC_ALGORITHM::file_info() const
{
    PGM_CHAIN_ELEMENT* first = element();
    return first && first->get_pcf_info()->get_n_entries() > 0 ? &first->get_pcf_info()->entries[0] : nullptr;
}

std::uint64_t PGME_ASC_ALGORITHM::file_bit_count() const
{
    const PGMIO_PCF_FILE_INFO* info = file_info();
    return info ? info->get_device_bit_count(true) : 0;
}

// Counts the bits of programming data the element carries, while file_bit_count gives the size of
// the device the file was made for. init refuses the run when the first does not fit in the
// second.
std::uint64_t PGME_ASC_ALGORITHM::data_bit_count() const
{
    const PGMIO_BITFIELD* bitfield = element() ? element()->get_bitfield() : nullptr;
    return bitfield ? bitfield->get_bit_count() : 0;
}

// How many bytes the stages walk through. This is the file's device size, except that a half-size
// flash with a 16-Mbit file gives 0x100000 in place of 0x200000. It depends on
// m_half_size_special, so it is right only after identify_flash. The trace flag changes nothing
// but the log.
std::uint64_t PGME_ASC_ALGORITHM::used_bytes(bool with_trace) const
{
    const std::uint64_t total = file_bit_count() / 8;
    if (m_half_size_special && total == ASC_HALF_SIZE_FILE_BITS / 8)
    {
        if (with_trace)
            asc_trace("This is special case for ATMEL 8M device, the total page size is reduced to half");
        return HALF_SIZE_BYTES;
    }
    return total;
}

bool PGME_ASC_ALGORITHM::user_stop() const
{
    return m_programmer && m_programmer->get_user_stop();
}

void PGME_ASC_ALGORITHM::unlock()
{
    if (HWL_OPEN* open = handle())
        hwl_unlock(open);
}

// Both lengths are in bits, not bytes. The result is the client's code, 0 for success, and nothing
// is reported or unlocked here; that is left to the caller.
int PGME_ASC_ALGORITHM::send(const std::uint8_t* command, unsigned command_bits, std::uint8_t* answer,
                             unsigned answer_bits)
{
    return hwl_active_serial_command(handle(), command, command_bits, answer, answer_bits);
}

// The client repeats the status read itself, comparing the bits under `mask` with `expected`, so a
// long wait is a single call. The limit bounds the repeats.
int PGME_ASC_ALGORITHM::poll(std::uint8_t mask, std::uint8_t expected, unsigned long limit)
{
    const std::uint8_t command = ASC_OP_READ_STATUS;
    std::uint8_t answer = 0;
    return hwl_active_serial_command_repeat(handle(), &command, 8, 8, &answer, &mask, &expected, &m_poll_aux_mask,
                                            &m_poll_aux_value, limit);
}

// The flash counts as ready when its masked status equals the status value from its record, which
// need not be zero. The value is filled by identify_flash, so nothing may be polled before that.
int PGME_ASC_ALGORITHM::poll_ready(unsigned long limit)
{
    return poll(m_busy_mask, m_status_value, limit);
}

// Writes the opcode and the address, most significant byte first, and returns the bytes used.
// Address 0x012345 with opcode 0x02 gives 02 01 23 45 and 4, or 02 00 01 23 45 and 5 with
// four-byte addressing. The buffer needs room for five bytes.
unsigned PGME_ASC_ALGORITHM::put_address(std::uint8_t* buffer, std::uint8_t opcode, std::uint32_t address) const
{
    const unsigned address_bytes = m_four_byte_addressing ? 4 : 3;
    buffer[0] = opcode;
    for (unsigned i = 0; i < address_bytes; ++i)
        buffer[1 + i] = static_cast<std::uint8_t>(address >> (8 * (address_bytes - 1 - i)));
    return 1 + address_bytes;
}

// The common way out for a client result: reports it unless the flash merely stayed busy, gives
// the lock back and returns false so that a caller can return the call itself. Errors already
// reported by send_opcode must not come through here, or they would be passed on a second time.
bool PGME_ASC_ALGORITHM::fail_with(int result)
{
    if (result != NEVER_READY)
        report_hwl_error(result);
    unlock();
    return false;
}

// Puts the value behind the opcode, most significant byte first. Opcode 0x17 with 8 bits of 0x80
// gives 17 80. The target must hold one byte more than the value has.
void PGME_ASC_ALGORITHM::pack_command(std::uint8_t opcode, std::uint8_t* write_ptr, unsigned n_bits_to_copy,
                                      std::uint32_t value)
{
    if (n_bits_to_copy % 8 != 0)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "(n_bits_to_copy % 8) == 0", __LINE__);
    if (!write_ptr)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "write_ptr != NULL", __LINE__);
    write_ptr[0] = opcode;
    const unsigned n_bytes = n_bits_to_copy / 8;
    for (unsigned i = 0; i < n_bytes; ++i)
        write_ptr[1 + i] = static_cast<std::uint8_t>(value >> (8 * (n_bytes - 1 - i)));
}

// The file keeps the bits of each byte in the opposite order from the flash. The same copy
// therefore serves both directions: file to flash in build_rev_data and flash to file in
// store_examined.
void PGME_ASC_ALGORITHM::bit_reverse_copy(const std::uint8_t* src_ptr, std::uint8_t* dst_ptr, std::size_t n_bytes)
{
    if (!src_ptr)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "src_ptr != NULL", __LINE__);
    if (!dst_ptr)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "dst_ptr != NULL", __LINE__);
    std::transform(src_ptr, src_ptr + n_bytes, dst_ptr, reverse_byte);
}

bool PGME_ASC_ALGORITHM::write_enable()
{
    return send_opcode(ASC_OP_WRITE_ENABLE);
}

bool PGME_ASC_ALGORITHM::write_disable()
{
    return send_opcode(ASC_OP_WRITE_DISABLE);
}

// Reports a client error but keeps the lock. Callers that end the stage on a false result unlock
// for themselves.
bool PGME_ASC_ALGORITHM::send_opcode(std::uint8_t opcode)
{
    if (const int error = send(&opcode, 8))
    {
        report_hwl_error(error);
        return false;
    }
    return true;
}

// ---- Connection ----

bool PGME_ASC_ALGORITHM::init()
{
    // Data past the device's end would never reach the flash: refused before the flash is touched.
    if (!element() || !PGME_SFL_ALGORITHM::data_fit_device(ASC_DEVICE_NUMBER, element()->get_device(), data_bit_count(),
                                                           file_bit_count()))
        return false;
    if (!request_hardware())
        return false;
    HWL_OPEN* open = nullptr;
    int error = hwl_open_entire_device_chain(m_chain, &open, ACTIVE_SERIAL_CHAIN, PGME_CLIENT_NAME);
    // The chain lock is only needed while the device is opened. It is given back before the error
    // is looked at, so a failed open does not leave the chain locked for others.
    pgme_release_twice([&] { return hwl_unlock_chain(m_chain); });
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    // The one handle lives in the first slot, found by the first element's position on close.
    m_open_ids.assign(std::max<std::size_t>(m_device_chain->size(), 1), nullptr);
    m_open_ids[0] = open;
    m_position_map.clear();
    m_position_map.emplace(element()->get_position(), 0);

    // On failure the handle stays in m_open_ids, still open; release_after_failure finds it there
    // and closes it.
    error = hwl_lock(open, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE);
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    error = hwl_direct_pin_control(open, HWL_PIN_AS_TARGET, 0, nullptr);
    if (error != 0)
        return fail_with(error);
    // Remembers that the pins have to be handed back. From here on a failed run gives them back
    // through release_after_failure, a good one through end.
    m_pins_taken = true;
    if (!identify_flash())
    {
        unlock();
        return false;
    }
    if (m_write_status_at_init)
    {
        // A flash that powers up protected is unprotected once it is known; init stands or falls
        // with that write.
        if (!write_enable())
        {
            unlock();
            return false;
        }
        // The status register accepts a write only after a write enable, and the write takes time
        // inside the flash, so the poll below has to finish before any other command is sent.
        const std::uint8_t command[2] = {ASC_OP_WRITE_STATUS, m_status_value};
        if (const int result = send(command, 16))
            return fail_with(result);
        if (const int result = poll_ready(POLL_REGISTER_WRITE))
            return fail_with(result);
    }
    return true;
}

// Reads the flash's ID, finds its record, checks it against the file and copies the properties the
// stages work by. Both init and end call it, so the fields are filled again at the end and a flash
// that has stopped answering makes end fail.
bool PGME_ASC_ALGORITHM::identify_flash()
{
    bool ok = true;
    // Identification goes on even so, and the fields are still filled; the method then returns
    // false further down.
    if (!write_disable())
        ok = false;

    // The three zero bytes are the dummy bytes a serial flash expects between this opcode and its
    // one-byte ID.
    const std::uint8_t silicon_command[4] = {ASC_OP_SILICON_ID, 0, 0, 0};
    std::uint8_t silicon_id = 0;
    int error = send(silicon_command, 32, &silicon_id, 8);
    asc_trace("Memory info 0x%X", silicon_id);
    // Old parts are known by this one-byte ID. The longer JEDEC ID is asked for only when the
    // command itself went through but the database has no match; after a client error a second
    // command is not tried.
    bool found = error == 0 && m_flash_manager->flash_id_database_mapping(true, 0, &silicon_id);
    if (!found && error == 0)
    {
        // Five bytes: parts that share the first three are told apart by the fifth.
        const std::uint8_t jedec_command = ASC_OP_JEDEC_ID;
        std::uint8_t answer[5] = {0, 0, 0, 0, 0};
        error = send(&jedec_command, 8, answer, 40);
        asc_trace("Memory info 0x%X, 0x%X, 0x%X", answer[0], answer[1], answer[2]);
        // The lookup takes the bytes in reverse, manufacturer last: an answer of 20 BA 18 is
        // looked up as 18 BA 20.
        const std::uint8_t id[3] = {answer[2], answer[1], answer[0]};
        found = error == 0 && m_flash_manager->flash_id_database_mapping(false, 0, id) &&
                (!m_flash_manager->needs_fifth_id_byte(0) || m_flash_manager->map_fifth_id_byte(0, answer[4]));
    }
    const PGMDEV_FLASH_RECORD* record = found ? m_flash_manager->get_record(0) : nullptr;
    if (!record)
    {
        // An unreadable flash gets two messages, the client's error and the ID error; an unknown
        // one gets only the ID error.
        if (error != 0)
            report_hwl_error(error);
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, ASC_DEVICE_NUMBER);
        return false;
    }
    if (!check_identified_record(*record))
    {
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, ASC_DEVICE_NUMBER);
        return false;
    }

    const std::string manufacturer = m_flash_manager->sfl_get_manufacturer_name(0);
    const std::string name = m_flash_manager->sfl_get_device_name(0);
    // The first four letters of both names decide; for such a part the user is shown the record's
    // alternative ID.
    const bool own_quad_part = manufacturer.compare(0, 4, "DORV") == 0 && name.compare(0, 4, "KRNQ") == 0;
    pgme_post_message(IPGME_DISPLAY_SIID, ASC_DEVICE_NUMBER,
                      safe_format("0x%X", own_quad_part ? record->alt_silicon_id : record->silicon_id));
    asc_trace("ASC detected deviice: Manufacturer name: %s, Device name: %s, Bit size : %d Mbits, Sector size : %d "
              "KBytes, Protection Mask 0x%X",
              manufacturer, name, record->size_bits >> 20, record->sector_size >> 10, record->protect_mask);

    m_four_byte_addressing = record->four_byte_addressing;
    m_write_status_at_init = record->unprotect_after_id;
    m_word_program = record->word_program;
    m_sector_size = record->sector_size;
    m_half_size_special = record->half_size;
    m_nv_config_register = record->micron_kind;
    m_config_register = record->spansion_kind;
    m_flag_status_after_write = record->flag_status_polling;
    m_status_value = record->status_value;
    m_bulk_erase_poll_factor = record->bulk_erase_poll_factor;
    if (!ok)
        return false;
    // Sector sizes are expected in whole KBytes; anything else means a broken flash record and
    // stops with an internal error.
    if (m_sector_size % 0x400 != 0)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "this->m_sector_size % 0x400 == 0", __LINE__);
    return true;
}

// Whether the flash can take the programming file: sizes the stages divide and loop by are known,
// and the file fits (a 16-Mbit file fits a half-size flash; a large flash takes only a large file).
bool PGME_ASC_ALGORITHM::check_identified_record(const PGMDEV_FLASH_RECORD& record)
{
    const PGMIO_PCF_FILE_INFO* info = file_info();
    const std::uint64_t file_bits = file_bit_count();
    // These values keep the later loops sound. A page size of 0 would keep program from ever
    // advancing, a sector size of 0 would be divided by in sector_erase, and a size that is no
    // whole number of bytes stops program and read_back with an internal error.
    if (!info || info->page_size == 0 || file_bits == 0 || file_bits % 8 != 0 || record.size_bits == 0 ||
        record.sector_size == 0)
        return false;
    // An 8-Mbit flash marked half-size passes with a 16-Mbit file although the file is larger;
    // used_bytes then limits the stages to the first 1 MiB.
    const bool half_size_file = record.half_size && file_bits == ASC_HALF_SIZE_FILE_BITS;
    if (record.size_bits < file_bits && !half_size_file)
        return false;
    // A 256-Mbit flash with a 128-Mbit file is refused here even though the file would fit; below
    // 256 Mbit the flash may be larger than the file.
    return record.size_bits < LARGE_FLASH_BITS || file_bits >= LARGE_FLASH_BITS;
}

bool PGME_ASC_ALGORITHM::enter_four_byte_mode()
{
    return switch_four_byte_mode(true);
}

bool PGME_ASC_ALGORITHM::leave_four_byte_mode()
{
    return switch_four_byte_mode(false);
}

// Does nothing for a flash addressed with three bytes. Most flashes take an opcode of their own
// for entering and leaving; one with a Spansion configuration register gets a bank-register write
// of 0x80 or 0x00, which makes the command 16 bits long.
bool PGME_ASC_ALGORITHM::switch_four_byte_mode(bool on)
{
    if (!m_four_byte_addressing)
        return true;
    std::uint8_t command[2] = {on ? ASC_OP_ENTER_FOUR_BYTE : ASC_OP_EXIT_FOUR_BYTE, 0};
    unsigned bits = 8;
    if (m_config_register)
    {
        pack_command(ASC_OP_BANK_REGISTER, command, 8, on ? 0x80 : 0x00);
        bits = 16;
    }
    if (!write_enable())
        return false;
    if (const int error = send(command, bits))
    {
        report_hwl_error(error);
        return false;
    }
    // Recorded as soon as the command went through, before the write disable that may still fail.
    // release_after_failure then knows the real mode of the flash and can switch it back.
    m_in_four_byte_mode = on;
    // A bank-register write takes no write enable and leaves the one before it latched.
    return !m_config_register || write_disable();
}

// A failed identification only makes the result false. Pins, lock and handle are given back in any
// case, since nothing later in a good run would do it.
bool PGME_ASC_ALGORITHM::end()
{
    bool ok = identify_flash();
    HWL_OPEN* open = handle();
    // The pins go back to the target whatever the identification said, tried once more as every
    // release (the failed run's clean-up finds the device closed).
    if (const int error = pgme_release_twice(
            [open] { return hwl_direct_pin_control(open, HWL_PIN_AS_TARGET, HWL_PIN_AS_TARGET, nullptr); }))
    {
        report_hwl_error(error);
        ok = false;
    }
    else
    {
        // Tells a later release_after_failure that there is nothing left to hand back.
        m_pins_taken = false;
    }
    hwl_unlock(open);
    close_devices(true);
    return ok;
}

// Brings the flash and cable back after any failed step. Each action depends on what the run had
// really reached, and failures are not reported, since the cause has been dealt with already.
// Devices are closed even when there was no handle.
void PGME_ASC_ALGORITHM::release_after_failure()
{
    if (HWL_OPEN* open = handle())
    {
        // Locked again because most failing stages give the lock back before they return, and the
        // commands below need it.
        hwl_lock(open, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE);
        // Done before the pins are released, while commands can still reach the flash. Left in
        // this mode, the flash would expect four address bytes from the next device that reads it.
        if (m_in_four_byte_mode)
            leave_four_byte_mode();
        if (m_pins_taken && hwl_direct_pin_control(open, HWL_PIN_AS_TARGET, HWL_PIN_AS_TARGET, nullptr) == 0)
            m_pins_taken = false;
        hwl_unlock(open);
    }
    close_devices(true);
}

namespace
{
// The stages after the register setup, in their order, each run when a device asks for its
// operations.
struct ASC_STAGE
{
    unsigned op_mask;
    bool (PGME_ASC_ALGORITHM::*run)();
};
// The order of the rows is the order of the run: blank-check sees the result of the erase, and
// verify reads what program has written.
constexpr ASC_STAGE ASC_STAGES[] = {
    {PGM_OP_ERASE_STAGE, &PGME_ASC_ALGORITHM::erase_stage}, {PGM_OP_EXAMINE, &PGME_ASC_ALGORITHM::exam},
    {PGM_OP_BLANK_CHECK, &PGME_ASC_ALGORITHM::blank_check}, {PGM_OP_PROGRAM, &PGME_ASC_ALGORITHM::program},
    {PGM_OP_VERIFY, &PGME_ASC_ALGORITHM::verify},
};
} // namespace

// Built from the stage table, so a stage added there is counted here without further change.
unsigned PGME_ASC_ALGORITHM::operations()
{
    unsigned mask = 0;
    for (const ASC_STAGE& stage : ASC_STAGES)
        mask |= stage.op_mask;
    return mask;
}

// Expects a successful init. The order matters: four-byte mode has to be on before the stages send
// addresses, and the registers are set before the first stage runs. When a stage fails, four-byte
// mode is deliberately not left here, because release_after_failure does it from
// m_in_four_byte_mode.
bool PGME_ASC_ALGORITHM::run_stages(bool active_serial_mode)
{
    m_active_serial_mode = active_serial_mode;
    // Sector mode is on by default: the second setting has to be off, and the first not on, for a
    // bulk erase. It is set before blocks_erase_apart, whose answer depends on how the flash will
    // be erased.
    m_sector_mode = cfg_is_on("perform_asc_sector_erase", false) || cfg_is_on("pgme_asc_sector_mode", true);
    if (!blocks_erase_apart() || !enter_four_byte_mode())
        return false;
    if (active_serial_mode && !configure_flash_registers())
        return false;
    // A stage is skipped when no element of the chain asks for its operations. The first stage
    // that fails ends the run.
    for (const ASC_STAGE& stage : ASC_STAGES)
        if (num_operation_devices(stage.op_mask, false, false, DEFAULT_STATE) != 0 && !(this->*stage.run)())
            return false;
    return leave_four_byte_mode();
}

bool PGME_ASC_ALGORITHM::erase_stage()
{
    // Block protection is looked at only in active-serial mode; otherwise the erase starts
    // directly.
    return !(m_active_serial_mode && !check_block_protection()) && erase();
}

// The flash erases whole sectors (all of it in a bulk erase): one the run erases must hold no byte of
// a flash block that the run neither erases nor programs. Checked before the flash is touched.
bool PGME_ASC_ALGORITHM::blocks_erase_apart() const
{
    const PGM_CHAIN_ELEMENT* first = element();
    if (!first)
        return true;
    // Stands for a bulk erase: whatever address is asked about, the erased range runs from 0 to
    // the highest address, so any block that must be spared stops the run.
    const PGME_ERASE_BLOCK_OF whole_flash = [](std::uint64_t) {
        return std::make_pair(std::uint64_t(0), ~std::uint64_t(0));
    };
    return pgme_erase_spares_other_children(
        *first, 0, PGM_OP_ERASE_STAGE, erases_by_sector() ? pgme_uniform_erase_blocks(m_sector_size) : whole_flash);
}

// Flashes that need their flag status read after a write are erased sector by sector even when
// sector mode is off.
bool PGME_ASC_ALGORITHM::erases_by_sector() const
{
    return m_sector_mode || m_flag_status_after_write;
}

// ---- Flash registers and protection ----

bool PGME_ASC_ALGORITHM::configure_flash_registers()
{
    // A Micron-style register takes precedence over a Spansion-style one; a flash with neither
    // needs no setup and counts as done.
    if (m_nv_config_register)
        return configure_nv_config_register();
    if (m_config_register)
        return configure_config_register();
    return true;
}

bool PGME_ASC_ALGORITHM::configure_nv_config_register()
{
    const PGM_CHAIN_ELEMENT* first = element();
    // Without an element the mode word is 0, which selects the value that keeps the flash's own
    // protocol bits.
    const PGME_MICRON_NV_CONFIG wanted =
        pgme_micron_nv_config(first ? first->get_asc_mode_info() : 0, m_four_byte_addressing);
    const std::uint8_t read_command = ASC_OP_READ_NV_CONFIG;
    std::uint8_t now[2] = {0, 0};
    if (const int error = send(&read_command, 8, now, 16))
    {
        report_hwl_error(error);
        return false;
    }
    // The first byte received is the high byte, and the write below sends the bytes in the same
    // order: an answer of EF CF is 0xEFCF.
    const std::uint16_t read = static_cast<std::uint16_t>(now[0] << 8 | now[1]);
    // This register keeps its value without power, so it is written only when the bits that matter
    // differ.
    if (wanted.matches(read))
        return true;
    const std::uint16_t value = wanted.to_write(read);
    asc_trace("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", (value & wanted.mask) & 0xFF,
              (value & wanted.mask) >> 8, (read & wanted.mask) & 0xFF, (read & wanted.mask) >> 8);
    if (!write_enable())
        return false;
    const std::uint8_t write_command[3] = {ASC_OP_WRITE_NV_CONFIG, static_cast<std::uint8_t>(value >> 8),
                                           static_cast<std::uint8_t>(value)};
    int result = send(write_command, 24);
    if (result == 0)
        result = poll_ready(POLL_REGISTER_WRITE);
    if (result != 0 && result != NEVER_READY)
        report_hwl_error(result);
    return result == 0;
}

bool PGME_ASC_ALGORITHM::configure_config_register()
{
    constexpr std::uint8_t REQUIRED = 0x82;
    // Only bits 7, 6 and 1 are compared. A register of 0x93 passes, since 0x93 & 0xC2 = 0x82,
    // while 0x02 leads to a write.
    constexpr std::uint8_t MASK = 0xC2;
    const std::uint8_t read_command = ASC_OP_READ_CONFIG;
    std::uint8_t config = 0;
    const int read_error = send(&read_command, 8, &config, 8);
    asc_trace("Spansion Quad SPI - Configuration Register is 0x%02X", config);
    // A register that cannot be read is treated like one that fits: nothing is written and the run
    // goes on.
    if (read_error != 0 || (config & MASK) == REQUIRED)
        return true;
    asc_trace("Expected NV Config Reg: 0x82 -- but detected 0x%02X", config & MASK);
    // The write takes status 0x00 with it: a flash whose status holds block-protect bits (or
    // cannot tell) keeps both registers, and the protection check before erase refuses it.
    const std::uint8_t status_command = ASC_OP_READ_STATUS;
    std::uint8_t status = 0;
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(0);
    const bool status_read = send(&status_command, 8, &status, 8) == 0;
    const bool protected_flash = status_read && record && (status & record->protect_mask) != 0;
    if (!status_read || !record || protected_flash)
    {
        asc_trace("Spansion Quad SPI - Status Register 0x%02X holds block protection, registers left as they are",
                  status);
        if (protected_flash)
            PGME_SFL_ALGORITHM::tell_spansion_registers_kept("the active-serial port", record->part_name, status, config);
        return true;
    }
    bool ok = write_enable();
    if (ok)
    {
        // With two data bytes this opcode writes the status register first and the configuration
        // register after it, which is why the protection bits had to be read beforehand.
        const std::uint8_t write_command[3] = {ASC_OP_WRITE_STATUS, 0x00, REQUIRED};
        int result = send(write_command, 24);
        if (result == 0)
            result = poll_ready(POLL_REGISTER_WRITE);
        if (result != 0 && result != NEVER_READY)
            report_hwl_error(result);
        ok = result == 0;
    }
    asc_trace(ok ? "Spansion Quad SPI - Successfully overwrite Status/Configuration Register with 0x0082"
                 : "Spansion Quad SPI - Fail to overwrite Status/Configuration Register with 0x0082");
    return ok;
}

// Runs before an erase in active-serial mode. Depending on a user setting it either writes the
// status value from the flash's record or only checks that no block is protected. Every failing
// path gives the lock back.
bool PGME_ASC_ALGORITHM::check_block_protection()
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(0);
    m_protect_mask = record ? record->protect_mask : 0;
    int result;
    if (cfg_user_ini_is_on(84, false) && !m_config_register)
    {
        if (!write_enable())
        {
            unlock();
            return false;
        }
        const std::uint8_t command[2] = {ASC_OP_WRITE_STATUS, m_status_value};
        result = send(command, 16);
        if (result == 0)
            result = poll_ready(POLL_REGISTER_WRITE);
    }
    else
    {
        // The status poll is reused with the protection bits as its mask. When they do not match
        // the expected value the client gives NEVER_READY, which here means a protected flash and
        // gets its own message.
        result = poll(m_protect_mask, m_status_value, 0);
        if (result == NEVER_READY)
        {
            pgme_post_message(EPGME_SECTOR_PROTECT_ERROR);
            unlock();
            return false;
        }
    }
    return result == 0 || fail_with(result);
}

// ---- Address selection ----

bool PGME_ASC_ALGORITHM::select_address(std::uint32_t address, std::uint64_t n_bytes, unsigned op_mask,
                                        int device_index)
{
    // Sets the `active` flag of every position for one address range and tells whether any element
    // wants it. The erase, program, blank-check and verify loops call it for each sector, page or
    // chunk and skip the range when it returns false.
    bool any = false;
    for (std::size_t position = 0; position < m_device_chain->size() && position < m_op_mask.size(); ++position)
    {
        const PGM_CHAIN_ELEMENT& candidate = *(*m_device_chain)[position];
        // Cleared before the checks below, so that a position skipped by them does not keep its
        // selection from the previous range.
        m_op_mask[position].set_active(false);
        if (!serves_family_of(candidate.get_device()))
            continue;
        if (device_index != DEFAULT_STATE && static_cast<std::size_t>(device_index) != position)
            continue;
        const unsigned own = candidate.get_operation_mask();
        PGME_ASC_CHILD_SPANS& spans = child_spans(position, candidate);
        // An element worked by blocks is active only where one of its blocks covers the range; any
        // other is active for every address as soon as its own mask asks for the operation.
        const bool active = works_by_blocks(spans, op_mask, own) ? spans.covers(address, n_bytes, op_mask, own)
                                                                 : (op_mask & own) != 0;
        m_op_mask[position].set_active(active);
        any = any || active;
    }
    m_current_device = device_index;
    return any;
}

// An element with flash blocks works by them in sector mode, and wherever its own mask does not ask.
bool PGME_ASC_ALGORITHM::works_by_blocks(const PGME_ASC_CHILD_SPANS& spans, unsigned op_mask, unsigned own) const
{
    // Example: an element with flash blocks whose own mask lacks the program bit is still looked
    // at block by block with sector mode off, because only its blocks can be asking for the
    // operation.
    return spans.flash_children() > 0 && (m_sector_mode || (op_mask & own) == 0);
}

// Calls `each` with offsets relative to `address`, ready to index a page or chunk buffer. For a
// range at 0x10000 and a part at 0x10040 of 0x20 bytes it passes 0x40 and 0x20. Without block-wise
// work the whole range is one part. Only the first element counts, since its data is what is
// written.
template <typename EACH>
void PGME_ASC_ALGORITHM::each_asked_part(std::uint32_t address, std::uint64_t n_bytes, unsigned op_mask, EACH each)
{
    const PGM_CHAIN_ELEMENT& first = *element();
    const unsigned own = first.get_operation_mask();
    PGME_ASC_CHILD_SPANS& spans = child_spans(0, first);
    if (works_by_blocks(spans, op_mask, own))
        spans.each_part(address, n_bytes, op_mask, own, [&](std::uint64_t from, std::uint64_t n) {
            each(std::size_t(from - address), std::size_t(n));
        });
    else
        each(std::size_t(0), std::size_t(n_bytes));
}

// Keeps the block ranges of each position, as they are needed for every page. They are built again
// only when the stored ones no longer describe the element. Growing the list may move its entries,
// so a returned reference should not be kept across a call for a higher position.
PGME_ASC_CHILD_SPANS& PGME_ASC_ALGORITHM::child_spans(std::size_t position, const PGM_CHAIN_ELEMENT& element)
{
    if (m_child_spans.size() <= position)
        m_child_spans.resize(position + 1);
    PGME_ASC_CHILD_SPANS& spans = m_child_spans[position];
    if (!spans.describes(element))
        spans.build(element);
    return spans;
}

// ---- Erase and program ----

bool PGME_ASC_ALGORITHM::erase()
{
    pgme_post_message(IPGME_PERFORMING_ERASE, "ASP");
    set_percent_complete(0);
    return erases_by_sector() ? sector_erase() : bulk_erase();
}

bool PGME_ASC_ALGORITHM::bulk_erase()
{
    if (!write_enable())
    {
        unlock();
        return false;
    }
    const std::uint8_t command = ASC_OP_BULK_ERASE;
    if (const int error = send(&command, 8))
        return fail_with(error);
    // Starts as "not ready" so that the loop polls at least once.
    int result = NEVER_READY;
    for (unsigned pass = 0; pass < BULK_ERASE_PASSES && result != 0; ++pass)
    {
        // Each pass polls up to ten times the record's factor. A factor of 30 gives 300 polls a
        // pass and 30,000 over all 100 passes before the erase is given up.
        result = poll_ready(static_cast<unsigned long>(m_bulk_erase_poll_factor) * 10);
        set_percent_complete(pass);
    }
    return result == 0 || fail_with(result);
}

bool PGME_ASC_ALGORITHM::sector_erase()
{
    // A partial last sector is erased too: it holds data that program writes.
    const std::uint64_t total = used_bytes(false);
    // Rounded up: 0x100000 bytes with sectors of 0x10000 make 16 sectors, 0x108000 bytes make 17.
    const std::uint64_t sectors = (total + m_sector_size - 1) / m_sector_size;
    int result = 0;
    for (std::uint64_t sector = 0; sector < sectors && result == 0; ++sector)
    {
        // Looked at between sectors only, so a stop never cuts into a sector erase that the flash
        // has begun.
        if (user_stop())
        {
            unlock();
            return false;
        }
        const auto address = static_cast<std::uint32_t>(sector * m_sector_size);
        if (select_address(address, m_sector_size, PGM_OP_ERASE_STAGE, DEFAULT_STATE))
        {
            asc_trace("Sector erase at sector #%d with total of %d sector", sector, sectors);
            if (!write_enable())
            {
                unlock();
                return false;
            }
            std::uint8_t command[5];
            // put_address returns bytes and the client wants bits, so this sends 32 bits, or 40
            // with four-byte addressing.
            result = send(command, 8 * put_address(command, ASC_OP_SECTOR_ERASE, address));
            if (result == 0)
                result = finish_write(POLL_SECTOR_ERASE);
        }
        set_percent_complete(percent_of(sector, sectors));
    }
    return result == 0 || fail_with(result);
}

// Waits until a sector erase or page program is over. Flashes marked for it are then also sent a
// flag-status read; the second byte gives the clocks for the answer, and only the client's result
// is used.
int PGME_ASC_ALGORITHM::finish_write(unsigned long limit)
{
    int result = poll_ready(limit);
    if (result == 0 && m_flag_status_after_write)
    {
        const std::uint8_t flag_command[2] = {ASC_OP_READ_FLAG_STATUS, 0x00};
        result = send(flag_command, 16);
    }
    return result;
}

void PGME_ASC_ALGORITHM::build_rev_data()
{
    // Built once and then shared by program and verify, whichever comes first. Data set on the
    // element afterwards is not picked up.
    if (!m_rev_data.empty())
        return;
    const std::uint64_t total = file_bit_count() / 8;
    // Past the file's data the device's bytes are blank; a word program pads an odd count with a
    // blank byte.
    m_rev_data.assign(static_cast<std::size_t>(total + (total & 1)), ASC_BLANK);
    const PGM_CHAIN_ELEMENT* first = element();
    const PGMIO_BITFIELD* bitfield = first ? first->get_bitfield() : nullptr;
    if (bitfield && !bitfield->primary().bytes.empty())
    {
        // Copies the smaller of the device size and the data present. Data shorter than the device
        // leaves blank bytes behind it, which program skips and verify expects to read as 0xFF.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total, bitfield->primary().bytes.size()));
        bit_reverse_copy(bitfield->get_base_address(), m_rev_data.data(), n);
    }
    if (m_rev_data.empty())
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "m_rev_data != NULL", __LINE__);
}

bool PGME_ASC_ALGORITHM::program()
{
    set_percent_complete(0);
    if (file_bit_count() % 8 != 0)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "(asc_bit_count % 8) == 0", __LINE__);
    const PGMIO_PCF_FILE_INFO* info = file_info();
    const unsigned page = info ? info->page_size : 0;
    pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, ASC_DEVICE_NUMBER);
    build_rev_data();
    const std::uint64_t file_bytes = file_bit_count() / 8;
    const std::uint64_t total = used_bytes(false);
    if (total != file_bytes)
    {
        pgme_post_message(WPGME_PGME_SPI_SPECIAL_SUPPORT, 16, 8, ASC_DEVICE_NUMBER);
        // Called only for the line it writes to the trace; the size itself is already in `total`.
        used_bytes(true);
    }

    // True while the next word has to carry its address. program_page clears it when a word
    // sequence starts and sets it again when a blank or unselected word breaks the sequence.
    bool first_word = true;
    // Kept apart from `result`: it marks an error that has been reported already, so the stage
    // only unlocks, while a client result still has to go through fail_with.
    bool failed = false;
    int result = 0;
    std::uint64_t pos = 0;
    while (pos < total && result == 0 && !failed)
    {
        if (user_stop())
        {
            unlock();
            return false;
        }
        // A word is always two bytes, even at an odd end, where build_rev_data has added a blank
        // byte. The position can then pass the total by one, which is why the progress below is
        // capped.
        const unsigned n = m_word_program ? 2 : static_cast<unsigned>(std::min<std::uint64_t>(page, total - pos));
        result = program_page(static_cast<std::uint32_t>(pos), n, first_word, failed);
        pos += n;
        set_percent_complete(percent_of(std::min(pos, total), total));
    }
    if (failed)
    {
        unlock();
        return false;
    }
    if (result != 0)
        return fail_with(result);
    // A word sequence stays open in the flash until a write disable ends it; without this, the
    // commands after it would be taken for part of the sequence.
    if (m_word_program && !write_disable())
    {
        unlock();
        return false;
    }
    return true;
}

// One page (or one word) at pos: skipped when blank or outside the selected ranges. The client's
// result; `failed` set when a write enable failed (already reported).
int PGME_ASC_ALGORITHM::program_page(std::uint32_t pos, unsigned n, bool& first_word, bool& failed)
{
    // Only the bytes of the blocks asked for are written: a blank byte leaves the flash's as it is.
    std::vector<std::uint8_t>& data = m_page;
    // Also sets the active flags for this page. Pages that no element asks for are treated like
    // blank ones and never sent.
    const bool selected = select_address(pos, n, PGM_OP_PROGRAM, DEFAULT_STATE);
    if (selected)
    {
        data.assign(n, ASC_BLANK);
        each_asked_part(pos, n, PGM_OP_PROGRAM, [&](std::size_t from, std::size_t count) {
            std::copy_n(m_rev_data.begin() + pos + from, count, data.begin() + from);
        });
    }
    const std::uint8_t end_sequence = ASC_OP_WRITE_DISABLE;
    if (!selected || all_blank(data.data(), n))
    {
        // A word sequence continues only with the next address: any skipped word ends it.
        if (!m_word_program || first_word)
            return 0;
        // The next word that is written starts a new sequence, with its own write enable and
        // address.
        first_word = true;
        return send(&end_sequence, 8);
    }

    // A page, or the first word of a sequence, needs write enable; later words of the sequence go
    // without an address.
    if ((!m_word_program || first_word) && !write_enable())
    {
        failed = true;
        return 0;
    }
    // Room for the opcode, up to four address bytes and the data.
    std::vector<std::uint8_t> command(n + 5);
    // A later word of a sequence has only the opcode before its data, 24 bits in all. The first
    // word carries three address bytes too, 48 bits, and a 256-byte page with three-byte
    // addressing makes 2080 bits.
    unsigned header = 1;
    command[0] = ASC_OP_WORD_PROGRAM;
    if (!m_word_program)
    {
        header = put_address(command.data(), ASC_OP_PAGE_PROGRAM, pos);
    }
    else if (first_word)
    {
        command[1] = static_cast<std::uint8_t>(pos >> 16);
        command[2] = static_cast<std::uint8_t>(pos >> 8);
        command[3] = static_cast<std::uint8_t>(pos);
        header = 4;
        first_word = false;
    }
    std::copy_n(data.begin(), n, command.begin() + header);
    const int result = send(command.data(), 8 * (header + n));
    // A setting can drop the wait, but for word programming only; pages are always polled.
    const bool poll_after = !(m_word_program && cfg_is_on("PGM_ASC_SST_NO_POLL", false));
    return result == 0 && poll_after ? finish_write(POLL_PAGE_PROGRAM) : result;
}

// ---- Examine, blank-check, verify ----

bool PGME_ASC_ALGORITHM::exam()
{
    return read_back(READ_STAGE::EXAMINE);
}

bool PGME_ASC_ALGORITHM::blank_check()
{
    return read_back(READ_STAGE::BLANK_CHECK);
}

bool PGME_ASC_ALGORITHM::verify()
{
    // Verify can run without program before it, so it makes sure that the data to compare with
    // exists.
    build_rev_data();
    return read_back(READ_STAGE::VERIFY);
}

// A flash with the Micron register is read with the plain read opcode, which uses no dummy clocks,
// so the dummy-clock setting in that register cannot shift the data. Others get a fast read with
// one dummy byte, at most six command bytes in all.
int PGME_ASC_ALGORITHM::read_chunk(std::uint32_t address, std::uint8_t* out, unsigned n_bytes)
{
    std::uint8_t command[6];
    unsigned length = put_address(command, m_nv_config_register ? ASC_OP_READ : ASC_OP_FAST_READ, address);
    if (!m_nv_config_register)
        command[length++] = 0x00;
    return send(command, 8 * length, out, 8 * n_bytes);
}

// The shared loop of examine, blank-check and verify. Examine reads the whole used range into an
// image; the other two read only ranges some element asks for and stop at the first difference. A
// user stop or an error gives the lock back before returning.
bool PGME_ASC_ALGORITHM::read_back(READ_STAGE stage)
{
    if (file_bit_count() % 8 != 0)
        pgme_internal_error(ASC_ALGORITHM_SOURCE, "(asc_bit_count % 8) == 0", __LINE__);
    set_percent_complete(0);
    switch (stage)
    {
    case READ_STAGE::EXAMINE: pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, ASC_DEVICE_NUMBER); break;
    case READ_STAGE::BLANK_CHECK: pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, ASC_DEVICE_NUMBER); break;
    case READ_STAGE::VERIFY: pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, "", ASC_DEVICE_NUMBER); break;
    }
    const std::uint64_t total = used_bytes(true);
    // Examine reads into the image of the whole file; its part past the flash stays blank.
    std::vector<std::uint8_t> image(stage == READ_STAGE::EXAMINE ? static_cast<std::size_t>(file_bit_count() / 8) : 0,
                                    ASC_BLANK);
    // Word-programmed flashes are verified two bytes at a time, in the units they were written in.
    const unsigned chunk_limit = stage == READ_STAGE::VERIFY && m_word_program ? 2 : READ_CHUNK;
    const unsigned op_mask = stage == READ_STAGE::VERIFY ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;

    int error = 0;
    for (std::uint64_t pos = 0; pos < total;)
    {
        // A read error from the previous chunk ends the stage here; one from the last chunk is
        // caught by the same test after the loop.
        if (error != 0)
            return fail_with(error);
        if (user_stop())
        {
            unlock();
            return false;
        }
        const unsigned chunk = static_cast<unsigned>(std::min<std::uint64_t>(chunk_limit, total - pos));
        const auto address = static_cast<std::uint32_t>(pos);
        if (stage == READ_STAGE::EXAMINE)
            error = read_chunk(address, image.data() + pos, chunk);
        else if (select_address(address, chunk, op_mask, DEFAULT_STATE) &&
                 !check_chunk(stage, address, chunk, total, error))
        {
            unlock();
            return false;
        }
        pos += chunk;
        set_percent_complete(percent_of(pos, total));
    }
    if (error != 0)
        return fail_with(error);
    // Reached only when every chunk was read, so a broken-off examine leaves the element's data
    // unchanged.
    if (stage == READ_STAGE::EXAMINE)
        store_examined(image);
    return true;
}

// One selected chunk of blank-check or verify: read, and compared only when the read succeeded.
// False when it differs (the failure posted).
bool PGME_ASC_ALGORITHM::check_chunk(READ_STAGE stage, std::uint32_t address, unsigned chunk, std::uint64_t total,
                                     int& error)
{
    const bool verify = stage == READ_STAGE::VERIFY;
    asc_trace(verify ? "Verify at address 0x%.X with total of 0x%.X bytes data"
                     : "Blank-check at address 0x%.X with total of 0x%.X bytes data",
              address, total);
    std::array<std::uint8_t, READ_CHUNK> bytes{};
    error = read_chunk(address, bytes.data(), chunk);
    // True here means only "no difference found"; the caller sees the failed read in `error` and
    // reports it, instead of telling the user of a mismatch.
    if (error != 0)
        return true;
    // Only the bytes of the blocks asked for are compared.
    bool same = true;
    // Offsets are relative to the chunk, while m_rev_data is indexed from the start of the flash,
    // hence the added address. After the first difference the remaining parts are not compared, so
    // a chunk posts one message at most.
    each_asked_part(address, chunk, verify ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK, [&](std::size_t from, std::size_t n) {
        const auto read = bytes.begin() + from;
        same = same && (verify ? std::equal(read, read + n, m_rev_data.begin() + address + from)
                               : all_blank(bytes.data() + from, n));
    });
    if (!same)
        pgme_post_message(verify ? EPGME_DEVICE_VERIFY_ERROR : EPGME_DEVICE_BLANK_CHECK_ERROR, ASC_DEVICE_NUMBER);
    return same;
}

// The examined image, back in file bit order, becomes the element's programming data.
void PGME_ASC_ALGORITHM::store_examined(const std::vector<std::uint8_t>& image)
{
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->primary().bytes.resize(image.size()); // unset until the copy fills it whole
    bit_reverse_copy(image.data(), bitfield->primary().bytes.data(), image.size());
    // The bit count is that of the whole file even for a half-size flash, matching the image,
    // whose upper half was left blank.
    bitfield->primary().n_bits = file_bit_count();
    // The element receives the raw pointer; this method no longer owns the bitfield and must not
    // use or free it afterwards.
    element()->set_bitfield(bitfield.release());
}
