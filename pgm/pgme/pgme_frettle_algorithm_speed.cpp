// Speed mode of PGME_FRETTLE_ALGORITHM: each device is first configured with its speed-mode design,
// whose flash-programming node on the debug hub then erases, blank-checks, programs and verifies
// the sectors itself while the host only streams data and polls. The ICB and its check words go
// over JTAG in background ISP, between the two detections of the node.
#include "pgm/pgme/pgme_frettle_algorithm.h"

#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_frettle_algorithm_common.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_threads.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/jtagapi/jtagapi_rudu_engine.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_pof_image_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace pgme_msg;
using namespace pgme_frettle;

namespace
{
// Debug-hub node type passed to both detections; with any other value open_dhub_node would look
// for a different node.
constexpr unsigned NODE_TYPE = 24;
// Node instructions.
constexpr unsigned long NODE_SELECT = 10;
constexpr unsigned long NODE_INFO = 4;
constexpr unsigned long NODE_OPERATION = 5;
constexpr unsigned long NODE_ADDRESS = 1;
constexpr unsigned long NODE_DATA = 2;
constexpr unsigned long NODE_STATUS = 3;
constexpr unsigned long NODE_WAIT = 6;
// Node operation mask.
constexpr unsigned NODE_ERASE = 1, NODE_BLANK = 2, NODE_PROGRAM = 4, NODE_VERIFY = 8;
// Tested against the three-bit state hub_read_status extracts for each memory, so states 4 to 7
// count as failed and 0 to 3 do not.
constexpr unsigned NODE_FAILED = 4;
constexpr unsigned NODE_ADDRESS_BITS = 23;
// Largest depth exponent accepted. It keeps the shifts 1u << depth in range, and it also sets the
// width of the completed-transfer counter in the status register, MAX_DEPTH - depth bits: a node
// of depth 9 takes 512 words per transfer and reports an 11-bit count.
constexpr unsigned MAX_DEPTH = 20;
constexpr unsigned long SELECT_CLOCKS = 50;
constexpr unsigned long WAIT_CLOCKS = 20000;
constexpr unsigned WAIT_SLEEP_MS = 2;
constexpr unsigned WAIT_REPEATS = 3;
// Wait steps allowed in a row without a new transfer being sent. One step sleeps 3 times 2 ms, so
// the host gives up after at least 600 ms of sleeping plus the clocking in between.
constexpr unsigned MAX_WAIT_STEPS = 100;
constexpr unsigned MAX_STATUS_FAILURES = 3;   // failures in a row that still go on
constexpr unsigned ATTEMPTS = 3;
constexpr unsigned long CYCLE_US = 350000;
constexpr unsigned REPORT_FLASH_STATE_CLEARED = 0x1;  // status bit of the configuration run

bool node_ok(DHUB_ERROR error) { return error == DHUB_OK; }

// The node's register of `bits` bits as a little-endian value.
std::vector<std::uint8_t> little_endian(std::uint64_t value, unsigned bits)
{
    // Rounds up to whole bytes: the 23-bit address takes 3 bytes and the 4-bit operation mask
    // takes 1.
    std::vector<std::uint8_t> bytes((bits + 7) / 8);
    // The bound of 8 keeps the shift below 64 bits, beyond which it would be undefined; further
    // bytes of a wider register stay zero.
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        bytes[i] = std::uint8_t(value >> (8 * i));
    return bytes;
}
} // namespace

// ---- Choice ----

bool PGME_FRETTLE_ALGORITHM::check_speedmode() const
{
    // The node operation mask has bits for erase, blank check, program and verify but none for
    // reading data back, so a run that examines a sector has to stay on JTAG. Key mode, background
    // mode and the clamp rule speed mode out as well.
    if (m_is_ekp || m_background || m_isp_clamp || block_op_requested(EXAMINE, DEFAULT_STATE, 0, 5))
        return false;
    if (!cfg_is_on("PGM_ZEB10_POF_SPEEDMODE", true))
        return false;
    // An erase-only run never takes speed mode.
    if (block_op_requested(ERASE, DEFAULT_STATE, 0, 5) && !block_op_requested(PROGRAM | VERIFY | BLANK, DEFAULT_STATE, 0, 5))
        return false;
    // The choice is made for the whole run: one matching device without a speed-mode image sends
    // all of them down the ordinary path. Positions that do not match are not asked for an image.
    for (unsigned p = 0; p < m_data.size(); ++p)
    {
        std::string path;
        if (matches(p, DEFAULT_STATE) && !PGM_CHAIN_ELEMENT::get_pof_speedmode_image((*m_device_chain)[p]->get_device(), path))
            return false;
    }
    return true;
}

