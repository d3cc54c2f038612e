// PGME_PFL_ALGORITHM: release (end), the JTAG route to the loader, and the flash-name queries.
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_instr.h"

#include <algorithm>
#include <memory>

namespace
{
using pgme_pfl::REG_INFO;
using pgme_pfl::REG_WRITE_DATA;

// One bit array per chain position: `bits` of value for the active positions, one bit for the others.
std::vector<std::unique_ptr<PGM_BIT_ARRAY>> per_position(const std::vector<PGME_ALG_OP_MASK>& masks, unsigned bits,
                                                        uint64_t value)
{
    // A position that is not active still gets its entry, so index and chain position stay equal.
    // One bit is the length of a JTAG bypass register.
    std::vector<std::unique_ptr<PGM_BIT_ARRAY>> arrays;
    for (const PGME_ALG_OP_MASK& mask : masks)
        arrays.push_back(mask.active() ? std::make_unique<PGM_BIT_ARRAY>(bits, value) : std::make_unique<PGM_BIT_ARRAY>(1u, 0u));
    return arrays;
}

// The pointers own nothing. Callers keep the arrays in a local until the scan has returned.
std::vector<const PGM_BIT_ARRAY*> views(const std::vector<std::unique_ptr<PGM_BIT_ARRAY>>& arrays)
{
    std::vector<const PGM_BIT_ARRAY*> out;
    for (const auto& a : arrays)
        out.push_back(a.get());
    return out;
}
} // namespace

// ---- The JTAG route ------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::lock_opened_devices(std::vector<HWL_OPEN*>& handles)
{
    // Collects the handles of the active positions in chain order and locks through the first.
    // False means either that no position was active or that the lock failed; end tells the two
    // apart by whether handles is empty.
    handles.clear();
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        if (m_op_mask[p].active())
            handles.push_back(m_open_ids.at(std::size_t(get_open_index(unsigned(p)))));
    if (handles.empty())
        return false;
    const int error = hwl_lock(handles[0], PGME_LOCK_TIMEOUT_MS, 2);
    if (error != 0)
        report_hwl_error(error);
    return error == 0;
}

// Selects a loader register by a scan under USER1. m_node_register remembers the last code sent,
// so asking for the same register again costs no scan. The callers then switch to USER0 for the
// data, which leaves the register choice in place.
bool PGME_PFL_ALGORITHM::select_register_jtag(HWL_OPEN** handles, uint32_t code)
{
    if (code == m_node_register)
        return true;
    if (m_jtag_instruction != PGM_INSTR_USER1)
    {
        if (!load_instruction(PGM_INSTR_USER1, MODE_WITH_IDLE, nullptr))
            return false;
        m_jtag_instruction = PGM_INSTR_USER1;
    }
    // Six bits are shifted, with bit 5 set above the code: code 0, which end sends last, goes out
    // as 0x20.
    const auto arrays = per_position(m_op_mask, 6, 0x20 | code);
    if (!m_jtag_chain->load_dr(views(arrays), 0, handles, 0))
        return false;
    // Stored only once the scan has succeeded, so after a failure the next call sends the
    // selection again.
    m_node_register = code;
    return true;
}

bool PGME_PFL_ALGORITHM::write_data_jtag(HWL_OPEN** handles, uint8_t data)
{
    if (!select_register_jtag(handles, REG_WRITE_DATA))
        return false;
    if (m_jtag_instruction != PGM_INSTR_USER0)
    {
        if (!load_instruction(PGM_INSTR_USER0, MODE_WITH_IDLE, nullptr))
            return false;
        m_jtag_instruction = PGM_INSTR_USER0;
    }
    // With m_virtual_x32 the byte is repeated in both 16-bit halves: 0xF0 * 65537 = 0x00F000F0.
    const uint64_t value = m_virtual_x32 ? uint64_t(data) * 65537 : data;
    // The scan is one bit longer than the flash word: bit 0 is set and the data sit above it. 0xF0
    // becomes 0x1E1, or 0x01E001E1 when doubled.
    const auto arrays = per_position(m_op_mask, current_flash().width + 1, value << 1 | 1);
    return m_jtag_chain->load_dr(views(arrays), 0, handles, 0);
}

