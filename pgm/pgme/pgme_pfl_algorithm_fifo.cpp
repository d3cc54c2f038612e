// PGME_PFL_ALGORITHM: programming through the loader's FIFO state machine (loader versions 5, 7 and
// up). The host loads a configuration and a command template once, then streams data words; it waits
// a computed number of clocks per buffer or word and polls the state machine once per block. A block
// that overflows the FIFO, fails or times out is erased and written again with longer waits, which
// the call learns for the blocks after it.
//
// The run is a state machine whose state lives in the object (m_fifo): each step below does one thing
// and names the step that follows, so a reader can follow a block from its first attempt to its end.
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>

namespace
{
constexpr const char* PFL_ALGORITHM_FIFO_SOURCE = "pgm/pgme/pgme_pfl_algorithm";
// State-machine registers.
constexpr uint32_t SM_ENTRY = 31;
constexpr uint32_t SM_MODE = 1;
constexpr uint32_t SM_CONFIG = 13;
constexpr uint32_t SM_COMMAND = 12;
constexpr uint32_t SM_ADDRESS = 11;
constexpr uint32_t SM_AMD_1 = 3;
constexpr uint32_t SM_AMD_2 = 4;
constexpr uint32_t SM_AMD_WORD = 14;
constexpr uint32_t SM_DATA = 5;
constexpr uint32_t SM_BUFFER_SELECT = 6;
constexpr uint32_t SM_BUFFER_START = 7;
constexpr uint32_t SM_BUFFER_END_VOKRA = 8;
constexpr uint32_t SM_BUFFER_END_AMD = 9;
constexpr uint32_t SM_STATUS = 10;
constexpr uint32_t SM_LEAVE = 15;
constexpr uint64_t FULL_BIT = 4;
constexpr uint64_t FIFO_DONE_BIT = 2;
constexpr uint64_t ERROR_BIT = 1;
constexpr unsigned TIMEOUT_S = 60;
// Program commands before a single word, scanned like a data word with bit 0 set.
constexpr uint64_t PROGRAM_COMMAND_VOKRA = 0x81;
constexpr uint64_t PROGRAM_COMMAND_OTHER = 0x141;

// Clocks of a wait: a count that is a multiple of 8 (0 included) gets 10 more.
unsigned long ten_clock_rule(unsigned long clocks)
{
    return clocks % 8 == 0 ? clocks + 10 : clocks;
}
} // namespace

// ---- The run -----------------------------------------------------------------------------------------

unsigned PGME_PFL_ALGORITHM::program_fifo_k27(int device_index) { return run_fifo(device_index, true); }

unsigned PGME_PFL_ALGORITHM::program_fifo(int device_index, bool) { return run_fifo(device_index, false); }

PGME_PFL_ALGORITHM::FIFO_STEP_FUNCTION PGME_PFL_ALGORITHM::fifo_step_function(FIFO_STEP step)
{
    struct ROW
    {
        FIFO_STEP step;
        FIFO_STEP_FUNCTION function;
    };
    static constexpr ROW k_steps[] = {
        {FIFO_STEP::START_ATTEMPT, &PGME_PFL_ALGORITHM::fifo_start_attempt},
        {FIFO_STEP::SKIP_GAP, &PGME_PFL_ALGORITHM::fifo_skip_gap},
        {FIFO_STEP::CHOOSE_DELAY, &PGME_PFL_ALGORITHM::fifo_choose_delay},
        {FIFO_STEP::ERASE_AGAIN, &PGME_PFL_ALGORITHM::fifo_erase_again},
        {FIFO_STEP::SEND_ADDRESS, &PGME_PFL_ALGORITHM::fifo_send_address},
        {FIFO_STEP::SEND_WORDS, &PGME_PFL_ALGORITHM::fifo_send_words},
        {FIFO_STEP::SEND_BUFFERS, &PGME_PFL_ALGORITHM::fifo_send_buffers},
        {FIFO_STEP::POLL_STATUS, &PGME_PFL_ALGORITHM::fifo_poll_status},
        {FIFO_STEP::SETTLE, &PGME_PFL_ALGORITHM::fifo_settle},
    };
    for (const ROW& row : k_steps)
        if (row.step == step)
            return row.function;
    pgme_internal_error(PFL_ALGORITHM_FIFO_SOURCE, "fifo step", __LINE__);
}