// ---- The run ----

bool PGME_FRETTLE_ALGORITHM::realtime_isp(int device_index)
{
    // The chain goes to the private configuration runs and the debug hub.
    m_engine->close_hwl_devices(DEFAULT_STATE);
    // Starts from an empty selection, because the loop below activates one position at a time and
    // engine operations must not reach the neighbours. Each path through the loop body that
    // activates a position also deactivates it.
    make_inactive_all();
    bool ok = true;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if ((device_index >= 0 && unsigned(device_index) != p) ||
            num_operation_devices(unsigned(DEFAULT_STATE), false, false, int(p)) == 0)
            continue;
        set_position_active(p, true);
        if (!ok)
        {
            // Not reached after a failure: the device leaves the ISP mode the start put it in.
            leave_speed_mode(p, false);
            set_position_active(p, false);
            continue;
        }
        bool cycle_reached = false;
        // The call that leaves speed mode stands to the left of && ok, so it runs after a failure
        // too and the device does not stay in the speed-mode design. Its own failure also fails
        // the run.
        ok = speed_program_device(p, cycle_reached);
        // After a failure that followed a new ICB the chip is cleared, so that a half-written image
        // never starts.
        ok = leave_speed_mode(p, cycle_reached && !ok && (m_data[p].block_operation[0] & PROGRAM)) && ok;
        set_position_active(p, false);
        // A stop between devices ends the run as failed: the remaining devices were not programmed.
        if (user_stop())
            ok = false;
    }
    return ok;
}

// Needs the engine devices closed on entry and leaves them closed when the cycle has run, since
// isp_cycle closes them on both of its ways out. With clear set the chip is wiped between entering
// and leaving ISP.
bool PGME_FRETTLE_ALGORITHM::leave_speed_mode(unsigned position, bool clear)
{
    // A plain ISP cycle: the device leaves ISP and loads its new configuration.
    m_engine->setup_element(position, int((*m_device_chain)[position]->get_device()->get_family()), 0);
    return engine_ok(m_engine->open_hwl_devices(long(position))) && isp_cycle(position, ENABLE_ISP, clear, false);
}

namespace
{
// The private configuration run is one step of the user's run: its own start, success and end lines
// would tell of a second run, where a run posts one success message, at its end. Its errors and the
// lines of its work still show.
class QUIET_PRIVATE_RUN
{
public:
    QUIET_PRIVATE_RUN()
    {
        // Remembers each message's earlier state instead of assuming it was shown, so a message
        // that was already suppressed before the run stays suppressed afterwards.
        for (std::size_t i = 0; i < FRAME.size(); ++i) {
            m_was_suppressed[i] = MSG_INDEX::get_default_index().is_suppressed(FRAME[i]);
            MSG_INDEX::get_default_index().set_suppressed(FRAME[i], true);
        }
    }
    // Restoring in the destructor covers the early returns of speed_program_device as well;
    // otherwise the default message index, which the whole program shares, would keep swallowing
    // the success and time lines.
    ~QUIET_PRIVATE_RUN()
    {
        for (std::size_t i = 0; i < FRAME.size(); ++i)
            MSG_INDEX::get_default_index().set_suppressed(FRAME[i], m_was_suppressed[i]);
    }
    // A copy would restore the saved states a second time, possibly over a later change, so
    // copying is ruled out.
    QUIET_PRIVATE_RUN(const QUIET_PRIVATE_RUN&) = delete;
    QUIET_PRIVATE_RUN& operator=(const QUIET_PRIVATE_RUN&) = delete;

private:
    static constexpr std::array<unsigned, 3> FRAME = {IPGME_PROG_START_TIME.id, IPGME_OPERATION_SUCCEEDED.id,
                                                      IPGME_PROG_END_TIME.id};
    std::array<bool, 3> m_was_suppressed{};
};
} // namespace