// Exchanges one information word with the loader. The return value tells whether the scans went
// through; whether access was granted is left in m_access_granted.
bool PGME_PFL_ALGORITHM::access_pfl_info_jtag(HWL_OPEN** handles, bool request, bool bit1, bool bit22)
{
    if (!select_register_jtag(handles, REG_INFO))
        return false;
    if (m_jtag_instruction != PGM_INSTR_USER0)
    {
        if (!load_instruction(PGM_INSTR_USER0, MODE_WITH_IDLE, nullptr))
            return false;
        m_jtag_instruction = PGM_INSTR_USER0;
    }
    // The flash index fills bits 27 to 31, hence the cut to five bits. A request for flash index 3
    // gives 0x18000001.
    const uint64_t in = (request ? 1u : 0u) | (bit1 ? 2u : 0u) | (bit22 ? 1u << 22 : 0u) | uint64_t(m_flash_index & 0x1F) << 27;
    const auto tdi = per_position(m_op_mask, s_info_length, in);
    auto tdo = per_position(m_op_mask, s_info_length, 0);
    std::vector<PGM_BIT_ARRAY*> out;
    for (auto& a : tdo)
        out.push_back(a.get());
    if (!m_jtag_chain->swap_dr(views(tdi), out, 0, handles, 0))
        return false;
    // Bit 2 of the answer is read against the version: set means granted for a nonzero
    // s_ip_version, clear means granted for version 0. With several active positions the last one
    // decides.
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        if (m_op_mask[p].active())
            m_access_granted = tdo[p]->get_bit(2) == (s_ip_version != 0);
    return true;
}

// ---- Release -------------------------------------------------------------------------------------

void PGME_PFL_ALGORITHM::release_node()
{
    // Zeroing m_node makes a second call skip the node. An unlock error is reported but does not
    // keep the node from being closed.
    if (m_node != 0)
    {
        report_hub_error(dhub_node_unlock(m_node));
        dhub_node_close(m_node);
        m_node = 0;
    }
    pgme_close_hubs(m_hubs);
}

// Gives up the hub node first and then talks to the loader over plain JTAG. The result is that of
// close_devices alone; errors on the way are not returned.
bool PGME_PFL_ALGORITHM::end(int device_index)
{
    release_node();
    // The remembered register and instruction belong to the hub session. 255 differs from code 0,
    // so the closing selection below is really sent.
    m_node_register = 255;
    m_jtag_instruction = 0;

    set_active_device(-1, -1, device_index, false, false);
    open_first_active_element();
    bool ok = true;
    std::vector<HWL_OPEN*> handles;
    if (ok && m_node_found && !m_flash.empty() && set_active_device(-1, -1, device_index, false, false))
    {
        if (lock_opened_devices(handles))
        {
            // The order matters: the read command goes to the flash, then the information word is
            // exchanged, and register 0 is selected last. A failed step skips the ones after it,
            // but flush and unlock still follow.
            if (write_data_jtag(handles.data(), read_command()) && access_pfl_info_jtag(handles.data(), true, false, false))
                select_register_jtag(handles.data(), 0);
            hwl_flush(handles[0]);
            if (const int error = hwl_unlock(handles[0]); error != 0)
                report_hwl_error(error);
        }
        else if (!handles.empty())
            hwl_flush(handles[0]);
    }
    return close_devices(true);
}

// ---- Flash-name queries --------------------------------------------------------------------------

std::string PGME_PFL_ALGORITHM::cfi_name(uint64_t mbit, bool pair) const
{
    // Below 1024 the size is written in Mb, otherwise in whole Gb, rounded down: 512 gives
    // CFI_512Mb and 2048 gives CFI_2Gb. A pair of 3072 or more is named 2*CFI_2Gb whatever its
    // exact size.
    std::string prefix = pair ? "2*CFI_" : "CFI_";
    if (pair && mbit >= 3072)
        return prefix + "2Gb";
    return mbit < 1024 ? prefix + std::to_string(mbit) + "Mb" : prefix + std::to_string(mbit / 1024) + "Gb";
}

