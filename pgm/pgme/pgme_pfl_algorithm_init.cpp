// PGME_PFL_ALGORITHM: initialisation (settings, cable speed, finding the loader, the flash count and
// the access handshake), CFI identification, the match against the user table and the CFI flash
// database, and release.
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_flash_devices.h"

#include <algorithm>

using namespace pgme_msg;

namespace
{
// A hub node counts as the loader when both this manufacturer and PFL_LOADER_TYPE match;
// find_loader passes over a node with either one different.
constexpr unsigned PFL_LOADER_MANUFACTURER = 110;
constexpr unsigned PFL_LOADER_TYPE = 5;
using pgme_pfl::REG_INFO;
// Size of a query image in bytes. CFI byte k sits at image byte 2k, so 576 bytes hold CFI bytes 0
// to 287, and an extended table may lie partly past the end.
constexpr unsigned QUERY_BYTES = 576;
// Sixteen 16-bit words, one for each entry of m_autoselect_ids. The extended identifier is in
// words 14 and 15, bytes 28 to 31, so a shorter read would lose it.
constexpr unsigned AUTOSELECT_BYTES = 32;
constexpr unsigned FAST_CABLE_HZ = 10000000;

// Keeps the low byte of each 16-bit half, so identifiers read over an 8-bit and a 16-bit bus
// compare equal: 0x0001227E and 0x0001007E both give 0x0001007E.
uint32_t masked(uint32_t id) { return id & 0x00FF00FF; }

// Device codes that identifier_step accepts for a pair of 16-bit flashes without putting them
// through its bit pattern test.
constexpr uint16_t VOKRA_DEVICE_IDS[] = {0x8900, 0x8901, 0x887E, 0x88B0, 0x8961};
} // namespace

// Working data of one identify_flash call, handed from step to step. The three results are
// separate: query_ok says the query signature was seen, ok says nothing has failed or been refused
// since, and matched says a table knows the flash. A flash can be ok and still unmatched.
struct PGME_PFL_ALGORITHM::IDENTIFY_STATE
{
    bool ok = true;
    bool query_ok = false;
    bool matched = false;
    // Set once the paired attempt has begun. It keeps that attempt from being repeated, and tells
    // identifier_step that a refusal at 32 bits is now final and may be posted.
    bool virtual_tried = false;
    // Cleared by choose_command_set, identifier_step or match_database when the paired reading
    // does not fit; identify_flash then goes back to one 32-bit flash.
    bool keep_virtual = true;
    // Chain index of the first active device. The buffers below have one entry per chain element,
    // and this one is the entry that gets evaluated.
    unsigned position = 0;
    // Start of the primary extended table, counted in CFI bytes; it must be doubled to index an
    // image.
    uint32_t p = 0;
    uint32_t id = 0;
    uint32_t extended_id = 0;
    bool top_boot = false;
    std::vector<std::vector<uint8_t>> query;
    // Second query image, filled for a pair of 16-bit flashes, so that the two answers can be
    // compared.
    std::vector<std::vector<uint8_t>> high;
    std::vector<std::vector<uint8_t>> autoselect;
};

// ---- init ----------------------------------------------------------------------------------------

