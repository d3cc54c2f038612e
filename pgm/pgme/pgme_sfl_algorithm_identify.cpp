// PGME_SFL_ALGORITHM: the identification of the flashes (silicon and JEDEC IDs), the recovery
// of multi-line protocols, the configuration registers and the file checked against each flash.
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm_common.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_asc_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_flash_devices.h"

#include <algorithm>

using namespace pgme_msg;
using namespace pgme_sfl;

namespace
{
// Node instructions.
constexpr std::uint32_t NODE_LOAD_SILICON_ID = 2;
// Each ID read uses a LOAD and an EXECUTE node instruction in turn: load_flash_id_read scans under
// the first, read_flash_id under the second.
constexpr std::uint32_t NODE_EXECUTE_SILICON_ID = 32;
constexpr std::uint32_t NODE_LOAD_JEDEC = 1024;
constexpr std::uint32_t NODE_EXECUTE_JEDEC = 2048;
constexpr std::uint32_t NODE_PIN_SEQUENCE = 0xAAA;
constexpr std::uint32_t NODE_PIN_SEQUENCE_END = 0xFFF;
// All five pin bits are set. send_multi_io_command puts this state before, between and after its
// two commands, and scans each state as a 5-bit field.
constexpr std::uint8_t PINS_DESELECTED = 0x1F;

constexpr std::uint8_t OP_WRITE_NV_CONFIG = 0xB1;
constexpr std::uint8_t OP_READ_NV_CONFIG = 0xB5;
constexpr std::uint8_t OP_JEDEC_ID = 0x9F;
constexpr std::uint8_t OP_SILICON_ID = 0xAB;
constexpr std::uint8_t OP_WRITE_VOLATILE_CONFIG = 0x81;
constexpr std::uint8_t OP_WRITE_ENHANCED_VOLATILE_CONFIG = 0x61;

// 0x10000000 bits is 256 Mbit, or 32 MByte. check_file_against_flash compares both the file size
// and the flash density with it.
constexpr std::uint64_t LARGE_FILE_BITS = 0x10000000;
} // namespace

// ---- Identification ----

bool PGME_SFL_ALGORITHM::load_flash_id_read(unsigned device_index, bool jedec)
{
    // This is the first half of an ID read. read_flash_id must follow with the same device and the
    // same jedec flag, because it is the step that scans the answer out and looks it up.
    trace(jedec ? "Load read device ID instruction Device %d" : "Load read siid instruction Device %d", device_index);
    if (!load_node_ir_at(jedec ? NODE_LOAD_JEDEC : NODE_LOAD_SILICON_ID, device_index) ||
        !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    size_fields_at(jedec ? 32 : 40, device_index);
    // The opcode is stored bit-reversed, so its top bit lands in bit 0 of the field: 0x9F goes in
    // as 0xF9 and 0xAB as 0xD5. take_id_bytes undoes the same reversal on the captured bytes.
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(jedec ? OP_JEDEC_ID : OP_SILICON_ID, 8));
    return scan_chain(false);
}