// Identifies the first flash and returns its name, or an empty string when the index is out of
// range or no size was found.
std::string PGME_PFL_ALGORITHM::get_cfi_name_string(int device_index)
{
    if (device_index < 0 || std::size_t(device_index) >= device_chain()->size())
        return "";
    PGM_CHAIN_ELEMENT* element = (*device_chain())[std::size_t(device_index)];
    element->setup_cfi_child_devices("CFI_1Gb", 1);
    m_quiet = true;
    // The shift turns bits into megabits: 536870912 bits give 512. With m_virtual_x32 the size is
    // halved before naming, so 1024 becomes 2*CFI_512Mb.
    uint64_t size = identify_flashes(device_index) && !m_flash_size_bits.empty() ? m_flash_size_bits[0] >> 20 : 0;
    m_quiet = false;
    std::string name;
    if (size == 0)
        element->set_loader_marks(uint8_t(element->get_loader_marks() & ~(PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2)));
    else
        name = m_virtual_x32 ? cfi_name(size / 2, true) : cfi_name(size, false);
    // The session and the element's temporary setup are undone whether or not a name was found.
    end(device_index);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, 0);
    return name;
}

// All or nothing: names are appended when each of the count flashes has a size. Bad arguments
// leave the list as it was, while a failed identification empties it, earlier entries included.
void PGME_PFL_ALGORITHM::get_cfi_name_list(std::vector<std::string>* names, int device_index, int count)
{
    if (names == nullptr || count <= 0 || device_index < 0 || std::size_t(device_index) >= device_chain()->size())
        return;
    PGM_CHAIN_ELEMENT* element = (*device_chain())[std::size_t(device_index)];
    element->setup_cfi_child_devices("CFI_1GB", unsigned(count));
    m_quiet = true;
    std::vector<uint64_t> sizes(std::size_t(count), 0);
    if (identify_flashes(device_index))
        for (int i = 0; i < count; ++i)
            sizes[std::size_t(i)] = std::size_t(i) < m_flash_size_bits.size() ? m_flash_size_bits[std::size_t(i)] >> 20 : 0;
    m_quiet = false;
    // A flash that is missing or was not identified counts as size 0: no list at all then.
    if (std::find(sizes.begin(), sizes.end(), 0) != sizes.end())
    {
        element->set_loader_marks(uint8_t(element->get_loader_marks() & ~(PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2)));
        names->clear();
    }
    else
        for (uint64_t size : sizes)
            names->push_back(cfi_name(size, false));
    end(device_index);
    element->set_bitfield(nullptr);
    for (int i = 0; i < count; ++i)
        element->set_child_operation_mask(0, unsigned(i));
}

// Counts the flashes through the debug hub and returns 0 when any step towards the loader fails.
// It also replaces m_n_flash and m_node_found.
int PGME_PFL_ALGORITHM::get_n_cfi_flash(int device_index)
{
    m_node_found = false;
    m_n_flash = 0;
    const bool selected = set_active_device(-1, -1, device_index, false, false);
    // One slot per chain position, with 0 for no hub, filled before find_loader runs and emptied
    // through release_node.
    m_hubs.assign(device_chain()->size(), 0);
    const char* hardware_name = nullptr;
    if (selected && dhub_get_hardware_name(m_hardware_id, &hardware_name) == 0 && hardware_name != nullptr &&
        find_loader(hardware_name, selected) && m_node_found)
        m_n_flash = read_flash_count(m_node);
    // Every hub opened is closed again, as end does.
    release_node();
    m_node_register = 255;
    set_active_device(-1, -1, device_index, false, false);
    if (open_first_active_element())
        close_devices(true);
    return m_n_flash;
}