void PGME_PFL_ALGORITHM::read_settings()
{
    // The overwrite_ settings work in pairs with a value: the value counts when its flag is on
    // and, for command set, device identifier and programming mode, when the loader is also in
    // enhanced mode.
    PGME_PFL_SETTINGS& s = s_settings;
    s.word_pulse_us = cfg_get_int_value("PGM_FLASH_WORD_PGM_PULSE_US", 0);
    s.buffer_pulse_us = cfg_get_int_value("PGM_FLASH_BUFF_PGM_PULSE_US", 0);
    s.program_retries = cfg_get_int_value("PGM_PFL_PGM_N_RETRY", 2);
    s.use_word_mode = cfg_is_on("PGM_FLASH_USE_WORD_PGM_MODE", false);
    s.default_mode = cfg_is_on("PGM_PFL_DEFAULT_MODE", false);
    s.overwrite_command_set = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_VOKRA_NSPANSION", false);
    s.command_set_vokra = cfg_is_on("PGM_PFL_PARAM_VOKRA_NSPANSION", false);
    s.overwrite_program_mode = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", false);
    s.program_mode_word = cfg_is_on("PGM_PFL_PARAM_WORD_NBUFFER", false);
    s.fifo_retries = cfg_get_int_value("PGM_PFL_FIFOSM_N_RETRY", 2);
    s.overwrite_fifo_reads = cfg_is_on("PGM_PFL_OVERWRITE_FIFOSM_N_READ_STATUS", false);
    s.fifo_reads = cfg_get_int_value("PGM_PFL_FIFOSM_N_READ_STATUS", 2000);
    s.fifo_second_attempts = cfg_get_int_value("PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", 2);
    s.fifo_third_attempts = cfg_get_int_value("PGM_PFL_FIFOSM_N_THIRD_ATTEMPTS", 2);
    s.overwrite_device_id = cfg_is_on("PGM_PFL_OVERWRITE_CFI_DEVICE_ID", false);
    // Same layout as IDENTIFY_STATE::id, manufacturer in the upper 16 bits and device in the lower
    // 16, because match_flash puts it in place of the identifier that was read.
    s.device_id = uint32_t(cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID", 0));
    s.device_id_extended = uint32_t(cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID_SPANSION", 0));
}

// The cable's clock decides the pacing of every data scan (the extra idle clocks of a fast cable), so
// a clock that cannot be read fails the run rather than pacing a fast cable as a slow one.
bool PGME_PFL_ALGORITHM::measure_cable()
{
    m_fast_cable = false;
    // Without a chain there is no clock to read, and the decision falls to the setting further
    // down.
    if (m_chain != nullptr)
    {
        if (const int locked = hwl_lock_chain(m_chain, 10000); locked != 0)
        {
            report_hwl_error(locked);
            return false;
        }
        unsigned long clock = 0;
        const int read = hwl_get_parameter(m_chain, "JtagClock", &clock);
        // The limit itself is still slow: 10000000 Hz leaves the flag off, while 24000000 Hz sets
        // it and gives 24 MHz.
        if (read == 0 && clock > FAST_CABLE_HZ)
        {
            m_fast_cable = true;
            m_cable_mhz = unsigned(clock / 1000000);
        }
        // The chain is unlocked before the read error is looked at, so a failed read does not
        // leave it locked.
        pgme_release_twice([&] { return hwl_unlock_chain(m_chain); });
        if (read != 0)
        {
            report_hwl_error(read);
            return false;
        }
    }
    // The setting can turn a slow or unread cable into a fast one, with 24 MHz assumed, but it
    // cannot turn off a measured fast one.
    if (!m_fast_cable)
    {
        m_fast_cable = cfg_is_on("PGM_IP_FORCE_USE_FAST_ZAPLINE", false);
        if (m_fast_cable)
            m_cable_mhz = 24;
    }
    m_extra_clocks = 0;
    // The setting is held to 1 to 3 clocks: 0 becomes 1 and 9 becomes 3. A slow cable keeps 0.
    if (m_fast_cable)
        m_extra_clocks = unsigned(std::clamp(cfg_get_int_value("PGM_IP_FAST_CABLE_EXTRA_CLK", 2), 1, 3));
    debug("USB-Zapline II extra clock cycle: %d", m_extra_clocks);
    return true;
}

// Walks the active chain positions, opens the hub of each and searches its nodes until the loader
// is found and opened. The return value alone does not prove success: a hub error leaves the loop
// and returns selected, so the caller must test m_node_found as well.
bool PGME_PFL_ALGORITHM::find_loader(const char* hardware_name, bool selected)
{
    unsigned count = 0;
    const char* const* names = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    // The names are indexed by chain position below, so a hub list of another length than the
    // chain cannot be used and counts as no loader.
    if (dhub_refresh_device(hardware_name) != 0 || dhub_get_device(hardware_name, &count, &names) != 0 ||
        count != chain.size())
    {
        if (!m_quiet)
            post(new_epgme_sfl_not_found(0));
        return false;
    }
    int hub_error = 0;
    for (std::size_t p = 0; selected && p < chain.size() && hub_error == 0; ++p)
    {
        if (!m_op_mask[p].active())
            continue;
        hub_error = dhub_hub_open(hardware_name, names[p], &m_hubs[p]);
        unsigned nodes = 0;
        if (hub_error == 0)
            hub_error = dhub_hub_get_number_of_nodes(m_hubs[p], &nodes);
        if (hub_error != 0)
        {
            m_node_found = false;
            break;
        }
        debug("Detected hardware: %s node count->%d", hardware_name, nodes);
        // The search ends with the first loader. m_node_found stays set for later active
        // positions, whose hubs are still opened but whose nodes are not searched.
        for (unsigned j = 0; j < nodes && !m_node_found; ++j)
        {
            DHUB_NODE_INFO info{};
            // A node whose information cannot be read is passed over like one of another type; it
            // does not end the search.
            if (dhub_hub_get_node_info(m_hubs[p], j, &info) != 0 || info.manufacturer != PFL_LOADER_MANUFACTURER ||
                info.node_type != PFL_LOADER_TYPE)
                continue;
            m_node_found = true;
            chain[p]->set_pfl_ip_present(true);
            s_ip_version = info.version;
            debug("Device %d PFL IP is version %d", int(p + 1), info.version);
            // Must come before open_loader_node, which scans this many bits out of the information
            // register.
            if (info.version > ENHANCED_VERSION)
                s_info_length = 32;
            if (!open_loader_node(m_hubs[p], j))
                return false;
        }
        if (!m_node_found)
        {
            if (!m_quiet)
            {
                post(new_epgme_sfl_not_found(unsigned(p + 1)));
                pgme_say_other_loader(m_hubs[p], unsigned(p), PGME_FLASH_LOADER::PARALLEL);
            }
            return false;
        }
    }
    return selected;
}

bool PGME_PFL_ALGORITHM::open_loader_node(DHUB_HUB hub, unsigned index)
{
    // Loaders before version 3 have no information register to read here: the node is opened the
    // same way, and the flash count and grant tell the rest.
    int error = dhub_node_open(hub, index, &m_node);
    if (error == 0)
    {
        error = dhub_node_lock_manual(m_node, 0);
        // A node that is already locked is as good as locked here, so this error counts as
        // success.
        if (error == DHUB_ERR_ALREADY_LOCKED)
            error = 0;
    }
    if (error != 0)
    {
        report_hub_error(error);
        return false;
    }
    uint64_t info = 0;
    error = scan_node_ir(m_node, REG_INFO, nullptr);
    m_node_register = 255;
    if (error == 0)
        error = scan_node_dr(m_node, s_info_length, nullptr, &info);
    // The flush runs whether or not the scans succeeded, since it stands in the initialiser of the
    // if. Its error is taken over when there was none before, so the first failure is the one
    // reported.
    if (const int flushed = dhub_node_flush(m_node); error == 0)
        error = flushed;
    if (error != 0)
    {
        report_hub_error(error);
        return false;
    }
    // Bits 6 to 21 of the register give the address in units of 8192 bytes: info 0xC0 holds 3,
    // which gives 24576. The largest field, 0xFFFF, gives 0x1FFFE000 and still fits 32 bits.
    m_option_address = uint32_t((info >> 6) & 0xFFFF) * 8192;
    return true;
}

// Lists the flash page indexes that have an operation, in chain order. Only neighbouring repeats
// are merged, also across chain elements: 0, 0, 1, 0 becomes 0, 1, 0. The list is therefore not a
// set.
void PGME_PFL_ALGORITHM::collect_flash_locations()
{
    m_active_flash_location.clear();
    // Needed because 0 is a valid location: comparing with the initial value of last alone would
    // drop a first block at index 0.
    bool have_last = false;
    uint32_t last = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned n = element->get_n_children(PGM_POF_BLOCK_FLASH);
        for (unsigned c = 0; c < n; ++c)
        {
            if (element->get_child_operation_mask(c) == 0)
                continue;
            const uint32_t location = element->get_actual_flash_page_index(c);
            if (have_last && location == last)
                continue;
            m_active_flash_location.push_back(location);
            last = location;
            have_last = true;
        }
    }
}

bool PGME_PFL_ALGORITHM::open_flash_access()
{
    // The last argument goes false, true, false, so the request is a pulse that begins and ends at
    // the idle level. The steps are chained: after a failure no further one is sent, and the wait
    // for the grant is not started.
    bool ok = access_pfl_info(m_node, false, false, false);
    ok = ok && access_pfl_info(m_node, false, false, true) && dhub_node_delay(m_node, 50) == 0;
    ok = ok && access_pfl_info(m_node, false, false, false) && dhub_node_delay(m_node, 50) == 0;
    return ok && wait_for_flash_access(m_node);
}

// The file check needs the flash records that identification fills in, so it runs only after that
// has succeeded.
bool PGME_PFL_ALGORITHM::init(int device_index)
{
    return identify_flashes(device_index) && check_file(device_index);
}

// Prepares the run in a fixed order: settings, cable pacing, loader node, flash count, then each
// flash in turn. It returns true when at least one flash was accepted and no step failed along the
// way.
bool PGME_PFL_ALGORITHM::identify_flashes(int device_index)
{
    m_node_found = false;
    bool selected = set_active_device(-1, -1, device_index, true, false);
    read_settings();
    // Sized before find_loader, which stores each opened hub at its chain position.
    m_hubs.assign(device_chain()->size(), 0);
    const char* hardware_name = nullptr;
    const int name_error = dhub_get_hardware_name(m_hardware_id, &hardware_name);
    if (!measure_cable())
        return false;
    // With no hardware name the search is skipped; m_node_found is still false then, and the check
    // below ends the run.
    if (name_error == 0 && hardware_name != nullptr)
        selected = find_loader(hardware_name, selected);

    collect_flash_locations();
    // The count is read through m_node, which is open only once the loader was found. The range
    // check that follows keeps the flash number inside the tables of MAX_FLASHES entries.
    m_n_flash = m_node_found ? read_flash_count(m_node) : 0;
    if (!selected || !m_node_found || m_n_flash < 1 || m_n_flash > int(MAX_FLASHES))
        return false;

    // Stays false when no flash was selected, so a run without work for any flash does not pass as
    // identified.
    bool accepted = false;
    bool ok = true;
    m_flash.clear();
    m_flash_size_bits.clear();
    m_cfi_info.assign(MAX_FLASHES, PGME_PFL_CFI_INFO());
    m_autoselect_ids.assign(MAX_FLASHES, {});
    m_query_buffer.assign(MAX_FLASHES, {});
    m_autoselect_buffer.assign(MAX_FLASHES, {});
    // The loop goes through every flash even after a failure, so m_flash and m_flash_size_bits get
    // one entry per flash and can be indexed by flash number. Once ok is false, the later flashes
    // are no longer selected or queried.
    for (int f = 0; f < m_n_flash; ++f)
    {
        m_flash_index = uint32_t(f);
        m_flash.push_back(m_default_flash);
        m_flash_size_bits.push_back(0);
        // A flash that no block of the run is for (the second flash of a file for the first alone,
        // or a block the chain description gives no operation) is left alone: no stage selects it.
        if (!set_active_device(-1, -1, device_index, false, false))
            continue;
        // The flash must be selected before its access is requested. Both are skipped after an
        // earlier failure, so a later success cannot hide it.
        if (ok)
            ok = select_flash(m_node, m_flash_index);
        ok = ok && open_flash_access();
        if (!ok)
        {
            debug("Flash device id match = %d", 0);
            continue;
        }
        bool matched = false;
        ok = identify_flash(unsigned(f), matched);
        // The query left the flash in its query mode; it goes back to reading its array whatever
        // identification found, so that a run refused from here on leaves it for the next run.
        ok = leave_query_mode() && ok;
        debug("Flash device id match = %d", matched ? 1 : 0);
        if (!ok)
            continue;
        // With the setting on, a flash in no table is accepted too, and is then programmed with
        // the default values that match_flash gave it.
        if (matched || cfg_is_on("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", false))
            accepted = true;
        else
            post(new_epgme_cant_recognize_flash_device(unsigned(device_index + 1)));
    }
    // No flash identified because every block is for a flash the loader lacks: that is the cause
    // to tell (the file check tells it once a flash is identified).
    if (!accepted && ok && !check_block_flashes(device_index))
        return false;
    return accepted && ok;
}

// ---- Identification ------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::leave_query_mode()
{
    // A flash whose command set the query did not tell takes the read command of both sets: each
    // set ignores the other's.
    const int command_set = current_flash().command_set;
    // An unknown command set is 0, which differs from both constants, so both commands are sent:
    // 0xF0 for the AMD set and 0xFF for the other. A known set gets just its own.
    bool ok = true;
    if (command_set != CMD_VOKRA)
        ok = write_command(m_node, 0, 0xF0);
    // The write stands before "&& ok" so that it is sent even when the first one failed.
    if (command_set != CMD_AMD)
        ok = write_command(m_node, 0, 0xFF) && ok;
    return dhub_node_flush(m_node) == 0 && ok;
}

// Finds bus width, command set, geometry and identifier of one flash, then looks it up. A single
// flash that answers at 32 bits but is refused is tried once more as two 16-bit flashes side by
// side, and as one 32-bit flash again if that does not fit. The return value says whether the
// flash could be read and understood; matched says whether a table knows it.
bool PGME_PFL_ALGORITHM::identify_flash(unsigned flash, bool& matched)
{
    IDENTIFY_STATE state;
    const int position = first_active_position();
    if (position < 0)
        return false;
    state.position = unsigned(position);
    const std::size_t n = device_chain()->size();
    state.query.assign(n, std::vector<uint8_t>(QUERY_BYTES));
    state.high.assign(n, std::vector<uint8_t>(QUERY_BYTES));
    state.autoselect.assign(n, std::vector<uint8_t>(AUTOSELECT_BYTES));
    m_virtual_x32 = false;
    // The caller has already appended this record, and m_flash does not grow during the call, so
    // the reference stays valid.
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];

    // Tries 32, 16 and 8 bits until the signature appears; the next halving gives 4 and ends the
    // loop. Clearing command_set and query_ok makes a repeated run start afresh, but state.ok is
    // left to the caller: while it is false the loop is not entered at all.
    auto run_loop = [&] {
        record.width = 32;
        record.command_set = 0;
        state.query_ok = false;
        while (state.ok && record.command_set == 0 && record.width >= 8 && !state.query_ok)
        {
            if (!query_flash(flash, state))
                break;
            if (!state.query_ok)
                record.width /= 2;
        }
    };
    run_loop();
    // The signature was read at 32 bits but a later step refused the flash, for instance because
    // choose_command_set knows just one kind of 32-bit part. Two 16-bit flashes sharing the bus
    // can look like this, provided the loader has a single flash.
    if (state.query_ok && !state.ok && record.width == 32 && !state.virtual_tried && m_n_flash == 1)
    {
        state.virtual_tried = true;
        m_virtual_x32 = true;
        // The refusal has to be cleared, else run_loop would not query again.
        state.ok = true;
        state.matched = false;
        debug("Device %d: Trying with (Virtual 32 bits) 2x16Bits flow as we can Query but device info can't "
              "match the database",
              state.position + 1);
        run_loop();
        // The match also runs for its side effect: when the database has no such part it clears
        // keep_virtual, and the test below then drops the paired reading.
        if (state.ok && state.query_ok)
            match_flash(flash, state);
        if (!state.ok || !state.keep_virtual)
        {
            // Going back needs a complete new query, because the paired attempt has overwritten
            // the record, the image and the CFI data. virtual_tried stays set, so a refusal is now
            // posted.
            m_virtual_x32 = false;
            state.ok = true;
            state.matched = false;
            state.keep_virtual = true;
            debug("Device %d: Revert back to 32 bits flow as Virtual 32 bits doesn't match the database -- so this "
                  "device might be UNKNOWN 32 bits",
                  state.position + 1);
            run_loop();
            if (state.ok && state.query_ok)
                match_flash(flash, state);
        }
    }
    else if (state.ok && state.query_ok)
    {
        match_flash(flash, state);
    }
    matched = state.matched;
    // An unmatched flash still returns true; the caller decides whether it is acceptable.
    return state.ok && state.query_ok;
}