unsigned PGME_PFL_ALGORITHM::run_fifo(int device_index, bool k27)
{
    FIFO_STEP step = fifo_enter(device_index, k27);
    while (step != FIFO_STEP::FINISHED && step != FIFO_STEP::FAILED)
        step = (this->*fifo_step_function(step))();
    return fifo_leave(step == FIFO_STEP::FINISHED);
}

// ---- Start: the template, state-machine mode -------------------------------------------------------

PGME_PFL_ALGORITHM::FIFO_TEMPLATE PGME_PFL_ALGORITHM::fifo_template(bool k27) const
{
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    const bool amd = flash.command_set == CMD_AMD;
    const uint32_t k = flash.width == 8    ? flash.buffer_size
                       : flash.width == 32 ? flash.buffer_size / 4
                                           : flash.buffer_size / 2;
    if (k27)
        return {0xE9, k - 1, k + 3, 0, true, false, true};
    FIFO_TEMPLATE value;
    if (flash.mode == MOD_BUFF)
        value = {amd ? 0x25u : 0xE8u, k - 1, amd ? k + 5 : k + 3, 0, false, false, false};
    else   // word programming keeps the command and count it had
        value = {m_fifo_template.command, m_fifo_template.count, 2, amd ? 3u : 0u, false, true, false};
    value.vokra = flash.command_set == CMD_VOKRA && (!m_vokra_x32 || m_unlock_blocks);
    value.vokra_x32 = m_vokra_x32 && !m_unlock_blocks;
    return value;
}

PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_enter(int device_index, bool k27)
{
    PGME_PFL_FLASH_RECORD& flash = current_flash();
    if (flash.maximum_program_us == 0)
        flash.maximum_program_us = 2 * flash.typical_program_us;
    m_fifo = FIFO_RUN{};
    m_fifo.device_index = device_index;
    m_fifo.k27 = k27;
    m_fifo.amd = flash.command_set == CMD_AMD;
    m_fifo.buffered = k27 || flash.mode == MOD_BUFF;
    m_fifo.word_bytes = flash.width / 8;
    m_fifo.buffer_size = m_fifo.buffered ? flash.buffer_size : 0;

    set_percent_complete(0);
    set_active_device(-1, 1, device_index, false, false);
    m_fifo.total = largest_active_image();
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        if (m_op_mask[p].active())
            post_status(safe_format("programming flash device %d (%s) at device chain position %d", m_flash_index + 1,
                                    flash.name.c_str(), int(p + 1)));

    m_fifo_template = fifo_template(k27);
    const FIFO_TEMPLATE& t = m_fifo_template;
    m_fifo.program_command = (k27 || t.vokra) ? PROGRAM_COMMAND_VOKRA : PROGRAM_COMMAND_OTHER;
    debug_line("entering state-machine-mode");
    const uint64_t config = (t.length & 0xFF) | uint64_t(t.mode & 3) << 8 | uint64_t(t.vokra) << 10 |
                            uint64_t(t.word) << 11 | uint64_t(t.vokra_x32) << 12 | uint64_t(m_extra_clocks) << 13;
    const unsigned config_bits = s_ip_version >= 8 ? 15 : s_ip_version >= 6 ? 13 : 12;
    bool ok = select_node_register(m_node, SM_ENTRY) && select_node_register(m_node, SM_MODE) &&
              select_node_register(m_node, SM_CONFIG) && scan_node_dr(m_node, config_bits, &config, nullptr) == 0;
    if (ok && m_fifo.buffered)
    {
        const uint64_t command = (t.command & 0xFF) | uint64_t(t.count) << 8;
        ok = select_node_register(m_node, SM_COMMAND) &&
             scan_node_dr(m_node, s_ip_version >= 6 ? 32 : 16, &command, nullptr) == 0;
    }
    if (!ok)
        return FIFO_STEP::FAILED;
    return m_fifo.total > 0 ? FIFO_STEP::START_ATTEMPT : FIFO_STEP::FINISHED;
}