// Takes one device from its configuration to the end of sector programming. The chain changes
// hands on the way: private run, debug hub, JTAG engine, debug hub again; each user must release
// it before the next opens it. The caller runs leave_speed_mode whatever the result.
bool PGME_FRETTLE_ALGORITHM::speed_program_device(unsigned position, bool& cycle_reached)
{
    PGME_FRETTLE_BLOCK_DATA& data = m_data[position];
    const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[position];
    std::string path;
    if (!PGM_CHAIN_ELEMENT::get_pof_speedmode_image(element.get_device(), path))
    {
        // Gone since the choice was made.
        pgme_post_message(EPGME_PROCESSING_ERROR,
                          "the speed-mode image of device " + std::to_string(position + 1) + " cannot be found");
        return false;
    }
    // An image the private run would write to the flash instead of configuring the device with it
    // (it would come back here, run after run).
    if (PGMIO_POF_IMAGE_WRITER::is_pof_image(path.c_str()))
    {
        pgme_post_message(EPGME_PROCESSING_ERROR, "the speed-mode image " + path + " of device " +
                                                      std::to_string(position + 1) + " is not a speed-mode design");
        return false;
    }
    // Receives the private run's progress and is not read here; the user's percentage comes from
    // hub_block_operation.
    unsigned meter = 0;
    unsigned long status = 0;
    // Lives until this method returns, so the three messages are also held back during the ISP
    // cycle and the node's work, and are back in force when the caller leaves speed mode.
    const QUIET_PRIVATE_RUN quiet;
    if (!pgme_program_device_in_chain((unsigned long)m_hardware_id, position, path.c_str(), &meter, -1, &status) ||
        user_stop() || !find_speed_node(position, "First detection") || user_stop())
        return false;
    m_engine->setup_element(position, int(element.get_device()->get_family()), 0);
    if (m_engine->open_hwl_devices(long(position)) != 0)
        return false;

    // The configuration run cleared the device's flash: a partial update would leave the rest blank.
    if ((status & REPORT_FLASH_STATE_CLEARED) && !(data.block_operation[0] & PROGRAM) &&
        block_op_requested(PROGRAM, int(position), 0, 5))
    {
        pgme_post_message(WPGME_ENFORCE_FULLCHIP_OPERATION, position + 1);
        for (unsigned k = 0; k < 6; ++k)
            data.block_operation[k] |= ERASE | PROGRAM;
    }
    // Set before the cycle starts, because its clear may already have wiped the old image. A
    // failure inside isp_cycle then counts for the caller's decision to clear the chip again.
    cycle_reached = true;
    // Read after the possible upgrade to a full-chip operation, so added bits take effect. An ICB
    // with ERASE alone clears without programming, one with PROGRAM does both, and one with
    // neither passes through background ISP unchanged.
    const unsigned icb = data.block_operation[0];
    return isp_cycle(position, BGP_ENABLE, (icb & (ERASE | PROGRAM)) != 0, (icb & PROGRAM) != 0) && !user_stop() &&
           program_through_node(position);
}

// Tells whether the speed-mode design answers, then gives node and hub back at once: the JTAG
// engine is opened next, and program_through_node makes its own connection afterwards.
bool PGME_FRETTLE_ALGORITHM::find_speed_node(unsigned position, const char* what)
{
    DHUB_HUB hub = 0;
    DHUB_NODE node = 0;
    const bool found = RUDU::open_dhub_node(m_chain, &hub, &node, position, unsigned(m_device_chain->size()),
                                            NODE_TYPE, true, true) == DHUB_OK;
    pgme_debug_print(2, "VQ IP: Device %u: %s %d \n", position + 1, what, int(found));
    dhub_node_unlock(node);
    dhub_node_close(node);
    pgme_close_hub(hub);
    return found;
}