// One query at the width in the record. False means that the scan itself failed and ends the width
// loop at once. A missing signature returns true, so that the next width is tried, and a refused
// flash returns true with state.ok cleared.
bool PGME_PFL_ALGORITHM::query_flash(unsigned flash, IDENTIFY_STATE& state)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    state.matched = false;
    // Sends the CFI query command 0x98 to address 0x55 and reads the answer. The second buffer is
    // passed just for a pair, whose halves are compared below.
    if (!read_block(m_node, state.query, 0, QUERY_BYTES, true, 0x98, 0x55, m_virtual_x32 ? &state.high : nullptr))
    {
        state.ok = false;
        return false;
    }
    std::vector<uint8_t>& image = state.query[state.position];
    const std::vector<uint8_t>& high = state.high[state.position];
    if (cfg_is_on("PGME_PFL_EXTENSIVE_DEBUG_MSG", false))
        for (unsigned i = 0; i < 96; ++i)
        {
            debug("Device %d CFI byte 0x%04X: 0x%02X", state.position + 1, i, image[i]);
            if (m_virtual_x32)
                debug("Device (Virtual) %d CFI byte 0x%04X: 0x%02X", state.position + 1, i, high[i]);
        }
    // Image offsets are twice the CFI byte numbers, so 0x20 and 0x22 are CFI bytes 0x10 and 0x11.
    auto signature = [&] { return image[0x20] == 'Q' && image[0x22] == 'R'; };
    state.query_ok = signature();
    // Both flashes of a pair must be the same part. Compared are the first 96 image bytes and 20
    // bytes of the extended table: with p = 0x40 those are bytes 128 to 147. The range test comes
    // first, so a table that would run past the image is not compared.
    if (m_virtual_x32 && state.query_ok)
    {
        const uint32_t p = uint32_t(image[0x2C]) << 8 | image[0x2A];
        const bool agree = std::equal(image.begin(), image.begin() + 96, high.begin()) &&
                           (2 * p + 20 > QUERY_BYTES ||
                            std::equal(image.begin() + 2 * p, image.begin() + 2 * p + 20, high.begin() + 2 * p));
        // query_ok stays true, so the width loop stops here and identify_flash returns to the
        // single 32-bit reading.
        if (!agree)
            state.ok = false;
    }
    if (record.width == 8)
    {
        // The compact image is spread out to the usual layout, so that the rest of the code needs
        // one layout only. It goes from the top down because byte 2k is written from byte k: going
        // up, byte 2 would be overwritten by byte 1 before it was read.
        if (!state.query_ok)
        {
            // An x8 flash answers with a compact image: CFI byte k at byte k.
            for (int k = 127; k >= 0; --k)
                image[std::size_t(2 * k)] = image[std::size_t(k)];
            state.query_ok = signature();
        }
        // On an 8-bit bus the odd bytes carry no data. Cleared, they let the 16-bit manufacturer
        // and device values built later come out as plain 8-bit codes.
        for (unsigned i = 1; i < QUERY_BYTES; i += 2)
            image[i] = 0;
    }
    // Each attempt replaces the stored image, so the one from the last width tried remains, with
    // or without a signature.
    m_query_buffer[flash] = image;
    if (state.query_ok && state.ok)
        return unpack_query(flash, state);
    // 8 bits is the last width, so the failure is reported here once and not for the tries at 32
    // and 16 bits.
    if (!state.query_ok && record.width == 8)
    {
        debug("Device %d PFL CFI query not successful", state.position + 1);
        if (!m_quiet)
            post(new_epgme_device_siid_error(state.position + 1));
    }
    return true;
}