// ---- One attempt at a block --------------------------------------------------------------------------

// Where the block ends, what is left to write of it, and where each device's words start.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_start_attempt()
{
    FIFO_RUN& run = m_fifo;
    if (run.next % 2 != 0)
        pgme_internal_error(PFL_ALGORITHM_FIFO_SOURCE, "(wl % 2) == 0", __LINE__);
    set_active_device(-1, 1, run.device_index, false, false);
    run.block_end = get_next_block_boundary(uint32_t(run.block_start));
    run.block_size = get_block_size(uint32_t(run.block_start));
    run.remaining = 0;
    run.unaligned = false;
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
    {
        if (!m_op_mask[p].active())
        {
            m_word_address[p] = -1;
            continue;
        }
        const uint32_t data = trimmed_count(unsigned(p), uint32_t(run.block_start), run.block_size, true);
        run.remaining = data > run.skip ? data - run.skip : 0;
        m_word_address[p] = int(run.next / 2);
        run.unaligned = run.buffer_size != 0 && (run.next & (run.buffer_size - 1)) != 0;
    }
    run.buffer_end = run.unaligned ? (run.next | (run.buffer_size - 1)) + 1 : 0;
    return set_active_device(int(run.next), 1, run.device_index, false, false) ? FIFO_STEP::CHOOSE_DELAY
                                                                               : FIFO_STEP::SKIP_GAP;
}

// The next byte is no image data: jump to the next data of the block, or leave the block.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_skip_gap()
{
    FIFO_RUN& run = m_fifo;
    const uint32_t length = run.next == run.block_start ? run.block_size : uint32_t(run.block_end - run.next);
    run.skip = get_next_data_offset(uint32_t(run.next), length, 1, run.device_index);
    bool block_done = false;
    if (run.skip > 0)
    {
        run.next += run.skip;
        post_status(safe_format("block at byte address 0x%08X is not aligned on flash block boundary", unsigned(run.next)));
    }
    else
    {
        fifo_next_block();
        block_done = true;
    }
    if (stop_requested())
        return FIFO_STEP::FAILED;
    return block_done && run.block_start >= run.total ? FIFO_STEP::FINISHED : FIFO_STEP::START_ATTEMPT;
}

// Counts the attempt and picks its wait: none, the typical or a multiple of the maximum program time,
// learned from the blocks before.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_choose_delay()
{
    FIFO_RUN& run = m_fifo;
    if (run.reprogram)
        ++run.attempt;
    if (run.maximum_uses == unsigned(s_settings.fifo_third_attempts) && !run.third)
    {
        run.third = true;
        debug("%d or more previous blocks programming attempts using typical delay failed, maximum delay is "
              "used as default value",
              s_settings.fifo_third_attempts);
    }
    else if (run.typical_uses == unsigned(s_settings.fifo_second_attempts) && !run.third && !run.second)
    {
        run.second = true;
        debug("%d or more previous blocks programming attempts using no delay failed, typical delay is used "
              "as default value",
              s_settings.fifo_second_attempts);
    }
    run.delay_us = fifo_delay(run.attempt);
    return run.reprogram ? FIFO_STEP::ERASE_AGAIN : FIFO_STEP::SEND_ADDRESS;
}

