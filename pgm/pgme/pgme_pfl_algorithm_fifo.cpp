// PGME_PFL_ALGORITHM: programming through the loader's FIFO state machine (loader versions 5, 7 and
// up). The host loads a configuration and a command template once, then streams data words; it waits
// a computed number of clocks per buffer or word and polls the state machine once per block. A block
// that overflows the FIFO, fails or times out is erased and written again with longer waits, which
// the call learns for the blocks after it.
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>

namespace
{
constexpr const char* SOURCE_FILE = "pgm/pgme/pgme_pfl_algorithm";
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
constexpr uint64_t DONE_BIT = 2;
constexpr uint64_t ERROR_BIT = 1;
constexpr unsigned TIMEOUT_S = 60;

// The template of the last call (process-wide, one engage at a time).
struct FIFO_TEMPLATE
{
    uint32_t command = 0;
    uint32_t count = 0;
    uint32_t length = 0;
    uint32_t mode = 0;
    bool vokra = false;
    bool word = false;
    bool vokra_x32 = false;
};
FIFO_TEMPLATE g_template;

[[noreturn]] void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", SOURCE_FILE, line);
}

// Clocks of a wait: a count that is a multiple of 8 (0 included) gets 10 more.
unsigned long ten_clock_rule(unsigned long clocks)
{
    return clocks % 8 == 0 ? clocks + 10 : clocks;
}

enum class SM_STATE
{
    BUSY,
    DONE,
    REPROGRAM,
};
} // namespace

unsigned PGME_PFL_ALGORITHM::program_fifo_k27(int device_index) { return run_fifo(device_index, true); }

unsigned PGME_PFL_ALGORITHM::program_fifo(int device_index, bool) { return run_fifo(device_index, false); }