// Turns the raw image into m_cfi_info and then runs the steps that depend on it. Every path
// returns true; a refusal is passed on through state.ok.
bool PGME_PFL_ALGORITHM::unpack_query(unsigned flash, IDENTIFY_STATE& state)
{
    const std::vector<uint8_t>& image = state.query[state.position];
    PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    // Cleared first, so that nothing from an earlier attempt at another width or as a pair
    // survives.
    info = PGME_PFL_CFI_INFO();
    info.manufacturer = uint16_t(image[0] | image[1] << 8);
    info.device = uint16_t(image[2] | image[3] << 8);
    for (unsigned k = 0; k < info.cfi.size(); ++k)
        info.cfi[k] = image[2 * k];
    // Low byte in 0x15, high byte in 0x16: 0x40 and 0x00 give p = 0x40, and the table begins at
    // image byte 0x80.
    const uint32_t p = uint32_t(info.cfi[0x16]) << 8 | info.cfi[0x15];
    state.p = p;
    if (2 * p + 38 > QUERY_BYTES)
        debug("ExtQuery will not unpack completely,  starting offset %d will exceed CFI Query byte size", 2 * p);
    // The pointer comes from the flash and may lead anywhere, so bytes past the image read as 0.
    auto at = [&](uint32_t offset) -> uint16_t { return offset < QUERY_BYTES ? image[offset] : 0; };
    for (unsigned i = 0; i < 3; ++i)
        info.pri_signature[i] = at(2 * p + 2 * i);
    info.pri_major = at(2 * p + 6);
    info.pri_minor = at(2 * p + 8);
    for (unsigned i = 0; i < info.pri.size(); ++i)
        info.pri[i] = at(2 * p + 10 + 2 * i);

    // The order matters: read_geometry needs the command set to recognise a dual die, and
    // identifier_step, which sends commands to the flash, runs only when the geometry makes sense.
    choose_command_set(flash, state);
    if (!read_geometry(flash, state))
        return true;
    // The result of identifier_step is dropped on purpose, as it is also in state.ok. Returning it
    // would make a refusal look like a failed scan.
    return identifier_step(flash, state), true;
}