// The wait of an attempt (µs), counted as a use of the typical or the maximum delay:
//                      attempt 1      attempt 2      attempt 3 and up
//   no latch           none           typical        (attempt - 2) x maximum
//   second latched     typical        maximum        (attempt - 1) x maximum
//   third latched      maximum        attempt x maximum
uint32_t PGME_PFL_ALGORITHM::fifo_delay(unsigned attempt)
{
    FIFO_RUN& run = m_fifo;
    const uint32_t typical = current_flash().typical_program_us;
    const uint32_t maximum = current_flash().maximum_program_us;
    const auto use_typical = [&run, typical] {
        ++run.typical_uses;
        return typical;
    };
    const auto use_maximum = [&run, maximum](unsigned times) {
        ++run.maximum_uses;
        return times * maximum;
    };
    if (run.third)
        return use_maximum(attempt == 1 ? 1 : attempt);
    if (run.second)
        return attempt == 1 ? use_typical() : use_maximum(attempt == 2 ? 1 : attempt - 1);
    if (attempt == 1)
        return 0;
    return attempt == 2 ? use_typical() : use_maximum(attempt - 2);
}

// A block that failed is erased before it is written again.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_erase_again()
{
    const FIFO_RUN& run = m_fifo;
    debug_line("exiting state-machine-mode");
    const bool left = select_node_register(m_node, SM_LEAVE, true);
    post_status(safe_format("erasing flash memory at byte address 0x%08X", unsigned(run.block_start)));
    if (!left || erase_block(m_node) != 0)
        return FIFO_STEP::FAILED;
    debug_line("entering state-machine-mode");
    const bool entered = select_node_register(m_node, SM_MODE, true);
    debug("reprogramming block 0x%08X: block size 0x%X", unsigned(run.block_start), run.block_size);
    debug("reprogramming attempt %d, using delay of %dus (typical delay attempts=%d, maximum delay attempts=%d)",
          run.attempt - 1, run.delay_us, run.typical_uses, run.maximum_uses);
    post_status(safe_format("reprogramming flash memory at byte address 0x%08X", unsigned(run.next)));
    return entered ? FIFO_STEP::SEND_ADDRESS : FIFO_STEP::FAILED;
}

PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_send_address()
{
    const FIFO_RUN& run = m_fifo;
    if (!run.reprogram)
    {
        debug("programming block 0x%08X: block size 0x%X, using delay of %dus", unsigned(run.block_start),
              run.block_size, run.delay_us);
        post_status(safe_format("programming flash memory at byte address 0x%08X", unsigned(run.next)));
    }
    if (!set_address(m_node, -1, SM_ADDRESS) || !select_node_register(m_node, SM_MODE, true))
        return FIFO_STEP::FAILED;
    return run.unaligned || !run.buffered ? FIFO_STEP::SEND_WORDS : FIFO_STEP::SEND_BUFFERS;
}

bool PGME_PFL_ALGORITHM::fifo_wait(unsigned long clocks) { return dhub_node_rti(m_node, clocks) == 0; }

bool PGME_PFL_ALGORITHM::fifo_scan_word(uint64_t value)
{
    return scan_node_dr(m_node, current_flash().width + 1, &value, nullptr) == 0;
}

// Single words: an unaligned start up to its buffer's boundary, or a whole block of a flash without a
// write buffer.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_send_words()
{
    FIFO_RUN& run = m_fifo;
    const unsigned long delay_clocks = ten_clock_rule(run.delay_us * m_cable_mhz);
    const unsigned long unaligned_clocks = ten_clock_rule(100ul * m_cable_mhz);
    const unsigned long sync_clocks = m_extra_clocks >= 3 ? 4800 : m_extra_clocks == 2 ? 3600 : 2400;
    run.transfer_count = 0;
    bool ok = !run.amd || (select_node_register(m_node, SM_AMD_1) && select_node_register(m_node, SM_AMD_2) &&
                           select_node_register(m_node, SM_AMD_WORD));
    ok = ok && select_node_register(m_node, SM_DATA);
    const uint64_t window = run.unaligned ? run.buffer_end : run.block_end;
    while (ok && run.remaining > 0 && run.next < window)
    {
        ok = fifo_scan_word(run.program_command);
        for (std::size_t p = 0; ok && p < m_op_mask.size(); ++p)
            if (m_op_mask[p].active())
                ok = fifo_scan_word(uint64_t(get_data_word(unsigned(p), run.next * 8)) << 1 | 1);
        ok = ok && fifo_wait(delay_clocks);
        if (ok && run.unaligned)
            ok = fifo_wait(unaligned_clocks);
        if (ok && m_fast_cable)
            ok = fifo_wait(sync_clocks);
        run.remaining -= std::min<uint64_t>(run.remaining, run.word_bytes);
        run.next += run.word_bytes;
        ++run.transfer_count;
    }
    if (ok && !run.k27 && run.amd && !run.buffered)
    {
        debug_line("issuing unlock bypass reset command");
        ok = write_data(m_node, 0x90) && write_data(m_node, 0x00);
    }
    return ok ? FIFO_STEP::POLL_STATUS : FIFO_STEP::FAILED;
}