// With jedec set, the result comes straight from map_jedec_id and nothing is posted here. Without
// it, a silicon ID missing from the database leads to a complete JEDEC load and read, and
// silicon_id_found then reports on the combined result. The recursion is one level deep, since the
// JEDEC call returns before it reaches the fallback. A failed scan returns false without trying
// JEDEC.
bool PGME_SFL_ALGORITHM::read_flash_id(unsigned device_index, bool jedec)
{
    trace(jedec ? "Push read device ID instruction Device %d" : "Push siid instruction Device %d", device_index);
    const unsigned bits = jedec ? 33 : 41;
    if (!load_node_ir_at(jedec ? NODE_EXECUTE_JEDEC : NODE_EXECUTE_SILICON_ID, device_index) ||
        !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    size_fields_at(bits, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(jedec ? OP_JEDEC_ID : OP_SILICON_ID, 8));
    if (!scan_stream(device_index, bits))
        return false;
    std::array<std::uint8_t, 3> id = take_id_bytes(device_index);
    if (jedec)
        return map_jedec_id(device_index, id);
    bool match = m_flash_manager->flash_id_database_mapping(true, device_index, id.data());
    if (!match)
        match = load_flash_id_read(device_index, true) && read_flash_id(device_index, true);
    return silicon_id_found(device_index, match);
}

// The last 24 captured bits of the device's incoming array: A (the last byte), B and C.
std::array<std::uint8_t, 3> PGME_SFL_ALGORITHM::take_id_bytes(unsigned device_index)
{
    const PGM_BIT_ARRAY& in = chain()[device_index]->vdata;
    const unsigned bits = unsigned(in.get_size());
    // Bytes are counted back from the end, so one routine serves both field widths. With 33 bits,
    // A is bits 25 to 32, B is 17 to 24 and C is 9 to 16; with 41 bits, each range moves up by
    // eight. The array must hold at least 24 bits, or the unsigned positions wrap around.
    const auto byte_ending_at = [&in](unsigned last) {
        return std::uint8_t(reverse_bits(in.get_data_in_dword(last - 7, 8), 8));
    };
    const std::uint8_t a = byte_ending_at(bits - 1);
    const std::uint8_t b = byte_ending_at(bits - 9);
    const std::uint8_t c = byte_ending_at(bits - 17);
    // A ends up in the highest byte: A = 0x18, B = 0x20, C = 0x01 gives 0x182001. The trace below
    // lists the same bytes in the opposite order.
    m_last_flash_id = std::uint32_t(a) << 16 | std::uint32_t(b) << 8 | c;
    trace("Memory info 0x%X, 0x%X, 0x%X", c, b, a);
    return {a, b, c};
}

// Looks the three bytes up as a JEDEC ID. The lookup also selects the device's record, which the
// code below and the callers fetch through get_record, so a match must be settled here before
// anyone reads the record.
bool PGME_SFL_ALGORITHM::map_jedec_id(unsigned device_index, const std::array<std::uint8_t, 3>& id)
{
    bool match = m_flash_manager->flash_id_database_mapping(false, device_index, id.data());
    // Parts that answer the same three bytes are told apart by the fifth.
    if (match && m_flash_manager->needs_fifth_id_byte(device_index)) {
        std::uint8_t fifth = 0;
        match = read_fifth_id_byte(device_index, fifth) && m_flash_manager->map_fifth_id_byte(device_index, fifth);
        // The three-byte lookup has already chosen a record by now. If the fifth byte cannot be
        // read or fits no part, that choice is withdrawn so that the device is not left mapped to
        // a part it may not be.
        if (!match)
            m_flash_manager->set_flash_mapping_index(device_index, PGMDEV_FLASH_MANAGER::NO_RECORD);
    }
    if (match) {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
        trace("Device %d has flash %s - %d Mbits, %d KBytes sector, %d die", device_index + 1,
              m_flash_manager->sfl_get_device_name(device_index), record->size_bits >> 20,
              record->sector_size / 1024, record->die_count);
    }
    return match;
}

// The end of a silicon-ID read: the error for an unknown flash, or the ID shown.
bool PGME_SFL_ALGORITHM::silicon_id_found(unsigned device_index, bool match)
{
    // The error is held back in three cases: a name query is running, identify_device has deferred
    // it until recovery has been tried, or the device already has a counted flash, in which case
    // an unanswered chip select just means there are no more.
    if (!match) {
        if (!m_identify_only && !m_defer_id_error && flash_count(device_index) == 0)
            pgme_post_message(EPGME_DEVICE_SIID_ERROR, device_index + 1);
        return false;
    }
    if (!m_identify_only) {
        // Only the first four characters of each name are compared, so longer names that begin the
        // same way match too. The result affects nothing but which of the record's two IDs is
        // displayed.
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
        const bool own_quad_part = m_flash_manager->sfl_get_manufacturer_name(device_index).compare(0, 4, "DORV") == 0 &&
                                   m_flash_manager->sfl_get_device_name(device_index).compare(0, 4, "KRNQ") == 0;
        pgme_post_message(IPGME_DISPLAY_SIID, device_index + 1,
                          safe_format("0x%X", own_quad_part ? record->alt_silicon_id : record->silicon_id));
    }
    return true;
}

// Legacy loaders: every active device takes the read; the device at the index is identified.
bool PGME_SFL_ALGORITHM::read_legacy_id(unsigned device_index, bool jedec)
{
    // These are the widths read_flash_id uses, so take_id_bytes finds the ID at the end of the
    // capture here as well.
    size_fields_active(jedec ? 33 : 41);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(jedec ? OP_JEDEC_ID : OP_SILICON_ID, 8));
    if (!stream_legacy())
        return false;
    return true;
}