// Derives the command set from the primary code in CFI bytes 0x13 (low) and 0x14 (high), with
// different rules for a pair, a 32-bit flash and narrower ones. It also sets the flags for special
// parts that the matching and timing steps use.
void PGME_PFL_ALGORITHM::choose_command_set(unsigned flash, IDENTIFY_STATE& state)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    const PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    const unsigned a = info.cfi[0x13], b = info.cfi[0x14];
    const unsigned mfr = info.manufacturer, dev = info.device;
    // These are members, so they are cleared on each attempt; otherwise a second query would
    // inherit the flags of the first.
    m_k27_flash = m_vokra_x32 = m_amd_mfr20 = m_mfr89_dev227e = false;
    int command_set = 0;
    if (m_virtual_x32)
    {
        if (a == 0x00 && b == 0x02)
            command_set = CMD_VOKRA, m_k27_flash = true;
        else if (a == 0x01)
            command_set = mfr == 0x89 ? CMD_VOKRA : 0;
        else if (a == 0x02 && mfr == 0x89 && dev == 0x227E)
            command_set = CMD_AMD, m_mfr89_dev227e = true;
        // The paired reading holds for the accepted combinations above and no others. The attempt
        // still runs on, but identify_flash will discard it.
        if (command_set != CMD_VOKRA && !m_mfr89_dev227e)
            state.keep_virtual = false;
    }
    else if (record.width == 32)
    {
        // A single 32-bit flash needs code 3 and also the value 3 in CFI byte 0x28. Anything else
        // leaves the set at 0, which identifier_step refuses and which can lead to the paired
        // attempt.
        if (a == 0x03 && info.cfi[0x28] == 3)
            command_set = CMD_VOKRA, m_vokra_x32 = true;
    }
    else
    {
        // The code with high byte 2 and low byte 0 is tested on both bytes; the branches after it
        // look at the low byte alone.
        if (a == 0x00 && b == 0x02)
            command_set = CMD_VOKRA, m_k27_flash = true;
        else if (a == 0x01)
            command_set = CMD_VOKRA;
        else if (a == 0x03)
            command_set = CMD_VOKRA, m_vokra_x32 = mfr == 0x20;
        else if (a == 0x02)
        {
            command_set = CMD_AMD;
            m_amd_mfr20 = mfr == 0x20;
            m_mfr89_dev227e = !m_amd_mfr20 && mfr == 0x89 && dev == 0x227E;
        }
        else if (a == 0x04)
            command_set = CMD_AMD;
    }
    // Replaces the set but not the flags, which still describe what the query said. It also gives
    // a set to a flash whose own code was unknown, so that flash is no longer refused for it.
    if (s_settings.overwrite_command_set)
    {
        if (enhanced_mode())
        {
            command_set = s_settings.command_set_vokra ? CMD_VOKRA : CMD_AMD;
            debug("Flash manufacturer is overwritten by INI: %s", s_settings.command_set_vokra ? "Vokra" : "Spansion");
        }
        else
            debug("Overwritting flash manufacturer is only applicable in enhanced-mode");
    }
    // 0 stands for unknown and sends identifier_step to its default case.
    record.command_set = command_set;
}

// Works out total size, buffer size and erase regions, and refuses a flash whose figures
// contradict each other. On false, state.ok is already cleared. The sizes are for the whole data
// bus, so a pair counts double.
bool PGME_PFL_ALGORITHM::read_geometry(unsigned flash, IDENTIFY_STATE& state)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    const unsigned size_exponent = info.cfi[0x27];
    // A size of 2^n bytes with n past 40 is no flash a loader can address.
    if (size_exponent > 40 || size_exponent < 10)
    {
        state.matched = false;
        state.ok = false;
        debug("Device %d CFI Flash size 2^%d bytes is not plausible", state.position + 1, size_exponent);
        if (!m_quiet)
            post(new_epgme_device_siid_error(state.position + 1));
        return false;
    }
    // The exponent gives bytes: 24 means 16777216 bytes, or 134217728 bits, which is 128 Mbit. The
    // shift is done in 64 bits because 2^40 bytes would not fit 32.
    uint64_t bits = (uint64_t(1) << size_exponent) * 8;
    if (m_virtual_x32)
        bits *= 2;
    // pri[3] has this meaning in one command set only, so the set is tested first. The query
    // describes one die, hence the doubling.
    record.dual_die = record.command_set == CMD_VOKRA && (info.pri[3] & 0x40) != 0;
    if (record.dual_die)
        bits *= 2;
    m_flash_size_bits[flash] = bits;
    record.density_mbit = uint32_t(bits >> 20);
    const unsigned buffer_exponent = info.cfi[0x2A];
    // Also a power of two: 5 gives 32 bytes. 0 or an exponent above 16 gives size 0, which later
    // leads the tables to choose word programming.
    record.buffer_size = buffer_exponent == 0 || buffer_exponent > 16 ? 0 : 1u << buffer_exponent;
    if (m_virtual_x32)
        record.buffer_size *= 2;

    // The region count is checked before any region is read: the table holds four per die.
    info.n_regions = info.cfi[0x2C];
    if (info.n_regions == 0 || info.n_regions > PGME_PFL_CFI_INFO::MAX_REGIONS)
    {
        state.ok = false;
        if (!m_quiet)
            post(new_epgme_device_siid_error(state.position + 1));
        return false;
    }
    uint64_t die_bytes = 0;
    for (unsigned i = 0; i < info.n_regions; ++i)
    {
        PGME_PFL_CFI_INFO::REGION& region = info.regions[i];
        // The field holds the number of blocks less one, and the size in units of 256 bytes. Bytes
        // 7F 00 00 02 give 128 blocks of 0x0200 * 256 = 131072 bytes, together 16777216, which
        // agrees with size exponent 24.
        region.blocks = (uint32_t(info.cfi[0x2E + 4 * i]) << 8 | info.cfi[0x2D + 4 * i]) + 1;
        uint32_t size = ((uint32_t(info.cfi[0x30 + 4 * i]) << 8 | info.cfi[0x2F + 4 * i]) & 0xFFFFFF) * 256;
        // A size field of 0 stands for blocks of 128 bytes; left at 0 the region would cover
        // nothing.
        region.block_size = size == 0 ? 128 : size;
        if (m_virtual_x32)
            region.block_size *= 2;
        die_bytes += uint64_t(region.blocks) * region.block_size;
    }
    // The regions must cover the die exactly, else an address could fall outside every region.
    const uint64_t expected = (bits / 8) / (record.dual_die ? 2 : 1);
    // For a pair both sides have been doubled, so the comparison still holds. For a dual die the
    // regions describe one die, hence half of the total.
    if (die_bytes != expected)
    {
        state.ok = false;
        debug("Device %d CFI Flash erase block regions cover %d bytes of %d", state.position + 1, die_bytes, expected);
        if (!m_quiet)
            post(new_epgme_device_siid_error(state.position + 1));
        return false;
    }
    // The second die mirrors the first and takes entries 4 and up: regions A, B are followed by B,
    // A at 4 and 5. n_regions stays the count of one die.
    if (record.dual_die)
        for (unsigned k = 0; k < info.n_regions; ++k)
            info.regions[4 + k] = info.regions[info.n_regions - 1 - k];
    return true;
}