// Reads the node's geometry, checks it against the sectors, then translates each sector's
// block-table bits into a node mask and runs it with retries. Once the node is found, every path
// ends at the common release of node and hub.
bool PGME_FRETTLE_ALGORITHM::program_through_node(unsigned position)
{
    DHUB_HUB hub = 0;
    DHUB_NODE node = 0;
    const bool found = RUDU::open_dhub_node(m_chain, &hub, &node, position, unsigned(m_device_chain->size()),
                                            NODE_TYPE, true, true) == DHUB_OK;
    pgme_debug_print(2, "VQ IP: Device %u: Second detection %d\n", position + 1, int(found));
    if (!found)
        return false;

    // The 32-bit answer holds the number of memories in byte 0 and the depth exponent in byte 1.
    // The values 2 and 9 mean two memories of 512 words, so each transfer carries 2048 bytes.
    std::uint8_t info[4] = {};
    bool ok = node_ok(dhub_node_access_ir(node, NODE_SELECT, nullptr, 0)) &&
              node_ok(dhub_node_access_ir(node, NODE_INFO, nullptr, 0)) &&
              node_ok(dhub_node_access_dr(node, 32, nullptr, info));
    const unsigned memories = info[0];
    const unsigned depth = info[1];
    if (ok)
        pgme_debug_print(2, "VQ IP: Device %u: Memory Count %u, Memory Depth %lu\n", position + 1, memories,
                         depth <= MAX_DEPTH ? 1ul << depth : 0ul);

    const PGME_FRETTLE_BLOCK_DATA& data = m_data[position];
    // Includes block 0, although the node does not handle it, so that the percentage counts the
    // ICB work already finished over JTAG.
    std::uint64_t total = 0;
    for (unsigned k = 0; k < 6; ++k)
        total += data.block_byte_size[k];
    // A node that cannot take whole sectors in whole transfers is refused before anything is sent.
    bool fits = memories >= 1 && depth <= MAX_DEPTH;
    // The depth limit is tested first, so the shift never sees an exponent above 20. At depth 9 a
    // sector must be a multiple of 2048 bytes; an absent sector has size 0 and passes.
    for (unsigned k = 1; fits && k < 6; ++k)
        fits = data.block_byte_size[k] % 4 == 0 && (data.block_byte_size[k] / 4) % (1u << depth) == 0;
    if (ok && !fits)
    {
        pgme_post_message(EPGME_PROCESSING_ERROR, "the flash-programming node of device " + std::to_string(position + 1) +
                                                      " has " + std::to_string(memories) + " memories of depth exponent " +
                                                      std::to_string(depth) + ", which do not fit its sectors");
        ok = false;
    }

    const unsigned icb = data.block_operation[0];
    // Bytes of the sectors ahead of the current one. It grows in the loop header, so sectors
    // skipped by continue are counted too.
    std::uint64_t before = 0;
    for (unsigned k = 1; ok && k < 6; before += data.block_byte_size[k], ++k)
    {
        const unsigned op = data.block_operation[k];
        if (data.block_byte_size[k] == 0)
            continue;
        // The node erases a sector only if the ICB was neither erased nor programmed, as otherwise
        // isp_cycle has already cleared the device. Programming always brings verification with
        // it: PROGRAM alone gives 4 + 8 = 12 after a clear, and 1 + 4 + 8 = 13 without one.
        unsigned mask = 0;
        if ((op & (ERASE | PROGRAM)) && !(icb & (ERASE | PROGRAM)))
            mask |= NODE_ERASE;
        if (op & BLANK)
            mask |= NODE_BLANK;
        if (op & PROGRAM)
            mask |= NODE_PROGRAM;
        if (op & (PROGRAM | VERIFY))
            mask |= NODE_VERIFY;
        // A sector nothing is asked of is left alone.
        if (mask == 0)
            continue;
        bool done = false;
        // A programming mask of 12 becomes 13 from the second attempt on, while blank-check or
        // verify masks are repeated unchanged. After three failed attempts the remaining sectors
        // are not touched.
        for (unsigned attempt = 0; !done && attempt < ATTEMPTS; ++attempt)
        {
            pgme_debug_print(2, "VQ IP: Device %u: Block %u operation e%d b%d p%d v%d - retry %u\n", position + 1, k,
                             int((mask & NODE_ERASE) != 0), int((mask & NODE_BLANK) != 0),
                             int((mask & NODE_PROGRAM) != 0), int((mask & NODE_VERIFY) != 0), attempt);
            // The base percentage is where this sector begins. With blocks of 10, 20 and 70 KB as
            // the whole device, block 2 starts at (20 + 10) * 100 / 100 = 30. The total cannot be
            // zero here, since this sector is not empty.
            done = hub_block_operation(node, position, k, memories, depth, std::uint32_t(total / 4),
                                       unsigned((before + data.block_byte_size[0]) * 100 / total), mask);
            // A sector that did not take its data is erased before the next try.
            if (!done && (mask & NODE_PROGRAM))
                mask |= NODE_ERASE;
        }
        // A user stop takes effect between sectors, not within one, and makes the result a
        // failure.
        ok = done && !user_stop();
    }
    dhub_node_unlock(node);
    dhub_node_close(node);
    pgme_close_hub(hub);
    return ok;
}