// Silicon ID first, then JEDEC, as in read_flash_id. The difference is that here a failed scan
// also leads to the JEDEC attempt, and silicon_id_found is reached in every case.
bool PGME_SFL_ALGORITHM::read_silicon_id_legacy(unsigned device_index)
{
    bool match = false;
    if (read_legacy_id(device_index, false)) {
        std::array<std::uint8_t, 3> id = take_id_bytes(device_index);
        match = m_flash_manager->flash_id_database_mapping(true, device_index, id.data());
    }
    if (!match)
        match = read_jedec_id_legacy(device_index);
    return silicon_id_found(device_index, match);
}

bool PGME_SFL_ALGORITHM::read_jedec_id_legacy(unsigned device_index)
{
    return read_legacy_id(device_index, true) && map_jedec_id(device_index, take_id_bytes(device_index));
}

// A legacy loader drives one flash: each device is read on its own.
bool PGME_SFL_ALGORITHM::identify_legacy()
{
    // The saved list decides which devices to visit, because the loop itself switches the active
    // marks on and off one at a time. A failure ends the loop but still passes through the restore
    // at the end.
    backup_active_devices();
    bool result = true;
    for (unsigned position = 0; position < size() && result; ++position) {
        if (!m_backup_active_device[position])
            continue;
        trace("Reading ID of Device %d", position);
        m_op_mask[position].set_active(true);
        result = read_silicon_id_legacy(position);
        if (result) {
            // This path probes no further chip selects, so both counts are fixed at one. The
            // counts and the mapping fill the same fields that identify_device fills for enhanced
            // loaders.
            m_chip_select_count[position] = 1;
            m_flash_count[position] = 1;
            m_first_flash_mapping[position] = int(m_flash_manager->get_flash_mapping_index(position, false));
            // The order matters: a flash accepts a status register write only after a write
            // enable, and the delay gives that write time to finish before the next command.
            if (m_flash_manager->get_record(position)->unprotect_after_id)
                result = send_flash_command(OP_WRITE_ENABLE) && write_status_register() &&
                         delay_us(UNPROTECT_DELAY_US);
        }
        m_op_mask[position].set_active(false);
    }
    restore_active_devices();
    return result;
}

// Reads the nonvolatile configuration, compares it with what the mode and address width call for,
// and writes only when they differ, so a flash that is already set up is not rewritten.
// identify_device does not use the result, so a failure here does not stop the identification.
bool PGME_SFL_ALGORITHM::configure_micron_nvcr(unsigned position)
{
    const PGME_MICRON_NV_CONFIG wanted = pgme_micron_nv_config(m_asc_mode_info[position], needs_four_byte(position));
    std::uint32_t now = 0;
    if (!read_flash_register(OP_READ_NV_CONFIG, 16, now))
        return false;
    const std::uint16_t read = std::uint16_t(now);
    if (wanted.matches(read))
        return dump_micron_registers();
    const std::uint16_t value = wanted.to_write(read);
    // The low byte is printed first and only the bits under the mask are shown: a masked value of
    // 0xABCD appears as 0xCD, 0xAB.
    trace("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", (value & wanted.mask) & 0xFF,
          (value & wanted.mask) >> 8, (read & wanted.mask) & 0xFF, (read & wanted.mask) >> 8);
    return write_flash_register(OP_WRITE_NV_CONFIG, 16, value) && wait_ready(1) && dump_micron_registers();
}

// A flash configuration left in quad or dual protocol ignores single-line reads: its protocol is
// set back clocking the commands over four, then two data lines.
bool PGME_SFL_ALGORITHM::recover_multi_io()
{
    // The pin sequence goes to every active device, but only the first active one is read back to
    // judge success, so exactly one may be active. identify_flashes ensures this by activating one
    // position at a time.
    if (get_total_active() != 1)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "this->get_total_active() == 1", __LINE__);
    for (const unsigned mode : {4u, 2u}) {
        // The member keeps the last mode tried: the one that worked on success, and 2 after both
        // have failed.
        m_multi_io_mode = mode;
        trace(mode == 4 ? "Trying Numonyx Quad Mode" : "Trying Numonyx Dual Mode");
        bool ok = send_multi_io_command(OP_WRITE_NV_CONFIG, 16, 0xCFEF, mode);
        // A fixed wait of 200 ms follows the nonvolatile write, where configure_micron_nvcr calls
        // wait_ready instead. With the delay on the left of &&, the wait happens even if the send
        // failed, while the later sends are skipped once ok is false.
        ok = delay_us(200000) && ok;
        ok = ok && send_multi_io_command(OP_WRITE_VOLATILE_CONFIG, 8, 0xC8, mode);
        ok = delay_us(1) && ok;
        ok = ok && send_multi_io_command(OP_WRITE_ENHANCED_VOLATILE_CONFIG, 8, 0xCF, mode);
        ok = delay_us(1) && ok;
        ok = ok && dump_micron_registers();
        const unsigned device = first_active();
        // Success is judged by an ordinary ID read, which also maps the flash to its record. A
        // failed attempt in the first mode posts no error, because identify_device keeps
        // m_defer_id_error set until this method returns.
        if (ok && load_flash_id_read(device, false) && read_flash_id(device, false))
            return true;
    }
    return false;
}