unsigned PGME_PFL_ALGORITHM::run_fifo(int device_index, bool k27)
{
    PGME_PFL_FLASH_RECORD& flash = current_flash();
    const bool amd = flash.command_set == CMD_AMD;
    const bool buffered = k27 || flash.mode == MOD_BUFF;
    const uint32_t word_bytes = flash.width / 8;
    const uint32_t k = flash.width == 8 ? flash.buffer_size : flash.width == 32 ? flash.buffer_size / 4 : flash.buffer_size / 2;
    const uint32_t buffer_size = buffered ? flash.buffer_size : 0;
    const unsigned long sync_wait = m_extra_clocks >= 3 ? 4800 : m_extra_clocks == 2 ? 3600 : 2400;
    if (flash.maximum_program_us == 0)
        flash.maximum_program_us = 2 * flash.typical_program_us;
    const unsigned long m = m_cable_mhz;
    const uint32_t typical = flash.typical_program_us;
    const uint32_t maximum = flash.maximum_program_us;

    set_percent_complete(0);
    set_active_device(-1, 1, device_index, false, false);
    const uint64_t total = largest_active_image();
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        if (m_op_mask[p].active())
            post_status(safe_format("programming flash device %d (%s) at device chain position %d", m_flash_index + 1,
                                    flash.name.c_str(), int(p + 1)));

    // The template.
    if (k27)
        g_template = {0xE9, k - 1, k + 3, 0, true, false, true};
    else if (buffered)
        g_template = {amd ? 0x25u : 0xE8u, k - 1, amd ? k + 5 : k + 3, 0, false, false, false};
    else
        g_template = {g_template.command, g_template.count, 2, amd ? 3u : 0u, false, true, false};
    if (!k27)
    {
        g_template.vokra = flash.command_set == CMD_VOKRA && (!m_vokra_x32 || m_unlock_blocks);
        g_template.vokra_x32 = m_vokra_x32 && !m_unlock_blocks;
    }
    debug_line("entering state-machine-mode");
    const uint64_t config = (g_template.length & 0xFF) | uint64_t(g_template.mode & 3) << 8 |
                            uint64_t(g_template.vokra) << 10 | uint64_t(g_template.word) << 11 |
                            uint64_t(g_template.vokra_x32) << 12 | uint64_t(m_extra_clocks) << 13;
    const unsigned config_bits = s_ip_version >= 8 ? 15 : s_ip_version >= 6 ? 13 : 12;
    const uint64_t command = (g_template.command & 0xFF) | uint64_t(g_template.count) << 8;
    bool ok = select_node_register(m_node, SM_ENTRY) && select_node_register(m_node, SM_MODE) &&
              select_node_register(m_node, SM_CONFIG) && scan_node_dr(m_node, config_bits, &config, nullptr) == 0;
    if (ok && buffered)
        ok = select_node_register(m_node, SM_COMMAND) &&
             scan_node_dr(m_node, s_ip_version >= 6 ? 32 : 16, &command, nullptr) == 0;

    auto wait = [&](unsigned long clocks) { return dhub_node_rti(m_node, clocks) == 0; };
    auto scan_word = [&](uint64_t value) { return scan_node_dr(m_node, flash.width + 1, &value, nullptr) == 0; };
    const uint64_t program_command = (k27 || g_template.vokra) ? 0x81 : 0x141;

    uint64_t block_start = 0, next = 0;   // O and P
    unsigned typical_uses = 0, maximum_uses = 0;
    bool second = false, third = false;
    uint32_t skip = 0;
    bool reprogram = false;
    uint32_t last_buffer_count = 0;
    while (ok && block_start < total)
    {
        unsigned attempt = 1;
        bool block_done = false;
        while (ok && !block_done)
        {
            if (next % 2 != 0)
                internal_error("(wl % 2) == 0", __LINE__);
            set_active_device(-1, 1, device_index, false, false);
            const uint32_t end = get_next_block_boundary(uint32_t(block_start));
            const uint32_t size = get_block_size(uint32_t(block_start));
            uint64_t remaining = 0;
            bool unaligned = false;
            for (std::size_t p = 0; p < m_op_mask.size(); ++p)
            {
                if (!m_op_mask[p].active())
                {
                    m_word_address[p] = -1;
                    continue;
                }
                const uint32_t data = trimmed_count(unsigned(p), uint32_t(block_start), size, true);
                remaining = data > skip ? data - skip : 0;
                m_word_address[p] = int(next / 2);
                unaligned = buffer_size != 0 && (next & (buffer_size - 1)) != 0;
            }
            if (!set_active_device(int(next), 1, device_index, false, false))
            {
                skip = get_next_data_offset(uint32_t(next), next == block_start ? size : uint32_t(end - next), 1, device_index);
                if (skip > 0)
                {
                    next += skip;
                    post_status(safe_format("block at byte address 0x%08X is not aligned on flash block boundary", unsigned(next)));
                }
                else
                {
                    block_start = next = end;
                    block_done = true;
                }
                if (stop_requested())
                    ok = false;
                continue;
            }
            if (reprogram)
                ++attempt;
            if (maximum_uses == unsigned(s_settings.fifo_third_attempts) && !third)
            {
                third = true;
                debug("%d or more previous blocks programming attempts using typical delay failed, maximum delay is "
                      "used as default value",
                      s_settings.fifo_third_attempts);
            }
            else if (typical_uses == unsigned(s_settings.fifo_second_attempts) && !third && !second)
            {
                second = true;
                debug("%d or more previous blocks programming attempts using no delay failed, typical delay is used "
                      "as default value",
                      s_settings.fifo_second_attempts);
            }
            uint32_t delay;
            if (third)
                delay = attempt == 1 ? maximum : attempt * maximum, ++maximum_uses;
            else if (second)
            {
                if (attempt == 1)
                    delay = typical, ++typical_uses;
                else if (attempt == 2)
                    delay = maximum, ++maximum_uses;
                else
                    delay = (attempt - 1) * maximum, ++maximum_uses;
            }
            else if (attempt == 1)
                delay = 0;
            else if (attempt == 2)
                delay = typical, ++typical_uses;
            else
                delay = (attempt - 2) * maximum, ++maximum_uses;

            if (reprogram)
            {
                debug_line("exiting state-machine-mode");
                ok = select_node_register(m_node, SM_LEAVE, true);
                post_status(safe_format("erasing flash memory at byte address 0x%08X", unsigned(block_start)));
                ok = ok && erase_block(m_node) == 0;
                if (!ok)
                    break;
                debug_line("entering state-machine-mode");
                ok = select_node_register(m_node, SM_MODE, true);
                debug("reprogramming block 0x%08X: block size 0x%X", unsigned(block_start), size);
                debug("reprogramming attempt %d, using delay of %dus (typical delay attempts=%d, maximum delay "
                      "attempts=%d)",
                      attempt - 1, delay, typical_uses, maximum_uses);
            }
            else
                debug("programming block 0x%08X: block size 0x%X, using delay of %dus", unsigned(block_start), size, delay);
            post_status(safe_format("%s flash memory at byte address 0x%08X", reprogram ? "reprogramming" : "programming",
                                    unsigned(next)));
            ok = ok && set_address(m_node, -1, SM_ADDRESS) && select_node_register(m_node, SM_MODE, true);

            // Transfer.
            const unsigned long delay_clocks = ten_clock_rule(delay * m);
            uint32_t count = 0;
            const uint64_t buffer_end = unaligned ? (next | (buffer_size - 1)) + 1 : 0;
            if (ok && (unaligned || !buffered))
            {
                if (amd)
                    ok = select_node_register(m_node, SM_AMD_1) && select_node_register(m_node, SM_AMD_2) &&
                         select_node_register(m_node, SM_AMD_WORD);
                ok = ok && select_node_register(m_node, SM_DATA);
                const uint64_t window = unaligned ? buffer_end : end;
                while (ok && remaining > 0 && next < window)
                {
                    ok = scan_word(program_command);
                    for (std::size_t p = 0; ok && p < m_op_mask.size(); ++p)
                        if (m_op_mask[p].active())
                            ok = scan_word(uint64_t(get_data_word(unsigned(p), next * 8)) << 1 | 1);
                    ok = ok && wait(delay_clocks);
                    if (ok && unaligned)
                        ok = wait(ten_clock_rule(100 * m));
                    if (ok && m_fast_cable)
                        ok = wait(sync_wait);
                    remaining -= std::min<uint64_t>(remaining, word_bytes);
                    next += word_bytes;
                    ++count;
                }
                if (ok && !k27 && amd && !buffered)
                {
                    debug_line("issuing unlock bypass reset command");
                    ok = write_data(m_node, 0x90) && write_data(m_node, 0x00);
                }
            }
            else if (ok)
            {
                while (ok && remaining > 0 && next < end)
                {
                    if (amd)
                        ok = select_node_register(m_node, SM_AMD_1, true) && select_node_register(m_node, SM_AMD_2, true);
                    ok = ok && select_node_register(m_node, SM_BUFFER_SELECT) &&
                         select_node_register(m_node, SM_BUFFER_START, true) && select_node_register(m_node, SM_DATA, true);
                    for (uint32_t offset = 0; ok && offset < buffer_size; offset += word_bytes)
                        for (std::size_t p = 0; ok && p < m_op_mask.size(); ++p)
                            if (m_op_mask[p].active())
                                ok = scan_word(uint64_t(get_data_word(unsigned(p), (next + offset) * 8)) << 1 |
                                               (offset + word_bytes >= buffer_size ? 1 : 0));
                    const uint64_t one = 1;
                    ok = ok && select_node_register(m_node, amd ? SM_BUFFER_END_AMD : SM_BUFFER_END_VOKRA, true) &&
                         scan_node_dr(m_node, 1, &one, nullptr) == 0;
                    if (ok && m_fast_cable)
                        ok = wait(m_extra_clocks >= 3   ? buffer_size * 384ul
                                  : m_extra_clocks == 2 ? (unsigned long)(buffer_size * 192 * 1.5)
                                                        : buffer_size * 192ul);
                    ok = ok && wait(delay_clocks);
                    remaining -= std::min<uint64_t>(remaining, buffer_size);
                    next += buffer_size;
                    ++count;
                }
                last_buffer_count = count;
            }
            if (!ok)
                break;

            // Status.
            debug_line("synchronizing and checking status");
            ok = select_node_register(m_node, SM_STATUS);
            if (!s_settings.overwrite_fifo_reads)
            {
                // The limit comes from this transfer's own count, with one read at least when anything
                // was written.
                const uint64_t limit = uint64_t(count) * m * (maximum != 0 ? maximum : 1) / 8;
                s_settings.fifo_reads = int(std::min<uint64_t>(count == 0 ? 0 : std::max<uint64_t>(limit, 1), 0x7FFFFFFF));
            }
            (void)last_buffer_count;
            const unsigned long long started = gen_clock_now_us();
            SM_STATE state = count == 0 ? SM_STATE::DONE : SM_STATE::BUSY;
            int reads = 0;
            while (ok && state == SM_STATE::BUSY && reads < s_settings.fifo_reads)
            {
                ++reads;
                uint64_t status = 0;
                ok = scan_node_dr(m_node, 3, nullptr, &status) == 0 && dhub_node_flush(m_node) == 0;
                if (!ok)
                    break;
                if (status & FULL_BIT)
                    debug_line("FULL_BIT == 1");
                if (status & DONE_BIT)
                    debug_line("DONE_BIT == 1");
                if (status & ERROR_BIT)
                    debug_line("ERROR_BIT == 1");
                if (status & FULL_BIT)
                {
                    state = SM_STATE::REPROGRAM;
                    debug_line("error: PGME_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted");
                }
                else if ((status & DONE_BIT) && (status & ERROR_BIT))
                {
                    state = SM_STATE::REPROGRAM;
                    debug_line("error: PGME_PFL_FIFOSM_ERROR, programming operation failed with error");
                }
                else if (status & DONE_BIT)
                {
                    state = SM_STATE::DONE;
                    skip = 0;
                    debug_line("programming operation is successful");
                }
                if (state != SM_STATE::DONE &&
                    ((gen_clock_now_us() - started) / 1000000 > TIMEOUT_S || reads >= s_settings.fifo_reads))
                {
                    state = SM_STATE::REPROGRAM;
                    debug("error: PGME_PFL_TIMEOUT, programming operation time out (%ds)", TIMEOUT_S);
                }
                else if (stop_requested())
                    ok = false;
            }
            // Busy after the last allowed read is a time-out, never a success.
            if (ok && state == SM_STATE::BUSY)
                state = SM_STATE::REPROGRAM;
            debug("status register is polled %d times (maximum is %d times)", reads, s_settings.fifo_reads);
            if (!ok)
                break;

            reprogram = state == SM_STATE::REPROGRAM;
            if (reprogram)
            {
                next = block_start + skip;
                if (attempt >= unsigned(s_settings.fifo_retries) + 1)
                {
                    debug_line("reprogramming attempt(s) failed");
                    ok = false;
                    break;
                }
            }
            else if (unaligned && buffer_end != end)
            {
                next = buffer_end;
                attempt = 1;
            }
            else
            {
                block_start = next = end;
                block_done = true;
            }
            if (stop_requested())
                ok = false;
            if (total != 0)
                report_progress(next, total);
        }
    }
    set_active_device(-1, 1, device_index, false, false);
    debug_line("exiting state-machine-mode");
    if (!ok || !select_node_register(m_node, SM_LEAVE, true))
        return 0;
    return num_operation_devices(1, false, false, device_index);
}