// ---- ISP cycle ----

bool PGME_FRETTLE_ALGORITHM::isp_cycle(unsigned position, int entry, bool clear, bool program_icb)
{
    // The entry also decides which exit instruction ends the cycle, so any other value would leave
    // the device without a matching exit.
    if (entry != BGP_ENABLE && entry != ENABLE_ISP)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "instr == BGP_ENABLE || instr == ENABLE_ISP", __LINE__);
    set_position_active(position, true);
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(entry, int(position));
    bool ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->delay(CYCLE_US)) &&
              engine_ok(m_engine->flush());
    if (clear)
    {
        pgme_debug_print(2, "VQ IP: DSM_CLEAR device %u\n", position + 1);
        // The clear is tried even after a failed entry; the cycle stays failed.
        ok = dsm_clear(true, false, int(position)) && ok;
    }
    if (program_icb)
    {
        pgme_debug_print(2, "VQ IP: DSM_PROGRAM device %u\n", position + 1);
        ok = ok && program(int(position), 0, 0);
        // Selects the position again instead of relying on the selection program leaves behind,
        // since the check words must go to this device. They are written only after the ICB itself
        // has succeeded.
        set_position_active(position, true);
        ok = ok && write_icb_check_word(0) && write_icb_check_word(1);
    }
    if (!ok)
    {
        // No exit instruction is sent after a failure. When the background cycle fails,
        // realtime_isp goes on to leave_speed_mode, which reopens the device and runs a cycle of
        // its own.
        m_engine->close_hwl_devices(long(position));
        return false;
    }
    m_engine->reset(DEFAULT_STATE);
    set_position_active(position, true);
    set_instruction_entry(entry == BGP_ENABLE ? BGP_EXIT : ISP_EXIT, int(position));
    ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
    // Closing here lets program_through_node reach the device over the debug hub right after the
    // background cycle.
    m_engine->close_hwl_devices(long(position));
    return ok;
}

// ---- The node ----

