// PGME_SFL_ALGORITHM: the flash commands and registers, the four-byte address mode, the hub's
// geometry and the request for flash access.
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm_common.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_flash_devices.h"

#include <algorithm>

using namespace pgme_msg;
using namespace pgme_sfl;

namespace
{
// Node instructions.
constexpr std::uint32_t NODE_ADDRESS_MODE = 273;
// Two methods write the 8-bit field behind this instruction: select_cascaded_flash puts a one-hot
// chip select there, set_command_gate puts GATE_OPEN or 0.
constexpr std::uint32_t NODE_CONTROL = 0xA00;
// An enhanced loader is asked for access with this value in request_flash_access, and
// set_address_mode_bits loads it again as its last step.
constexpr std::uint32_t NODE_ACCESS = 0xFFF;
constexpr std::uint32_t NODE_LEGACY_ACCESS = 2;

// Written through write_flash_register as an 8-bit register: 0x80 enters the four-byte mode, 0x00
// leaves it.
constexpr std::uint8_t OP_BANK_REGISTER = 0x17;
constexpr std::uint8_t OP_ENTER_FOUR_BYTE = 0xB7;
constexpr std::uint8_t OP_EXIT_FOUR_BYTE = 0xE9;

// Five seconds. With a pause of 10000 us between polls that is at most about 500 polls, fewer once
// the time of the scans is added.
constexpr unsigned long long GRANT_LIMIT_US = 5000000;
// Between two access polls, so that a loader that never grants runs into the time limit.
constexpr unsigned long GRANT_POLL_US = 10000;

// Gives the width needed to hold a value: 5 is shifted to 2, 1 and 0, so it needs 3 bits, and 0
// needs none. The shift stays far below the width of the type because the caller passes an 8-bit
// node count.
unsigned significant_bits(unsigned value)
{
    unsigned bits = 0;
    while (value >> bits)
        ++bits;
    return bits;
}
} // namespace

// ---- Commands ----