// Obtains what the lookup needs beyond the query. For CMD_VOKRA the identifier is already in the
// first four image bytes, so the extended table is checked; for CMD_AMD the autoselect data is
// read by a command sequence of its own.
bool PGME_PFL_ALGORITHM::identifier_step(unsigned flash, IDENTIFY_STATE& state)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    const PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    switch (record.command_set)
    {
    case CMD_VOKRA:
    {
        // This just writes the log; match_flash makes the replacement.
        if (s_settings.overwrite_device_id && enhanced_mode())
            debug("CFI device ID is overwritten by INI: 0x%08X, the manufacturer should be set accordingly",
                  s_settings.device_id);
        // A code missing from the list can still be a pair if its second lowest hex digit is 6 or
        // 9, or if it lies in 0x8800 to 0x883F or 0x8900 to 0x893F. 0x8838 passes; 0x8841 does not
        // and ends the paired reading. A flag already cleared stays cleared.
        if (m_virtual_x32 &&
            std::find(std::begin(VOKRA_DEVICE_IDS), std::end(VOKRA_DEVICE_IDS), info.device) == std::end(VOKRA_DEVICE_IDS))
            state.keep_virtual = state.keep_virtual &&
                                 ((info.device & 0x00F0) == 0x60 || (info.device & 0x00F0) == 0x90 ||
                                  (info.device & 0xFEC0) == 0x8800);
        if (!write_data(m_node, 0x50))
            return state.ok = false;
        // The bytes in pri mean nothing without the PRI signature, so the unlock flag below is
        // taken from them only after this check.
        if (info.pri_signature[0] != 'P' || info.pri_signature[1] != 'R' || info.pri_signature[2] != 'I')
            return state.ok = false;
        m_unlock_blocks = (info.pri[0] & 0x20) != 0;
        return true;
    }
    case CMD_AMD:
    {
        if (s_settings.overwrite_device_id && enhanced_mode())
            debug("CFI device ID is overwritten by INI: 0x%08X 0x%08X, the manufacturer should be set accordingly",
                  s_settings.device_id, s_settings.device_id_extended);
        // The flash is still in query mode, so it is reset with 0xF0 before the two unlock writes.
        // read_block then sends 0x90 to 0x555 as the third step. The chain stops at the first
        // failure, since a broken sequence would not yield identifiers.
        bool ok = write_command(m_node, 0, 0xF0) && write_command(m_node, 0x555, 0xAA) &&
                  write_command(m_node, 0x2AA, 0x55) &&
                  read_block(m_node, state.autoselect, 0, AUTOSELECT_BYTES, true, 0x90, 0x555, nullptr);
        std::vector<uint8_t>& image = state.autoselect[state.position];
        // As with the query image, the odd bytes hold no data at 8 bits and must not get into the
        // 16-bit words.
        if (record.width == 8)
            for (unsigned i = 1; i < AUTOSELECT_BYTES; i += 2)
                image[i] = 0;
        m_autoselect_buffer[flash] = image;
        // The reset is sent even when the read failed, so that the flash is not left in autoselect
        // mode.
        ok = write_command(m_node, 0, 0xF0) && ok;
        return state.ok = ok;
    }
    default:
        // No message while the paired attempt is still to come, because this refusal may not be
        // the last word on the flash.
        if (!m_quiet && !(record.width == 32 && !state.virtual_tried && m_n_flash == 1))
            post(new_epgme_device_siid_error(state.position + 1));
        return state.ok = false;
    }
}

// ---- Database match, timing and report -------------------------------------------------------

void PGME_PFL_ALGORITHM::match_flash(unsigned flash, IDENTIFY_STATE& state)
{
    // Looks the flash up in the user table first and then in the database class of its density,
    // fills in mode and times, falls back to defaults, and finally puts the regions in address
    // order.
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    const PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    const unsigned device_number = state.position + 1;

    // The density class of the flash (of one half of a pair).
    const uint64_t mbit = m_flash_size_bits[flash] >> (m_virtual_x32 ? 21 : 20);
    // Finds the exponent of the largest power of two not above mbit: 128 gives 7, and 0 or 1 gives
    // 0. A pair of 128 Mbit flashes has 256 Mbit in all, but the shift by 21 brings it to 128, the
    // class of the single part.
    unsigned k = 0;
    while ((uint64_t(2) << k) <= mbit)
        ++k;
    const ZOZ_EZIICE* density_class =
        ZOZ_EZIICE_INDEX::lookup_device(static_cast<DEV_DEVICE_ENUM>(DEV_DEVICE_FLASH_DENSITY_1MBIT + int(k)));
    std::vector<PGMIO_CFI_CONSTANTS> list;
    // Only the list of the first file is used. If the class is missing the list stays empty, and
    // match_database then falls back to the default values.
    if (density_class != nullptr && density_class->get_family() == 41)
        for (const PGMIO_PCF_FILE_INFO* file : density_class->get_pcf_info()->get_pcf_file_info(density_class->get_pcf()))
        {
            list = file->get_cfi_constants_list();
            break;
        }
    else
    {
        // A density the catalogue has no class for: the flash is not one we know.
        debug("Device %d CFI Flash of %d Mbit has no density class", device_number, mbit);
    }

    m_crc_verify = cfg_user_ini_is_on(83, false) && !m_info_no_crc;

    // Identifiers.
    const bool override_id = s_settings.overwrite_device_id && enhanced_mode();
    if (s_settings.overwrite_device_id && !enhanced_mode())
        debug("Overwritting CFI device ID is only applicable in enhanced-mode");
    if (record.command_set == CMD_VOKRA)
    {
        // Manufacturer 0x0089 with device 0x8901 gives 0x00898901, the layout in which both tables
        // are compared.
        state.id = uint32_t(info.manufacturer) << 16 | info.device;
        if (override_id)
            state.id = s_settings.device_id;
        debug("Device %d CFI Flash device ID = 0x%08X", device_number, state.id);
    }
    else
    {
        const std::vector<uint8_t>& bytes = m_autoselect_buffer[flash];
        for (unsigned i = 0; i < bytes.size(); ++i)
            debug("Device %d autoselect byte 0x%04X: 0x%02X", device_number, i, bytes[i]);
        // Builds a little-endian word and gives 0 past the end of the buffer, also for a buffer
        // that was not filled.
        auto word = [&](unsigned w) -> uint16_t {
            return 2 * w + 1 < bytes.size() ? uint16_t(bytes[2 * w] | bytes[2 * w + 1] << 8) : 0;
        };
        std::array<uint16_t, 16>& ids = m_autoselect_ids[flash];
        for (unsigned w = 0; w < ids.size(); ++w)
            ids[w] = word(w);
        // These parts are treated as having no extended identifier; it stays 0 and is neither
        // logged nor taken from the autoselect data.
        const bool short_ids = info.manufacturer == 0x20 && ((info.device & 0xFF) == 0x56 || (info.device & 0xFF) == 0x57);
        debug("Device %d Autoselect manufacturer ID = 0x%02X", device_number, ids[0]);
        debug("Device %d Autoselect device ID = 0x%02X", device_number, ids[1]);
        state.id = uint32_t(ids[0]) << 16 | ids[1];
        if (!short_ids)
        {
            debug("Device %d Autoselect extended device ID 1 = 0x%02X", device_number, ids[14]);
            debug("Device %d Autoselect extended device ID 2 = 0x%02X", device_number, ids[15]);
            state.extended_id = uint32_t(ids[14]) << 16 | ids[15];
        }
        // Done after the values read have been logged, and for both parts at once, so the
        // comparison does not mix a set identifier with a read one.
        if (override_id)
            state.id = s_settings.device_id, state.extended_id = s_settings.device_id_extended;
        // This decides the form of the log line and has no effect on the match.
        const bool with_extended = (masked(state.id) == 0x0001007E) || (info.manufacturer == 0x20 && !short_ids);
        if (with_extended)
            debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", device_number, state.id, state.extended_id);
        else
            debug("Device %d CFI Flash device ID = 0x%08X", device_number, state.id);
    }

    // An entry of the user table takes precedence over the database. Both report through
    // state.matched, so the results need no further handling.
    if (!match_user_table(flash, state))
        match_database(flash, state, list);

    // Comes after both tables, so these values replace whatever mode and times they have set. The
    // name and buffer size in the record are left alone.
    if (!state.matched || s_default_values_used)
    {
        record.mode = (record.width == 32 && m_vokra_x32) ? MOD_BUFF : MOD_WORD;
        record.typical_program_us = 200;
        record.maximum_program_us = 400;
        record.check_status = false;
        if (!m_quiet)
            post(new_ipgme_jbi_dummy_message("Using default flash programming values"));
    }
    // A failure here clears state.ok, so identify_flash returns false even for a flash that was
    // matched.
    if (!order_boot_blocks(flash, state))
        return;
    report_flash(flash, state);
}