bool PGME_FRETTLE_ALGORITHM::hub_block_operation(DHUB_NODE node, unsigned position, unsigned block, unsigned memories,
                                                 unsigned depth, std::uint32_t device_words, unsigned base_percent,
                                                 unsigned operation)
{
    if (position >= m_device_chain->size() || (*m_device_chain)[position] == nullptr)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "element != NULL", __LINE__);
    // The block table and the node number their operations differently: ERASE is 0x80 in the table
    // but 1 for the node. An untranslated ERASE bit is caught here.
    if ((operation & 0xF0) != 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "(operation & 0xF0) == 0", __LINE__);
    if ((operation & 0x0F) == 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "(operation & 0x0F) != 0", __LINE__);
    if (block == 0 || block > 5)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "block_index > 0 && block_index <= DWORD(PGM_FLASH_BLOCK_CFM0)", __LINE__);
    const PGME_FRETTLE_BLOCK_DATA& data = m_data[position];
    if (data.block_byte_size[block] == 0 || data.block_byte_size[block] % 4 != 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "BLOCK_BYTE_SIZE > 0 && ((BLOCK_BYTE_SIZE % 4) == 0)", __LINE__);
    // The geometry was checked against the sectors when the node was found.
    if (memories == 0 || depth > MAX_DEPTH || (data.block_byte_size[block] / 4) % (1u << depth) != 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "(BLOCK_UINT_SIZE % MEMORY_UINT_SIZE) == 0", __LINE__);

    const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[position];
    // One transfer fills one node memory. A sector of 32768 bytes at depth 9 has 8192 words and
    // takes 16 transfers.
    const unsigned words = 1u << depth;
    const unsigned long transfers = data.block_byte_size[block] / 4 / words;
    const bool with_data = (operation & (NODE_PROGRAM | NODE_VERIFY)) != 0;
    // The table keeps byte addresses while the node counts 32-bit words, hence the division by 4.
    std::uint32_t address = data.block_start_addr[block] / 4;
    if (with_data && enable_zeros_programming())
        if (PGMIO_BITFIELD* image = (*m_device_chain)[position]->get_writable_bitfield())
            std::memset(image->get_base_address(), 0, image->get_byte_size());

    // Writing the mask tells the node what to do with the transfers that follow, so it must come
    // before the first address. A retry by the caller passes through here again and starts the
    // sector from its beginning.
    const std::vector<std::uint8_t> mask = little_endian(operation, 4);
    if (!node_ok(dhub_node_access_ir(node, NODE_SELECT, nullptr, 0)) || !node_ok(dhub_node_rti(node, SELECT_CLOCKS)) ||
        !node_ok(dhub_node_access_ir(node, NODE_OPERATION, nullptr, 0)) ||
        !node_ok(dhub_node_access_dr(node, 4, mask.data(), nullptr)))
        return false;

    std::vector<std::uint8_t> buffer;
    // The host may run ahead of the node by at most one transfer per memory. The difference
    // between sent and the node's completed count is the number of memories still occupied, and it
    // drives each decision in the loop.
    unsigned long sent = 0;
    unsigned failures = 0, waits = 0;
    for (;;)
    {
        // A count that cannot be true is treated like a failed status: with 2 memories and 5
        // transfers sent, a count of 6 is ahead of the host and a count of 2 would mean 3 occupied
        // memories. The fourth such reading in a row ends the sector.
        unsigned long done = 0;
        if (!hub_read_status(node, done, memories, MAX_DEPTH - depth) || done > sent || sent - done > memories)
        {
            pgme_debug_print(2, "VQ IP: Device %u status fail iteration %u\n", position + 1, failures);
            if (failures++ >= MAX_STATUS_FAILURES)
                return false;
            continue;
        }
        failures = 0;
        // Sending everything is not enough; success needs the node to report the last transfer as
        // completed, with no memory in a failed state.
        if (done == transfers && sent == transfers)
            return true;
        if (sent - done == memories || sent == transfers)
        {
            // Reached when no memory is free or nothing is left to send. The counter restarts
            // whenever transfers go out, so the limit applies to one stall and not to the whole
            // sector.
            if (++waits > MAX_WAIT_STEPS || !hub_wait_step(node))
                return false;
            continue;
        }
        // Fills the free memories without going past the sector: with 2 memories, 16 transfers, 15
        // sent and 14 completed, one memory is free and one transfer remains, so n is 1.
        for (unsigned long n = std::min<unsigned long>(memories - (sent - done), transfers - sent); n > 0; --n)
        {
            if (!hub_transfer(node, address, element, words, with_data, buffer))
                return false;
            // Address and count move on after each successful transfer, erase and blank-check runs
            // included, so both always name the next piece of the sector.
            address += words;
            ++sent;
        }
        if (m_programmer && device_words != 0)
            set_percent_complete(unsigned(
                std::min<std::uint64_t>(100, base_percent + std::uint64_t(sent) * words * 100 / device_words)));
        waits = 0;
    }
}