unsigned PGME_SFL_ALGORITHM::get_total_active() const
{
    return unsigned(std::count_if(m_op_mask.begin(), m_op_mask.end(), [](const PGME_ALG_OP_MASK& m) { return m.active(); }));
}

unsigned PGME_SFL_ALGORITHM::first_active() const
{
    // With no active device the result is 0, the same as when position 0 is active, so callers
    // must already know that at least one is active.
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            return i;
    return 0;
}

// Write enable and one command with its value, each clocked over `mode` data lines pin by pin.
bool PGME_SFL_ALGORITHM::send_multi_io_command(std::uint8_t opcode, unsigned bits, std::uint32_t value, unsigned mode)
{
    if (mode != 2 && mode != 4)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "mode == 2 || mode == 4", __LINE__);
    // The value is a 32-bit word, so at most four data bytes can be taken from it.
    if (bits / 8 > 4)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "count <= 4", __LINE__);
    // The total is two opcodes, the data and three deselected states. In quad mode with 16 data
    // bits that is 2 * 2 + 4 + 3 = 11 states; in dual mode it is 2 * 4 + 8 + 3 = 19. The smallest
    // case, quad with 8 data bits, gives the 9 checked below.
    const unsigned opcode_clocks = 8 / mode, data_clocks = bits / mode;
    const unsigned total = data_clocks + 2 * opcode_clocks + 3;
    if (total < 9)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "total_clock >= 9", __LINE__);
    std::vector<std::uint8_t> states;
    // Splits one byte into pin states, top bits first because the byte arrives reversed. 0xB1
    // arrives as 0x8D: quad mode yields 0xD then 0x8, and dual mode yields 7, 15, 3, 11, where the
    // two data lines sit in bits 2 and 3 and the two low bits are held high. Bit 4 stays clear in
    // all of these, unlike in the deselected state.
    const auto put = [&](std::uint8_t reversed) {
        for (unsigned k = 0; k < opcode_clocks; ++k) {
            const unsigned lines = (reversed >> (k * mode)) & ((1u << mode) - 1);
            states.push_back(std::uint8_t(mode == 4 ? lines : lines << 2 | 3));
        }
    };
    states.push_back(PINS_DESELECTED);
    put(std::uint8_t(reverse_bits(OP_WRITE_ENABLE, 8)));
    // The deselected state ends the write enable as a command of its own. Without it the flash
    // would take the next opcode as a continuation, and the write would not be enabled.
    states.push_back(PINS_DESELECTED);
    put(std::uint8_t(reverse_bits(opcode, 8)));
    // Data bytes go out lowest first: 0xCFEF is sent as 0xEF, then 0xCF.
    for (unsigned b = 0; b < bits / 8; ++b)
        put(std::uint8_t(reverse_bits((value >> (8 * b)) & 0xFF, 8)));
    states.push_back(PINS_DESELECTED);
    if (states.size() != total)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "total_clock == data_opcode_start", __LINE__);
    if (!load_node_ir(NODE_PIN_SEQUENCE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    // Each pin state is a separate 5-bit scan into every active device, so the order of the vector
    // is the order in which the pins change.
    for (unsigned i = 0; i < total; ++i) {
        size_fields_active(5);
        for (unsigned p = 0; p < size(); ++p)
            if (m_op_mask[p].active())
                chain()[p]->pdata.set_data_in_dword(0, 5, states[i]);
        if (!scan_chain(false))
            return false;
        if (i == opcode_clocks + 2 && !delay_us(1300))
            return false;
    }
    return load_node_ir(NODE_PIN_SEQUENCE_END);
}

bool PGME_SFL_ALGORITHM::dump_micron_registers()
{
    // With the setting off, nothing is read and the result is true, so callers can chain this
    // after a write with && without affecting the outcome.
    if (!cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", false))
        return true;
    struct REGISTER
    {
        std::uint8_t opcode;
        unsigned bits;
    };
    constexpr REGISTER registers[] = {{0xB5, 16}, {0x85, 8}, {0x65, 8}, {0x05, 8}, {0x70, 8}};
    bool ok = true;
    for (const REGISTER& r : registers) {
        std::uint32_t value = 0;
        // The read stands to the left of && so that one failing register does not keep the
        // remaining ones from being read.
        ok = read_flash_register(r.opcode, r.bits, value) && ok;
    }
    return ok;
}

// Quad-SPI configuration of a Spansion flash: quad on, the configuration configuration expects.
// The write takes status 0x00 with it, so a flash whose status holds block-protect bits keeps both
// registers: the protection check before erase then refuses it as it refuses any other flash.
void PGME_SFL_ALGORITHM::check_spansion_config(unsigned position)
{
    std::uint32_t config = 0;
    const bool read = read_flash_register(OP_READ_CONFIG, 8, config);
    trace("Device %d is Spansion Quad SPI - Configuration Register is 0x%02X", position + 1, config);
    // Bits 7 and 1 must be set and bit 6 clear; the other bits are ignored. A failed read leaves
    // config at 0, which does not pass this test, and the code then falls through to the failure
    // trace without writing, because status_read is false.
    if ((config & 0xC2) == 0x82)
        return;
    std::uint32_t status = 0;
    const bool status_read = read && read_flash_register(OP_READ_STATUS, 8, status);
    if (status_read && (status & m_flash_manager->get_record(position)->protect_mask) != 0) {
        trace("Device %d is Spansion Quad SPI - Status Register 0x%02X holds block protection, registers left as they are",
              position + 1, status);
        tell_spansion_registers_kept(safe_format("device chain position %d", position + 1),
                                     m_flash_manager->sfl_get_device_name(position), std::uint8_t(status),
                                     std::uint8_t(config));
        return;
    }
    // Failure is only traced. The method returns nothing, so identification goes on with the flash
    // as it is.
    const bool written = status_read && write_flash_register(OP_WRITE_STATUS, 16, 0x0082) && wait_ready(1);
    trace(written ? "Device %d is Spansion Quad SPI - Successfully overwrite Status/Configuration Register with 0x0082"
                  : "Device %d is Spansion Quad SPI - Fail to overwrite Status/Configuration Register with 0x0082",
          position + 1);
}

void PGME_SFL_ALGORITHM::tell_spansion_registers_kept(const std::string& where, const std::string& part,
                                                      std::uint8_t status, std::uint8_t config)
{
    // The on or off in the message follows this bit alone. A register of 0x02 is reported as quad
    // on, even though check_spansion_config did not accept it because bit 7 is clear.
    constexpr std::uint8_t QUAD_ENABLE = 0x02;
    pgme_post_message(IPGME_JBI_MESSAGE,
                      safe_format("the Spansion flash %s at %s keeps its configuration register 0x%02X (quad mode "
                                  "%s): its status register 0x%02X holds block protection, which the register's "
                                  "write (with status 0x00) would clear",
                                  part, where, unsigned(config), (config & QUAD_ENABLE) ? "on" : "off",
                                  unsigned(status)));
}

// The flashes behind one device, one chip select after the other; ends with chip select 0 selected.
bool PGME_SFL_ALGORITHM::identify_device(unsigned position)
{
    // A chip select count of zero skips the loop, and the device then fails because no flash was
    // counted.
    const unsigned selects = std::min(m_chip_select_count[position], MAX_CASCADED_FLASHES);
    for (unsigned cs = 0; cs < selects; ++cs) {
        if (!select_cascaded_flash(position, cs))
            break;
        // A flash left in a multi-I/O protocol fails the first read; its error waits for the recovery.
        m_defer_id_error = m_try_multi_io_recovery[position];
        bool found = load_flash_id_read(position, false) && read_flash_id(position, false);
        // Recovery runs only for positions marked for it, and only after the normal read has
        // failed. The deferral flag is cleared right after it, ahead of every exit from the loop,
        // so later errors are not swallowed.
        const bool recovered = !found && m_try_multi_io_recovery[position] && recover_multi_io();
        m_defer_id_error = false;
        found = found || recovered;
        if (!found) {
            // This posts the error that was deferred during the reads. It applies to the first
            // flash only; once one has been counted, a silent chip select simply ends the search.
            if (m_try_multi_io_recovery[position] && !m_identify_only && flash_count(position) == 0)
                pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
            break;
        }
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
        // A recovered flash gets its configuration checked whatever its record says, because
        // recovery has just overwritten its registers with fixed values.
        if (!m_identify_only && (record->micron_kind || recovered))
            configure_micron_nvcr(position);
        if (!m_identify_only && record->spansion_kind)
            check_spansion_config(position);
        if (record->unprotect_after_id &&
            !(send_flash_command(OP_WRITE_ENABLE) && write_status_register() && delay_us(UNPROTECT_DELAY_US)))
            return false;
        const int mapping = int(m_flash_manager->get_flash_mapping_index(position, false));
        if (cs == 0) {
            // The first flash sets the reference. Every later one must map to the same database
            // entry, since the device is described by a single record from here on.
            m_first_flash_mapping[position] = mapping;
        } else if (mapping != m_first_flash_mapping[position]) {
            if (!m_identify_only)
                pgme_post_message(EPGME_INCONSISTENT_MULTI_SPI_FLASH, position + 1);
            return false;
        }
        ++m_flash_count[position];
    }
    if (m_flash_count[position] == 0)
        return false;
    // Probing a chip select with no flash can leave the mapping at NO_RECORD, so the entry of the
    // first flash is put back before later stages ask for the record.
    m_flash_manager->set_flash_mapping_index(position, unsigned(m_first_flash_mapping[position]));
    if (m_chip_select_count[position] > 1 && !select_cascaded_flash(position, 0))
        return false;
    return true;
}

// Later stages divide by the record's sector size, density and page size and work in whole bytes.
bool PGME_SFL_ALGORITHM::check_usable_record(unsigned position)
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t bits = file_bits(position);
    if (record && record->sector_size != 0 && record->size_bits != 0 && bits != 0 && bits % 8 == 0 &&
        data_bits(position) % 8 == 0 && page_size(position) != 0)
        return true;
    pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
    return false;
}

// Decides whether the file fits the flashes found. A device with several chip selects needs an
// exact split of the file, while a single flash is judged by density, with exceptions for
// half-size parts and small files.
bool PGME_SFL_ALGORITHM::check_file_against_flash(unsigned position)
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t file = file_bits(position);
    const std::uint64_t density = record->size_bits;
    const unsigned cascaded = chain()[position]->get_asc_cascaded_count();
    if (!check_usable_record(position))
        return false;
    // The count is a divisor below, so zero must not get past this point.
    if (cascaded == 0 || cascaded > MAX_CASCADED_FLASHES)
        pgme_internal_error(SFL_ALGORITHM_SOURCE,
                            "dev != NULL && cascaded_count > 0 && cascaded_count <= PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT", __LINE__);
    if (m_chip_select_count[position] == 1 && cascaded != 1) {
        pgme_post_message(EPGME_DOES_NOT_SUPPORT_MULTI_FLASH, position + 1);
        return false;
    }
    if (m_chip_select_count[position] > 1) {
        // A file of 0x40000000 bits over two flashes needs a density of exactly 0x20000000 and at
        // least two flashes found. Larger flashes are refused as well as smaller ones, and so is
        // any file under 256 Mbit.
        if (file >= LARGE_FILE_BITS && density == file / cascaded && m_flash_count[position] >= cascaded)
            return true;
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
        pgme_post_message(EPGME_MISMATCH_SFL_FLASH_SETUP, position + 1, cascaded, unsigned(file / cascaded >> 20),
                          m_flash_count[position], unsigned(density >> 20));
        return false;
    }
    // A flash smaller than the file passes only as a half-size part with that one file size.
    // Otherwise the refused case is a flash of 256 Mbit or more with a file below that, unless the
    // setting allows it: density 0x10000000 with file 0x8000000 fails, while density 0x8000000
    // with file 0x4000000 passes.
    bool accepted = false;
    if (density < file)
        accepted = record->half_size && file == HALF_SIZE_FILE_BITS;
    else
        accepted = cfg_is_on("PGME_ALLOW_ALL_SMALLER_FILE", false) || density < LARGE_FILE_BITS || file >= LARGE_FILE_BITS;
    if (!accepted)
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
    return accepted;
}