// Takes the first fitting entry and sets name, mode and times from it. The order of the table
// therefore decides between entries with the same identifier.
bool PGME_PFL_ALGORITHM::match_user_table(unsigned flash, IDENTIFY_STATE& state)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    std::vector<PGM_USER_FLASH_ENTRY> entries;
    PGM_USER_FLASH().get_user_defined_flash(entries);
    for (const PGM_USER_FLASH_ENTRY& entry : entries)
    {
        const uint32_t id = uint32_t(entry.manufacturer_id) << 16 | entry.device_id;
        // The entry must belong to the same command set. CMD_VOKRA compares all 32 bits; the other
        // set compares low bytes and the extended identifier too, as its upper bytes depend on the
        // bus width.
        const bool match = record.command_set == CMD_VOKRA
                               ? entry.vokra_command_set && id == state.id
                               : !entry.vokra_command_set && masked(id) == masked(state.id) &&
                                     masked(entry.extended_id) == masked(state.extended_id);
        if (!match)
            continue;
        state.matched = true;
        // No buffer times means that the part is not programmed through its buffer. This must come
        // before the mode is chosen, which looks at the size.
        if (entry.typical_buffer_us == 0 && entry.maximum_buffer_us == 0)
            record.buffer_size = 0;
        m_user_flash_name = entry.name.substr(0, 255);
        record.name = m_user_flash_name;
        record.mode = !s_settings.use_word_mode && record.buffer_size != 0 ? MOD_BUFF : MOD_WORD;
        record.typical_program_us = record.mode == MOD_BUFF ? entry.typical_buffer_us : entry.typical_word_us;
        record.maximum_program_us = record.mode == MOD_BUFF ? entry.maximum_buffer_us : entry.maximum_word_us;
        return true;
    }
    return false;
}

// Searches the database list of the density class and takes the first entry that fits in
// identifier and buffer size. If none does, it asks for the default values and gives up a paired
// reading.
bool PGME_PFL_ALGORITHM::match_database(unsigned flash, IDENTIFY_STATE& state,
                                        const std::vector<PGMIO_CFI_CONSTANTS>& list)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    const unsigned device_number = state.position + 1;
    // Two 32-bit parts carry fixed region tables whatever their query says.
    if (info.cfi[0x28] == 3 && info.manufacturer == 0x20)
    {
        // The tables cover the size of the part: 4 * 16384 + 8 * 8192 + 62 * 65536 is 4194304
        // bytes, and 8 * 8192 + 31 * 65536 is 2097152. They are in bottom boot order;
        // order_boot_blocks turns them round where needed.
        if (info.device == 0x8837 || info.device == 0x8838)
            info.regions[0] = {4, 16384}, info.regions[1] = {8, 8192}, info.regions[2] = {62, 65536};
        else if (info.device == 0x8839 || info.device == 0x883A)
            info.regions[0] = {8, 8192}, info.regions[1] = {31, 65536};
    }
    for (const PGMIO_CFI_CONSTANTS& entry : list)
    {
        bool match;
        if (record.command_set != CMD_VOKRA)
        {
            match = masked(entry.id) == masked(state.id);
            // These two identifiers do not tell the parts apart by themselves, so the extended
            // identifier and the buffer size decide as well. An entry with buffer size 0 fits any
            // size.
            if (match && (masked(state.id) == 0x0001007E || masked(state.id) == 0x0020007E))
                match = masked(entry.extended_id) == masked(state.extended_id) &&
                        (entry.buffer_size == record.buffer_size || entry.buffer_size == 0);
        }
        else
        {
            // The record holds the buffer of the whole pair and the entry that of one flash: 64
            // against 32 is therefore a match, when m_virtual_x32 is set.
            match = entry.id == state.id &&
                    (entry.buffer_size == record.buffer_size || entry.buffer_size == 0 ||
                     (m_virtual_x32 && record.buffer_size != 0 && entry.buffer_size == record.buffer_size / 2));
        }
        if (!match)
            continue;
        state.matched = true;
        // The buffer size is adjusted after the comparison, since entries are matched on the size
        // the query gave, and before the mode is chosen from it.
        if (record.buffer_size == 64 && record.command_set == CMD_AMD && !m_amd_mfr20 && record.density_mbit == 1024)
            record.buffer_size = 32;
        const uint32_t ext = masked(state.extended_id);
        if (record.buffer_size == 1024 && record.width == 8 &&
            (masked(state.id) == 0x0089001D ||
             (masked(state.id) == 0x0089007E && (ext == 0x00220001 || ext == 0x00280001 || ext == 0x00230001))))
            record.buffer_size = 256;
        if (entry.typical_buffer_us == 0 && entry.maximum_buffer_us == 0)
            record.buffer_size = 0;
        // Provisional: for the AMD set and the 32-bit parts, order_boot_blocks may decide anew
        // from the flash's own data.
        state.top_boot = entry.boot_type == 1;
        debug("MKPCF device %d CFI Flash Boot Type = %s", device_number, state.top_boot ? "Top Boot" : "Bottom Boot");
        record.name = entry.name;
        record.check_status = entry.check_status;
        record.mode = !s_settings.use_word_mode && record.buffer_size != 0 ? MOD_BUFF : MOD_WORD;
        if (s_settings.overwrite_program_mode)
        {
            if (enhanced_mode())
            {
                record.mode = s_settings.program_mode_word ? MOD_WORD : MOD_BUFF;
                debug("Flash programming mode is overwritten by INI: %s mode", s_settings.program_mode_word ? "word" : "buffer");
            }
            else
                debug("Overwritting flash programming mode is only applicable in enhanced-mode");
        }
        // Which pair of times applies depends on the mode, so this follows the override.
        if (record.mode == MOD_WORD)
        {
            // The setting comes first. Otherwise, outside enhanced mode and without a status
            // check, the maximum serves as the typical time: 60 and 400 us give 400. A maximum of
            // 0 falls back to the typical time.
            if (s_settings.word_pulse_us != 0)
                record.typical_program_us = uint32_t(s_settings.word_pulse_us);
            else if (!record.check_status && !enhanced_mode())
                record.typical_program_us = entry.maximum_word_us != 0 ? entry.maximum_word_us : entry.typical_word_us;
            else
                record.typical_program_us = entry.typical_word_us;
            record.maximum_program_us = entry.maximum_word_us;
        }
        else
        {
            record.typical_program_us =
                s_settings.buffer_pulse_us != 0 ? uint32_t(s_settings.buffer_pulse_us) : entry.typical_buffer_us;
            record.maximum_program_us = entry.maximum_buffer_us;
            // For these flashes the maximum replaces the typical time, and also a pulse length
            // given in the settings.
            if (!enhanced_mode() && record.command_set == CMD_VOKRA && !m_vokra_x32)
                record.typical_program_us = entry.maximum_buffer_us;
        }
        return true;
    }
    s_default_values_used = true;
    // A pair whose part is in no database entry is not kept; identify_flash queries again as one
    // 32-bit flash.
    if (m_virtual_x32)
        state.keep_virtual = false;
    return false;
}