bool PGME_FRETTLE_ALGORITHM::hub_transfer(DHUB_NODE node, std::uint32_t word_address, const PGM_CHAIN_ELEMENT& element,
                                          unsigned words, bool with_data, std::vector<std::uint8_t>& buffer)
{
    // The address goes in before the data instruction, so each transfer carries its own
    // destination.
    const std::vector<std::uint8_t> address = little_endian(word_address, NODE_ADDRESS_BITS);
    if (!node_ok(dhub_node_access_ir(node, NODE_ADDRESS, nullptr, 0)) ||
        !node_ok(dhub_node_access_dr(node, NODE_ADDRESS_BITS, address.data(), nullptr)) ||
        !node_ok(dhub_node_access_ir(node, NODE_DATA, nullptr, 0)))
        return false;
    bool ok;
    if (with_data)
    {
        // Bytes past the image's end are erased flash.
        buffer.assign(std::size_t{words} * 4, 0xFF);
        const PGMIO_BITFIELD* image = element.get_bitfield();
        if (image == nullptr || image->get_base_address() == nullptr)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "data_ptr != NULL", __LINE__);
        // Widened to 64 bits before the multiplication. For an image of 1000 bytes, word address
        // 192 starts at byte 768: a 256-byte transfer copies the last 232 bytes and leaves 24 at
        // 0xFF. A start past the end copies nothing.
        const std::uint64_t start = std::uint64_t(word_address) * 4;
        if (start < image->get_byte_size())
            std::memcpy(buffer.data(), image->get_base_address() + start,
                        std::size_t(std::min<std::uint64_t>(buffer.size(), image->get_byte_size() - start)));
        ok = node_ok(dhub_node_access_dr(node, words * 32, buffer.data(), nullptr));
    }
    else
    {
        // Erase and blank check need no image data, so a single bit stands in for it; the node
        // still gets an address and a data access per transfer, which keeps the counting in
        // hub_block_operation the same.
        const std::uint8_t placeholder = 0;
        ok = node_ok(dhub_node_access_dr(node, 1, &placeholder, nullptr));
    }
    // The idle clocks match the bits of a full transfer, 16384 for 512 words, even when only the
    // placeholder was shifted.
    return ok && node_ok(dhub_node_rti(node, std::uint64_t(words) * 32));
}

bool PGME_FRETTLE_ALGORITHM::hub_wait_step(DHUB_NODE node)
{
    if (!node_ok(dhub_node_access_ir(node, NODE_WAIT, nullptr, 0)))
        return false;
    // Sleeping and clocking alternate, giving the node both elapsed time and test clocks: 6 ms and
    // 60000 clocks in all.
    for (unsigned i = 0; i < WAIT_REPEATS; ++i)
    {
        thr_sleep_ms(WAIT_SLEEP_MS);
        if (!node_ok(dhub_node_rti(node, WAIT_CLOCKS)))
            return false;
    }
    return true;
}

bool PGME_FRETTLE_ALGORITHM::hub_read_status(DHUB_NODE node, unsigned long& done, unsigned memories,
                                             unsigned count_bits)
{
    // The register holds three state bits per memory, lowest memory first, followed by the
    // completed count. With 2 memories and an 11-bit count that is 17 bits in 3 bytes, and the
    // count starts at bit 6.
    const unsigned bits = 3 * memories + count_bits;
    std::vector<std::uint8_t> status((bits + 7) / 8);
    if (!node_ok(dhub_node_access_ir(node, NODE_STATUS, nullptr, 0)) ||
        !node_ok(dhub_node_access_dr(node, bits, nullptr, status.data())))
        return false;
    const auto bit = [&status](unsigned n) { return (status[n / 8] >> (n % 8)) & 1u; };
    bool ok = true;
    // The loop does not stop at the first failed memory, so the debug output names all of them.
    for (unsigned i = 0; i < memories; ++i)
    {
        const unsigned state = bit(3 * i) | bit(3 * i + 1) << 1 | bit(3 * i + 2) << 2;
        if (state & NODE_FAILED)
        {
            pgme_debug_print(2, "VQ IP status at memory index %u fail: %u\n", i, state);
            ok = false;
        }
    }
    // The count is filled in even when a memory has failed; the caller must look at the return
    // value first. A failed access returns earlier and leaves done as it was.
    done = 0;
    for (unsigned n = 0; n < count_bits; ++n)
        done |= (unsigned long)bit(3 * memories + n) << n;
    return ok;
}