bool PGME_SFL_ALGORITHM::send_flash_command(std::uint8_t opcode)
{
    // A legacy loader streams the command in one go, in a field one bit longer than the opcode. An
    // enhanced loader takes it in two halves, first a load and then an execute, each behind its
    // own node instruction.
    if (!m_enhanced) {
        size_fields_active(9);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(opcode, 8));
        return stream_legacy();
    }
    // The fields are built again before each half, so neither scan depends on what loading the
    // instructions in between left in them. The opcode is bit-reversed to go out most significant
    // bit first: 0x06 is stored as 0x60.
    const auto fill = [this, opcode] {
        size_fields_active(8);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(opcode, 8));
    };
    // A load that did not arrive would have the execute half run whatever opcode the loader held.
    if (!load_node_ir(NODE_LOAD_OPCODE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(NODE_EXECUTE_OPCODE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    return scan_chain(false);
}

// Sends its own write enable, so callers need not, then shifts the opcode and value twice: once to
// load them, once to execute. The same value goes to each active device.
bool PGME_SFL_ALGORITHM::write_flash_register(std::uint8_t opcode, unsigned bits, std::uint32_t value)
{
    if (!send_flash_command(OP_WRITE_ENABLE))
        return false;
    if (bits != 8 && bits != 16)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "write_count == 8 || write_count == 16", __LINE__);
    // The field is the 8-bit opcode followed by the value, so 16 or 24 bits in all.
    const auto fill = [&] {
        size_fields_active(bits + 8);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                pack_command(opcode, chain()[i]->pdata, bits, value);
    };
    trace("Initiate flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, bits, value);
    if (!load_node_ir(bits == 8 ? NODE_LOAD_8 : NODE_LOAD_16) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    if (!scan_chain(false))
        return false;
    // Each register width has its own pair of node instructions; the execute half must use the one
    // that matches the load half.
    if (!load_node_ir(bits == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    return scan_chain(false);
}

// Judge the outcome by the return value, not by the value read: after a failure it is 0 or all
// ones, depending on the step that failed. With no active device the call succeeds and the value
// is 0.
bool PGME_SFL_ALGORITHM::read_flash_register(std::uint8_t opcode, unsigned bits, std::uint32_t& value)
{
    if (bits != 8 && bits != 16)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "read_count == 8 || read_count == 16", __LINE__);
    value = 0;
    // The length is a parameter because the two halves differ: the load half shifts opcode and
    // data bits, the execute half one bit more.
    const auto fill = [&](unsigned length) {
        size_fields_active(length);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(opcode, 8));
    };
    if (!load_node_ir(bits == 8 ? NODE_LOAD_8 : NODE_LOAD_16) || !load_chain_ir(PGM_INSTR_USER0, true)) {
        value = ~0u;
        return false;
    }
    fill(bits + 8);
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(bits == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16) || !load_chain_ir(PGM_INSTR_USER0, true)) {
        value = ~0u;
        return false;
    }
    bool ok = true;
    // The first active device in chain order supplies the answer. A caller that wants a certain
    // device's register must leave that one active alone.
    for (unsigned i = 0; i < size() && ok; ++i) {
        if (!m_op_mask[i].active())
            continue;
        fill(bits + 9);
        ok = scan_stream(i, bits + 9);
        const PGM_BIT_ARRAY& in = chain()[i]->vdata;
        // The register arrives most significant bit first, behind nine leading bits. For an 8-bit
        // read, bit 0 is taken from capture bit 16 and bit 7 from capture bit 9.
        for (unsigned b = 0; ok && b < bits; ++b)
            value |= std::uint32_t(in.get_bit(bits + 8 - b)) << b;
        break;  // the frame carries one device's answer
    }
    trace("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, bits, value);
    return ok;
}

// Each flash gets its record's status value; bank-register flashes are left out. No write enable.
bool PGME_SFL_ALGORITHM::write_status_register()
{
    // The record test also protects the fill below, which reads the status value from the record
    // without a further check.
    const auto takes_part = [this](unsigned i) {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
        return m_op_mask[i].active() && record && !record->spansion_kind;
    };
    const auto fill = [&] {
        // As with single commands, the legacy field is one bit longer than the enhanced one: 17
        // bits against 8 of opcode plus 8 of status.
        size_fields(m_enhanced ? 16 : 17, takes_part);
        for (unsigned i = 0; i < size(); ++i)
            if (takes_part(i))
                pack_command(OP_WRITE_STATUS, chain()[i]->pdata, 8, m_flash_manager->get_record(i)->status_value);
    };
    if (!m_enhanced) {
        fill();
        return stream_legacy();
    }
    if (!load_node_ir(NODE_LOAD_8) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(NODE_EXECUTE_8) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    return scan_chain(false);
}

// Makes one flash behind a device the target of the commands that follow. The device must be
// active and the chip select must lie below both its reported count and MAX_CASCADED_FLASHES. The
// other devices keep their selection.
bool PGME_SFL_ALGORITHM::select_cascaded_flash(unsigned device_index, unsigned chip_select)
{
    if (device_index >= size() || !m_op_mask[device_index].active() ||
        chip_select >= std::min(m_chip_select_count[device_index], MAX_CASCADED_FLASHES))
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "device_index < n_devices && m_op_mask[device_index].active && ncs < "
                                                  "PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT",
                            __LINE__);
    if (!load_node_ir_at(NODE_CONTROL, device_index) || !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    size_fields_at(8, device_index);
    // The chip select goes out one-hot and, unlike an opcode, not bit-reversed: chip select 2 is
    // sent as 0x04.
    chain()[device_index]->pdata.set_data_in_dword(0, 8, 1u << chip_select);
    if (!scan_chain(false))
        return false;
    // Noted after the scan succeeded, so a failed switch leaves the earlier selection on record.
    if (device_index < m_selected_flash.size())
        m_selected_flash[device_index] = chip_select;
    return true;
}

// Writes GATE_OPEN or 0 to each active device. set_four_byte_mode opens the gate before its first
// flash command and closes it after its last.
bool PGME_SFL_ALGORITHM::set_command_gate(bool on)
{
    if (!load_node_ir(NODE_CONTROL) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    size_fields_active(8);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, 8, on ? GATE_OPEN : 0);
    return scan_chain(false);
}

// Tells the loader, with one bit per device, which address width to use; the flashes themselves
// are switched by set_four_byte_mode.
bool PGME_SFL_ALGORITHM::set_address_mode_bits(bool four_byte)
{
    if (!load_node_ir(NODE_ADDRESS_MODE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    size_fields_active(1);
    // The loop covers the whole chain: an inactive device, or one that does without four-byte
    // addresses, gets 0 even when the mode is being turned on.
    for (unsigned i = 0; i < size(); ++i)
        chain()[i]->pdata.set_bit(0, four_byte && m_op_mask[i].active() && needs_four_byte(i));
    // The result is kept rather than returned at once, so that the device state is reset and the
    // access instruction loaded after a failed scan too.
    const bool written = scan_chain(false);
    set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
    // The load stands first in the condition; the other way round, a failed scan would skip it.
    return load_node_ir(NODE_ACCESS) && written;
}

// Every cascaded flash behind a device takes the command: the mode is a state of each flash.
bool PGME_SFL_ALGORITHM::set_four_byte_mode(bool enter, bool only_where_needed)
{
    if (!set_command_gate(true) || !send_flash_command(OP_WRITE_ENABLE))
        return false;
    // Taken before the flags are narrowed below: these are the devices that received the write
    // enable, and disable_writes_of_others needs that list.
    const std::vector<bool> enabled = active_positions(DEFAULT_STATE);
    std::vector<unsigned> taking_part;
    for (unsigned i = 0; i < size(); ++i) {
        // Entering concerns the devices that need four-byte addresses. Leaving with
        // only_where_needed narrows them further to those for which leaves_four_byte_mode holds.
        bool takes = m_op_mask[i].active() && needs_four_byte(i);
        if (takes && !enter && only_where_needed)
            takes = leaves_four_byte_mode(i);
        m_op_mask[i].set_active(takes);
        if (takes)
            taking_part.push_back(i);
    }
    bool ok = true;
    // After a failure the inner loop does no more work, but each pass still pairs its backup with
    // a restore, so the active flags come out right.
    for (const unsigned i : taking_part) {
        backup_active_devices();
        m_op_mask[i].set_active(true);
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
        // A flash count of 0 is treated as one flash, on chip select 0.
        for (unsigned cs = 0; ok && cs < std::max(1u, flash_count(i)); ++cs) {
            ok = select_cascaded_flash(i, cs);
            // A bank-register write takes no write enable and leaves the one before it latched.
            if (ok && record->spansion_kind)
                ok = write_flash_register(OP_BANK_REGISTER, 8, enter ? 0x80 : 0x00) &&
                     send_flash_command(OP_WRITE_DISABLE);
            else if (ok)
                ok = send_flash_command(OP_WRITE_ENABLE) &&
                     send_flash_command(enter ? OP_ENTER_FOUR_BYTE : OP_EXIT_FOUR_BYTE);
        }
        // A device with several flashes is handed back with chip select 0 selected.
        if (ok && flash_count(i) > 1)
            ok = select_cascaded_flash(i, 0);
        restore_active_devices();
    }
    return ok && disable_writes_of_others(enabled, taking_part) && set_command_gate(false);
}

// The devices that took no part in a switch of the address mode keep the write enable the whole
// chain was sent: cleared again, so that every flash leaves the switch as it came to it. The active
// flags stay those of the devices that took part.
bool PGME_SFL_ALGORITHM::disable_writes_of_others(const std::vector<bool>& enabled,
                                                  const std::vector<unsigned>& taking_part)
{
    // With devices 0 and 1 enabled and device 0 taking part, the write disable goes to device 1
    // alone, and on return device 0 alone is active.
    const auto took_part = [&](unsigned i) {
        return std::find(taking_part.begin(), taking_part.end(), i) != taking_part.end();
    };
    bool any = false;
    for (unsigned i = 0; i < size(); ++i) {
        const bool other = enabled[i] && !took_part(i);
        m_op_mask[i].set_active(other);
        any = any || other;
    }
    // With no other device there is nothing to send, and the call succeeds.
    const bool ok = !any || send_flash_command(OP_WRITE_DISABLE);
    // Set back before the result is returned, so the flags are right after a failed command too.
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(took_part(i));
    return ok;
}

// Finds the loader node on each active device and records what request_flash_access needs to
// address it: node number, width of the node number and width of the node instruction. Fails at
// the first device on which no loader node is found.
bool PGME_SFL_ALGORITHM::scan_hub_geometry()
{
    m_hub_scanned = true;
    // Inactive devices keep zeros here.
    m_hub_address_bits.assign(size(), 0);
    m_node_address.assign(size(), 0);
    m_node_ir_bits.assign(size(), 0);
    for (unsigned position = 0; position < size(); ++position) {
        if (!m_op_mask[position].active())
            continue;
        if (!load_chain_ir_at(PGM_INSTR_USER1, position, false))
            return false;
        size_fields_at(64, position);
        if (!scan_chain(false) || !load_chain_ir_at(PGM_INSTR_USER0, position, false))
            return false;
        // A 32-bit word arrives as eight scans of four bits, lowest first: scans giving 0xE and
        // then 0x6 make 0x6E. Successive calls read successive words, so the order of reads
        // matters.
        const auto read_word = [&](std::uint32_t& word) {
            word = 0;
            for (unsigned nibble = 0; nibble < 8; ++nibble) {
                size_fields_at(4, position);
                if (!scan_chain(true))
                    return false;
                word |= chain()[position]->vdata.get_data_in_dword(0, 4) << (4 * nibble);
            }
            return true;
        };
        std::uint32_t hub = 0;
        if (!read_word(hub))
            return false;
        // The hub word holds the instruction width in bits 0 to 7, the manufacturer in bits 8 to
        // 17 and the number of nodes in bits 19 to 26.
        const unsigned nodes = (hub >> 19) & 0xFF;
        m_node_ir_bits[position] = int(hub & 0xFF);
        // Nodes are numbered from 1, so the address must be wide enough for the count itself: 4
        // nodes take 3 bits.
        m_hub_address_bits[position] = int(significant_bits(nodes));
        bool found = false;
        for (unsigned node = 1; node <= nodes && !found; ++node) {
            std::uint32_t word = 0;
            if (!read_word(word))
                return false;
            // The manufacturer comes from the hub word and the type from the node's own word. The
            // first match ends the search.
            found = ((hub >> 8) & 0x3FF) == SFL_LOADER_MANUFACTURER && ((word >> 19) & 0xFF) == LOADER_NODE_TYPE;
            if (found) {
                m_node_address[position] = int(node);
                if (m_versions_from_scan) {
                    // The version sits in the top five bits. Versions 1 to 3 are enhanced, and 2
                    // and 3 are speed-mode as well. Both flags belong to the whole object, not to
                    // one device.
                    const int version = int(word >> 27);
                    m_enhanced = version >= 1 && version <= 3;
                    m_speed_mode = is_speed_version(version);
                }
            }
        }
        trace("Device %d has %d nodes (extra %d bits), which SFL active at node %d, hub ir length is %d",
              position + 1, nodes, m_hub_address_bits[position], m_node_address[position], m_node_ir_bits[position]);
        if (!found)
            return false;
    }
    return true;
}

// Repeats the access request until the active devices have all granted it, time runs out or a scan
// fails. It relies on the geometry that scan_hub_geometry stored.
bool PGME_SFL_ALGORITHM::request_flash_access()
{
    if (!load_chain_ir(PGM_INSTR_USER1, false))
        return false;
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    const std::uint32_t request = m_enhanced ? NODE_ACCESS : NODE_LEGACY_ACCESS;
    const unsigned long long started = gen_clock_now_us();
    bool granted_all = false;
    for (unsigned pass = 0;; ++pass) {
        for (unsigned i = 0; i < size(); ++i) {
            const unsigned ir_bits = active[i] ? unsigned(m_node_ir_bits[i]) : 0;
            // The instruction takes the low bits and the node number follows. With 12 instruction
            // bits and 2 address bits the field has 14 bits, the node number in bits 12 and 13. An
            // inactive device contributes a single bit.
            const unsigned length = active[i] ? ir_bits + unsigned(m_hub_address_bits[i]) : 1;
            chain()[i]->pdata = PGM_BIT_ARRAY(length);
            chain()[i]->vdata = PGM_BIT_ARRAY(length);
            if (active[i]) {
                chain()[i]->pdata.set_data_in_dword(0, ir_bits, request);
                chain()[i]->pdata.set_data_in_dword(ir_bits, unsigned(m_hub_address_bits[i]), unsigned(m_node_address[i]));
            }
        }
        // Still false at this point, since a pass that sets it to true returns straight away.
        if (!scan_chain(true))
            return granted_all;
        // Starting from true keeps inactive devices out of the failure messages below.
        std::vector<bool> granted(size(), true);
        // The first pass just places the request; what is captured while it is shifted in cannot
        // yet answer it.
        if (pass > 0) {
            granted_all = true;
            for (unsigned i = size(); i-- > 0;) {
                if (!active[i])
                    continue;
                const std::uint32_t status = chain()[i]->vdata.get_data_in_dword(0, 32);
                // The grant is status bit 11 on an enhanced loader and bit 3 on a legacy one.
                granted[i] = (status >> (m_enhanced ? 11 : 3)) & 1;
                if (m_enhanced) {
                    m_try_multi_io_recovery[i] = (status >> 10) & 1;
                    if (pass == 1) {
                        // Bits 6 to 9 carry the number of chip selects, taken once, from the first
                        // answer. A status of 0x880 means granted with 2 chip selects; a count
                        // outside 1 to 8 becomes 1.
                        const unsigned selects = (status >> 6) & 0xF;
                        m_chip_select_count[i] = selects >= 1 && selects <= 8 ? selects : 1;
                    }
                }
                granted_all = granted_all && granted[i];
            }
            if (granted_all)
                return true;
        }
        // Tested after the answer has been looked at, so a grant that arrives late still counts.
        if (gen_clock_now_us() - started > GRANT_LIMIT_US) {
            for (unsigned i = 0; i < size(); ++i)
                if (!granted[i])
                    pgme_post_message(EPGME_SFL_GRANTED_FAILED, i + 1);
            return false;
        }
        if (!delay_us(GRANT_POLL_US))
            return false;
    }
}