// Works in two passes: every device is identified with only itself active, and only then are the
// files checked. The second pass goes by the saved list, because the active marks have been
// cleared by that time. Both exits restore the marks.
bool PGME_SFL_ALGORITHM::identify_flashes()
{
    backup_active_devices();
    for (unsigned position = 0; position < size(); ++position) {
        if (!m_backup_active_device[position])
            continue;
        m_op_mask[position].set_active(true);
        trace("Reading ID of Device %d", position + 1);
        const bool found = identify_device(position);
        if (found)
            trace("Detected %d flash at device %d", m_flash_count[position], position + 1);
        m_op_mask[position].set_active(false);
        if (!found) {
            restore_active_devices();
            return false;
        }
    }
    bool ok = true;
    if (!m_identify_only)
        for (unsigned position = 0; position < size() && ok; ++position)
            if (m_backup_active_device[position])
                ok = check_file_against_flash(position);
    restore_active_devices();
    return ok;
}

// Returns unsigned(-1) when the hub scan or the flash access request fails, 0 when identification,
// a check or an addressing switch fails, and 1 on success. Callers must tell the two failure
// values apart from 1 rather than test for nonzero.
unsigned PGME_SFL_ALGORITHM::read_silicon_id(int device_index)
{
    (void)device_index;
    // Unlike the lists below, the versions are kept between calls as long as the chain length is
    // unchanged.
    if (m_sfl_version.size() != size())
        m_sfl_version.assign(size(), 0);
    m_try_multi_io_recovery.assign(size(), false);
    m_backup_active_device.assign(size(), false);
    m_asc_mode_info.assign(size(), 0);
    m_chip_select_count.assign(size(), 0);
    m_flash_count.assign(size(), 0);
    m_first_flash_mapping.assign(size(), -1);
    m_blank_sectors_told.assign(size(), false);
    m_selected_flash.assign(size(), 0);
    for (unsigned position = 0; position < size(); ++position) {
        m_asc_mode_info[position] = chain()[position]->get_asc_mode_info();
        if (is_dummy(chain()[position]))
            pgme_post_message(IPGME_DUMMY_PART, position + 1);
    }
    if (!scan_hub_geometry() || !request_flash_access())
        return unsigned(-1);
    // A name query asks about the one position it marked, whatever the chain description asks for.
    if (m_identify_only)
        backup_active_devices();
    set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
    // A loader left in four-byte addressing by an earlier run would place every address wrongly.
    const bool three_byte = set_address_mode_bits(false);
    // The marks are restored before the result is tested, so a failed switch does not leave a name
    // query with the wrong devices active.
    if (m_identify_only)
        restore_active_devices();
    if (!three_byte)
        return 0;
    if (!(m_enhanced ? identify_flashes() : identify_legacy()))
        return 0;
    // A name query needs only the mapping, so it ends before the checks that depend on a file and
    // before any switch to four-byte addressing.
    if (m_identify_only)
        return 1;
    // The later stages divide by the record's sizes and work in whole bytes.
    if (!m_enhanced)
        for (unsigned position = 0; position < size(); ++position)
            if (m_op_mask[position].active() && !check_usable_record(position))
                return 0;
    // The loop does not stop at the first incompatible loader, so each affected device gets its
    // own message. One failure is enough to make the result 0 and skip the switch below.
    unsigned result = 1;
    bool any_four_byte = false;
    for (unsigned position = 0; position < size(); ++position) {
        if (!m_op_mask[position].active())
            continue;
        if (needs_four_byte(position) && m_sfl_version[position] != 3) {
            trace("Device %d must be loaded with SFL version 3", position + 1);
            pgme_post_message(EPGME_INCOMPATIBLE_SFL_IP, 256, position + 1);
            result = 0;
        } else if (result) {
            any_four_byte = any_four_byte || needs_four_byte(position);
        }
    }
    // Four-byte addressing is turned on if at least one active device needs it and no loader was
    // rejected. set_four_byte_mode runs only after set_address_mode_bits has succeeded, and a
    // failure of either makes the result 0.
    if (result && any_four_byte) {
        set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
        const bool four_byte = set_address_mode_bits(true);
        set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
        if (!four_byte || !set_four_byte_mode(true, false))
            result = 0;
    }
    return result;
}