// Whole buffers from an aligned start to the end of the block.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_send_buffers()
{
    FIFO_RUN& run = m_fifo;
    const unsigned long delay_clocks = ten_clock_rule(run.delay_us * m_cable_mhz);
    // A fast cable waits for the loader to take the buffer in: longer with more extra clocks.
    const unsigned long intake_clocks = m_extra_clocks >= 3   ? run.buffer_size * 384ul
                                        : m_extra_clocks == 2 ? (unsigned long)(run.buffer_size * 192 * 1.5)
                                                              : run.buffer_size * 192ul;
    const uint64_t one = 1;
    run.transfer_count = 0;
    bool ok = true;
    while (ok && run.remaining > 0 && run.next < run.block_end)
    {
        if (run.amd)
            ok = select_node_register(m_node, SM_AMD_1, true) && select_node_register(m_node, SM_AMD_2, true);
        ok = ok && select_node_register(m_node, SM_BUFFER_SELECT) &&
             select_node_register(m_node, SM_BUFFER_START, true) && select_node_register(m_node, SM_DATA, true);
        for (uint32_t offset = 0; ok && offset < run.buffer_size; offset += run.word_bytes)
        {
            const uint64_t last = offset + run.word_bytes >= run.buffer_size ? 1 : 0;
            for (std::size_t p = 0; ok && p < m_op_mask.size(); ++p)
                if (m_op_mask[p].active())
                    ok = fifo_scan_word(uint64_t(get_data_word(unsigned(p), (run.next + offset) * 8)) << 1 | last);
        }
        ok = ok && select_node_register(m_node, run.amd ? SM_BUFFER_END_AMD : SM_BUFFER_END_VOKRA, true) &&
             scan_node_dr(m_node, 1, &one, nullptr) == 0;
        if (ok && m_fast_cable)
            ok = fifo_wait(intake_clocks);
        ok = ok && fifo_wait(delay_clocks);
        run.remaining -= std::min<uint64_t>(run.remaining, run.buffer_size);
        run.next += run.buffer_size;
        ++run.transfer_count;
    }
    return ok ? FIFO_STEP::POLL_STATUS : FIFO_STEP::FAILED;
}

// Reads the state machine's status until it is done, reports an error, or the read limit or the
// time-out passes; the result is in m_fifo.status.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_poll_status()
{
    FIFO_RUN& run = m_fifo;
    debug_line("synchronizing and checking status");
    bool ok = select_node_register(m_node, SM_STATUS);
    // The limit comes from this transfer's own count, with one read at least when anything was written.
    run.read_limit = s_settings.fifo_reads;
    if (!s_settings.overwrite_fifo_reads)
    {
        const uint32_t maximum = current_flash().maximum_program_us;
        const uint64_t limit = uint64_t(run.transfer_count) * m_cable_mhz * (maximum != 0 ? maximum : 1) / 8;
        run.read_limit = int(std::min<uint64_t>(run.transfer_count == 0 ? 0 : std::max<uint64_t>(limit, 1), 0x7FFFFFFF));
    }
    const unsigned long long started = gen_clock_now_us();
    run.status = run.transfer_count == 0 ? FIFO_STATUS::DONE : FIFO_STATUS::BUSY;
    int reads = 0;
    while (ok && run.status == FIFO_STATUS::BUSY && reads < run.read_limit)
    {
        ++reads;
        uint64_t status = 0;
        ok = scan_node_dr(m_node, 3, nullptr, &status) == 0 && dhub_node_flush(m_node) == 0;
        if (!ok)
            break;
        run.status = fifo_read_status(status);
        if (run.status != FIFO_STATUS::DONE &&
            ((gen_clock_now_us() - started) / 1000000 > TIMEOUT_S || reads >= run.read_limit))
        {
            run.status = FIFO_STATUS::REPROGRAM;
            debug("error: PGME_PFL_TIMEOUT, programming operation time out (%ds)", TIMEOUT_S);
        }
        else if (stop_requested())
            ok = false;
    }
    // Busy after the last allowed read is a time-out, never a success.
    if (ok && run.status == FIFO_STATUS::BUSY)
        run.status = FIFO_STATUS::REPROGRAM;
    debug("status register is polled %d times (maximum is %d times)", reads, run.read_limit);
    return ok ? FIFO_STEP::SETTLE : FIFO_STEP::FAILED;
}