// Decides whether the small blocks are at the top and, if so, reverses the regions so that they
// run from address 0 upwards. Other flashes keep the order of their query.
bool PGME_PFL_ALGORITHM::order_boot_blocks(unsigned flash, IDENTIFY_STATE& state)
{
    PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    if (record.command_set != CMD_AMD && !m_vokra_x32)
        return true;
    const unsigned device_number = state.position + 1;
    if (m_vokra_x32)
    {
        state.top_boot = info.device == 0x8838 || info.device == 0x883A;
    }
    else
    {
        // The version and the boot byte can be trusted to be in their places only with the table
        // at 0x40 and the PRI signature; without them the flash is refused.
        const bool table = state.p == 0x40 && info.pri_signature[0] == 'P' && info.pri_signature[1] == 'R' &&
                           info.pri_signature[2] == 'I';
        if (!table)
            return state.ok = false;
        // The version digits are ASCII: 1.3 reads as 0x3133 and has the boot byte in pri[10],
        // while 1.0 reads as 0x3130 and falls back to bit 7 of the device identifier. With
        // m_amd_mfr20 set, an old version keeps the value from the match.
        const unsigned version = unsigned(info.pri_major) << 8 | info.pri_minor;
        if (version >= 0x3131)
            state.top_boot = info.pri[10] == 3;
        else if (!m_amd_mfr20)
            state.top_boot = (m_autoselect_ids[flash][1] & 0x80) != 0;
    }
    debug("Device %d CFI Flash Boot Type = %s", device_number, state.top_boot ? "Top Boot" : "Bottom Boot");
    // Device 0x8838 with three regions goes from 4 x 16K, 8 x 8K, 62 x 64K to 62 x 64K, 8 x 8K, 4
    // x 16K. Only the entries in use are reversed; turning the whole array would move empty ones
    // to the front.
    if (state.top_boot)
        std::reverse(info.regions.begin(), info.regions.begin() + info.n_regions);
    return true;
}

// Writes out the final result without changing it, so it must run after the regions are in order.
// Quiet mode holds back the posted message but not the debug lines.
void PGME_PFL_ALGORITHM::report_flash(unsigned flash, const IDENTIFY_STATE& state)
{
    const PGME_PFL_FLASH_RECORD& record = m_flash[flash];
    const PGME_PFL_CFI_INFO& info = m_cfi_info[flash];
    const unsigned d = state.position + 1;
    // An unmatched flash has no name from a table, so a general one is chosen by command set.
    const std::string name = state.matched ? record.name
                             : record.command_set == CMD_VOKRA ? "Generic VOKRA device"
                                                               : "Generic AMD device";
    if (!m_quiet)
        post(new_ipgme_jbi_dummy_message(
            safe_format("Device %d CFI Flash %d is %s (%d bits data bus)", d, flash + 1, name.c_str(), record.width)));
    debug("Device %d CFI Flash device name = %s", d, name.c_str());
    debug("Device %d CFI Flash programming mode = %s", d, record.mode == MOD_BUFF ? "buffered programming" : "word programming");
    debug("Device %d CFI Flash density = %dMbit", d, record.density_mbit);
    debug("Device %d CFI Flash data width = %d", d, record.width);
    debug("Device %d CFI Flash typical programming time = %dus", d, record.typical_program_us);
    debug("Device %d CFI Flash maximum programming time = %dus", d, record.maximum_program_us);
    debug("Device %d CFI Flash buffer size = %d bytes", d, record.buffer_size);
    debug("Device %d CFI Flash check program status = %s", d, record.check_status ? "on" : "off");
    debug("Device %d CFI Flash dual-die = %s", d, record.dual_die ? "true" : "false");
    for (unsigned i = 0; i < info.n_regions; ++i)
    {
        if (info.n_regions == 1)
            debug("Device %d CFI Flash erase block region: %d blocks of size %dKByte", d, info.regions[i].blocks,
                  info.regions[i].block_size / 1024);
        else
            debug("Device %d CFI Flash erase block region %d: %d blocks of size %dKByte", d, i, info.regions[i].blocks,
                  info.regions[i].block_size / 1024);
    }
}