// What one status read says: FULL or DONE with ERROR ask for the block again, DONE alone ends it.
PGME_PFL_ALGORITHM::FIFO_STATUS PGME_PFL_ALGORITHM::fifo_read_status(uint64_t status)
{
    if (status & FULL_BIT)
        debug_line("FULL_BIT == 1");
    if (status & FIFO_DONE_BIT)
        debug_line("DONE_BIT == 1");
    if (status & ERROR_BIT)
        debug_line("ERROR_BIT == 1");
    if (status & FULL_BIT)
    {
        debug_line("error: PGME_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted");
        return FIFO_STATUS::REPROGRAM;
    }
    if ((status & FIFO_DONE_BIT) && (status & ERROR_BIT))
    {
        debug_line("error: PGME_PFL_FIFOSM_ERROR, programming operation failed with error");
        return FIFO_STATUS::REPROGRAM;
    }
    if (status & FIFO_DONE_BIT)
    {
        m_fifo.skip = 0;
        debug_line("programming operation is successful");
        return FIFO_STATUS::DONE;
    }
    return FIFO_STATUS::BUSY;
}

// After the status: the block again (within the retry limit), the rest of a block whose unaligned
// start is written, or the next block.
PGME_PFL_ALGORITHM::FIFO_STEP PGME_PFL_ALGORITHM::fifo_settle()
{
    FIFO_RUN& run = m_fifo;
    run.reprogram = run.status == FIFO_STATUS::REPROGRAM;
    bool block_done = false;
    if (run.reprogram)
    {
        run.next = run.block_start + run.skip;
        if (run.attempt >= unsigned(s_settings.fifo_retries) + 1)
        {
            debug_line("reprogramming attempt(s) failed");
            return FIFO_STEP::FAILED;
        }
    }
    else if (run.unaligned && run.buffer_end != run.block_end)
    {
        run.next = run.buffer_end;
        run.attempt = 1;
    }
    else
    {
        fifo_next_block();
        block_done = true;
    }
    const bool stopped = stop_requested();
    if (run.total != 0)
        report_progress(run.next, run.total);
    if (stopped)
        return FIFO_STEP::FAILED;
    return block_done && run.block_start >= run.total ? FIFO_STEP::FINISHED : FIFO_STEP::START_ATTEMPT;
}

// Moves on to the block after the current one, at its first attempt.
void PGME_PFL_ALGORITHM::fifo_next_block()
{
    m_fifo.block_start = m_fifo.next = m_fifo.block_end;
    m_fifo.attempt = 1;
}

// ---- End ---------------------------------------------------------------------------------------------

unsigned PGME_PFL_ALGORITHM::fifo_leave(bool ok)
{
    set_active_device(-1, 1, m_fifo.device_index, false, false);
    debug_line("exiting state-machine-mode");
    if (!ok || !select_node_register(m_node, SM_LEAVE, true))
        return 0;
    return num_operation_devices(1, false, false, m_fifo.device_index);
}
