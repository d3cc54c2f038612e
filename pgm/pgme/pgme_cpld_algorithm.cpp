/*
 * Drives in-system programming of the active devices on a JTAG chain: init() opens them, enters
 * ISP and checks their IDs, the erase, program and read stages follow, and end() or exit_isp()
 * leaves ISP and closes. A stage selects its devices, locks through the first active handle,
 * shifts, and unlocks before it reports a failure. Data shifts carry one bit array per chain
 * element, kept in the elements' pdata and vdata. The flags m_isp_entered, m_programmed and
 * m_rev_c link the steps: whether ISP must be left, whether word 0 may be finished, and how reads
 * are addressed.
 */
#include "pgm/pgme/pgme_cpld_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_config_data.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace pgme_msg;

namespace
{
constexpr const char* CPLD_ALGORITHM_SOURCE = "pgm/pgme/pgme_cpld_algorithm";
constexpr unsigned FAMILY_KRN2 = 26;

// Instruction-table entries.
constexpr int INSTR_ENTER = 5;
constexpr int INSTR_LEAVE = 7;
constexpr int INSTR_FIRST_WORD = 8;
constexpr int INSTR_ARRAY = 9;
constexpr int INSTR_ADDRESS = 10;
constexpr int INSTR_ERASE = 11;
constexpr int INSTR_PROGRAM = 12;
constexpr int INSTR_READ = 15;
constexpr int INSTR_STATUS = 16;
constexpr int INSTR_SILICON_ID = 17;
constexpr int INSTR_START_CONFIG = 18;

constexpr unsigned WORD_BITS = 64;
constexpr unsigned ADDRESS_BITS = 15;
constexpr unsigned STATUS_BITS = 3;
constexpr std::size_t BLOCK_BYTES = 1024;
// Bit 30 of word 0. Words are assembled low byte first, so it lies in byte 3 of the data with mask
// 0x40, which is what DONE_BIT >> 24 yields in read_stage().
constexpr std::uint64_t DONE_BIT = std::uint64_t{1} << 30;
// With one poll every 10 microseconds this allows 2,000,000 polls; the shifts come on top of the
// waits, so the real limit is longer.
constexpr unsigned ERASE_TIMEOUT_US = 20000000;
constexpr unsigned POLL_US = 10;
constexpr unsigned FLUSH_MASK = 0x3C0;

std::uint64_t file_word(const PGM_CHAIN_ELEMENT* element, unsigned word)
{
    // Byte 0 becomes the lowest byte: bytes 01 02 followed by six zeros give 0x0201. Words past
    // the file's data come out as all ones, because copy_data() fills with 0xFF.
    std::uint8_t bytes[8];
    pgme_config_data::copy_data(element, std::size_t{word} * 8, 8, bytes);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

std::uint64_t done_word(const PGM_CHAIN_ELEMENT* element, unsigned)
{
    // Built from word 0 whatever index is passed. The other 63 bits repeat what program() wrote,
    // so only the done bit differs.
    return file_word(element, 0) & ~DONE_BIT;
}

std::uint64_t address_word(const PGM_CHAIN_ELEMENT*, unsigned word)
{
    // Lets word_list() build an address the way it builds data: the word index is itself the
    // value.
    return word;
}

// The silicon ID as text: three characters, then the revision byte as two digits.
std::string silicon_id_text(std::uint32_t value)
{
    // For example, 0x41393801 gives the characters A, 9 and 8 and then 01, so the text is A9801.
    std::string text;
    for (int shift : {24, 16, 8})
        text += static_cast<char>((value >> shift) & 0xFF);
    return text + safe_format("%02X", value & 0xFF);
}

// A client call's result: an error is reported and fails the step.
bool succeeded(int error)
{
    PGME_ALGORITHM::report_hwl_error(error);
    return error == 0;
}
} // namespace

PGME_CPLD_ALGORITHM::PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain,
                                         bool quiet_open)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "CPLD", "JTAG ISP multi-device CPLD programming algorithm",
                          "1.0", quiet_open),
      m_chain_shifter(jtag_chain)
{
    set_family(FAMILY_KRN2);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// ---- Flags, lists and locks --------------------------------------------------------------------

std::vector<const PGM_BIT_ARRAY*> PGME_CPLD_ALGORITHM::word_list(
    unsigned bits, std::uint64_t (*word_of)(const PGM_CHAIN_ELEMENT*, unsigned), unsigned index)
{
    // The returned pointers refer to each element's pdata, which the next call overwrites, so a
    // list must be loaded before another is built.
    std::vector<const PGM_BIT_ARRAY*> list;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const bool active = is_active(element);
        // A device outside the stage contributes one bit, the length of a JTAG bypass register,
        // which keeps the other devices' data aligned in the chain.
        element->pdata.resize(active ? bits : 1);
        const std::uint64_t word = active ? word_of(element, index) : 0;
        element->pdata.set_data_in_dword(0, std::min(bits, 32u), static_cast<std::uint32_t>(word));
        // A 64-bit word goes in as two halves; a 15-bit address needs just the call above.
        if (bits > 32)
            element->pdata.set_data_in_dword(32, bits - 32, static_cast<std::uint32_t>(word >> 32));
        list.push_back(&element->pdata);
    }
    return list;
}

bool PGME_CPLD_ALGORITHM::lock_active_devices(std::vector<HWL_OPEN*>& handles)
{
    // After a true result the list is not empty, and handles[0] is the handle to use for waits,
    // flushes and the unlock. After false, callers go to fail() without unlocking.
    handles = active_handles();
    if (handles.empty())
        return false;
    const int error = hwl_lock(handles[0], 10000, HWL_PACK_MULTIPLE);
    report_hwl_error(error);
    return error == 0;
}

bool PGME_CPLD_ALGORITHM::unlock(HWL_OPEN* handle) { return succeeded(hwl_unlock(handle)); }

bool PGME_CPLD_ALGORITHM::wait(HWL_OPEN* handle, unsigned long microseconds)
{
    return succeeded(hwl_delay(handle, microseconds));
}

bool PGME_CPLD_ALGORITHM::flush(HWL_OPEN* handle) { return succeeded(hwl_flush(handle)); }

bool PGME_CPLD_ALGORITHM::load(int instruction)
{
    return PGME_JTAG_ALGORITHM::load_instruction(static_cast<unsigned>(instruction), MODE_WITH_IDLE, nullptr);
}

bool PGME_CPLD_ALGORITHM::fail()
{
    // Callers return this result directly; where a stage returns a device count, false becomes 0.
    close_devices(true);
    return false;
}

bool PGME_CPLD_ALGORITHM::poll_status(unsigned timeout_us, int device_index)
{
    // The caller must hold the lock. True means that a single poll found each active device idle
    // and without an error; an error, a failed transfer or running out of polls gives false.
    std::vector<HWL_OPEN*> handles = active_handles();
    if (handles.empty())
        return false;
    std::vector<PGM_BIT_ARRAY*> captures;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        // The index only limits which captures are resized here; the evaluation below covers all
        // active devices.
        const bool in_range = device_index == DEFAULT_STATE || device_index == static_cast<int>(element->get_position());
        if (in_range)
            element->vdata.resize(is_active(element) ? STATUS_BITS : 1);
        captures.push_back(&element->vdata);
    }
    if (!load(INSTR_STATUS))
        return false;
    // The timeout is rounded up to whole polls and at least one is made: 25 microseconds give 3
    // polls, and the 0 that program() passes gives 1.
    const unsigned polls = std::max(1u, (timeout_us + POLL_US - 1) / POLL_US);
    for (unsigned n = 0; n < polls; ++n)
    {
        const bool waited = wait(handles[0], POLL_US);
        const bool read = m_jtag_chain->read_dr(captures, false, 0, handles.data(), 0);
        // The flush comes before the captures are examined, since the wait and the read may still
        // be queued. It stands first in the condition so that it runs even after a failed read.
        if (!flush(handles[0]) || !read || !waited)
            return false;
        bool busy = false;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            const std::uint32_t status = element->vdata.get_data_in_dword(0, STATUS_BITS);
            // Bit 2 means busy, and the low two bits are then ignored; once it is clear, either of
            // them means failure. Status 4 leads to another poll, 1 to false, and 0 moves on to
            // the next device.
            if (status & 4)
            {
                busy = true;
                break;
            }
            if (status & 3)
                return false;
        }
        if (!busy)
            return true;
    }
    return false;
}

bool PGME_CPLD_ALGORITHM::compare_blocks(const std::vector<std::vector<std::uint8_t>>& read,
                                         const std::vector<std::vector<std::uint8_t>>& expected, std::size_t bytes,
                                         bool blank)
{
    // The device is read in 64-bit words, so a compare has to cover whole words.
    if (bytes % 8 != 0)
        pgme_internal_error(CPLD_ALGORITHM_SOURCE, "(bytes_to_cmp % 8) == 0", __LINE__);
    return pgme_config_data::compare_pages(active_elements(), read, expected, bytes, blank);
}

// ---- Start -------------------------------------------------------------------------------------

bool PGME_CPLD_ALGORITHM::init(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    // Nothing is open yet, so a plain return is enough; failures from the open onward go through
    // fail(). The empty test also guards active.front() below.
    if (active.empty() || !pgme_config_data::data_fit_devices(active))
        return false;
    const std::vector<int> codes = pgme_instruction_codes(*active.front());
    if (!open_devices(codes.data(), static_cast<unsigned>(codes.size())))
        return fail();

    HWL_OPEN* first = m_open_ids.at(0);
    int error = hwl_lock(first, 10000, HWL_PACK_MULTIPLE);
    report_hwl_error(error);
    // Once the instruction was tried the devices may be in ISP, even when a later part of its load
    // failed: a failed run's release takes them out again.
    m_isp_entered = m_isp_entered || error == 0;
    bool ok = error == 0 && load(INSTR_ENTER);
    if (ok)
    {
        error = hwl_delay(first, 1000);
        report_hwl_error(error);
        ok = error == 0;
    }
    const unsigned n = num_operation_devices(static_cast<unsigned>(DEFAULT_STATE), false, false, DEFAULT_STATE);
    // The IDs are read only after the enter instruction and its delay. Both reads must count all n
    // selected devices; a smaller count fails the start.
    ok = ok && read_idcode(DEFAULT_STATE, true, true) == n && read_silicon_id(DEFAULT_STATE) == n;
    const bool unlocked = unlock(first);
    if (ok && unlocked)
        return true;
    return fail();
}

unsigned PGME_CPLD_ALGORITHM::read_silicon_id(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    std::vector<PGM_BIT_ARRAY*> captures;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        element->vdata.resize(is_active(element) ? 32 : 1);
        captures.push_back(&element->vdata);
    }
    std::vector<HWL_OPEN*> handles = active_handles();
    if (handles.empty() || !load(INSTR_SILICON_ID))
        return 0;
    const bool read = m_jtag_chain->read_dr(captures, false, 0, handles.data(), 0);
    if (!flush(handles[0]) || !read)
        return 0;

    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
    {
        const unsigned number = element->get_position() + 1;
        const std::string text = silicon_id_text(element->vdata.get_data_in_dword(0, 32));
        if (text != "A9800" && text != "A9801")
        {
            pgme_post_message(EPGME_DEVICE_SIID_ERROR, number);
            // One unknown ID rejects the whole start, because 0 cannot match the number of devices
            // init() expects.
            return 0;
        }
        std::unique_ptr<MSG_I> message(new_ipgme_display_siid(number, text));
        message->post();
        ++count;
        // A single device with this ID switches reads of the whole chain to per-block addressing,
        // because the flag is shared by all devices and is not cleared here.
        if (text == "A9800" && !m_rev_c)
        {
            pgme_debug_print(2, "%s", safe_format("%s - using rev C algorithm", m_short_name).c_str());
            m_rev_c = true;
        }
    }
    return count;
}

// ---- Erase and program -------------------------------------------------------------------------

bool PGME_CPLD_ALGORITHM::erase(int device_index)
{
    set_percent_complete(0);
    pgme_config_data::post_stage_start(PGM_OP_ERASE_STAGE, device_index, "KRN2");
    set_active_device(device_index, PGM_OP_ERASE_STAGE);
    std::vector<HWL_OPEN*> handles;
    if (!lock_active_devices(handles))
        return fail();
    bool ok = load(INSTR_ERASE);
    // The flush sends the erase instruction before poll_status() loads the status instruction in
    // its place.
    ok = ok && flush(handles[0]) && poll_status(ERASE_TIMEOUT_US, DEFAULT_STATE);
    // The unlock is evaluated first, so the lock is released after a failed erase too.
    if (!unlock(handles[0]) || !ok)
        return fail();
    return true;
}

unsigned PGME_CPLD_ALGORITHM::program(int device_index)
{
    set_percent_complete(0);
    pgme_config_data::post_stage_start(PGM_OP_PROGRAM, device_index, "");
    set_active_device(device_index, PGM_OP_PROGRAM);
    std::vector<HWL_OPEN*> handles;
    if (!lock_active_devices(handles))
        return fail();
    bool ok = load(INSTR_ARRAY);
    for (unsigned word = 0; ok && word < WORDS; ++word)
    {
        // A user stop still passes through the flush and unlock after the loop before the devices
        // are closed.
        if (user_stop())
        {
            ok = false;
            break;
        }
        const std::vector<const PGM_BIT_ARRAY*> data = word_list(WORD_BITS, file_word, word);
        // Word 0 is framed by two instructions: the first-word one before its data and the program
        // one after it. Later words shift only data, without an address, so they must follow in
        // ascending order with none left out.
        ok = (word != 0 || load(INSTR_FIRST_WORD)) && m_jtag_chain->load_dr(data, 0, handles.data(), 1) &&
             (word != 0 || load(INSTR_PROGRAM));
        // A fixed wait per word: the device takes no status poll while it programs.
        ok = wait(handles[0], 500) && ok;
        if (((word + 1) & FLUSH_MASK) == 0)
            ok = flush(handles[0]) && ok;
        set_percent_complete((word + 1) * 100 / WORDS);
    }
    ok = flush(handles[0]) && ok;
    ok = ok && poll_status(0, DEFAULT_STATE);
    ok = unlock(handles[0]) && ok;
    // end() finishes word 0 only if this is set; until then the device holds the file's own done
    // bit.
    m_programmed = ok;
    if (!ok)
        return fail();
    return num_operation_devices(PGM_OP_PROGRAM, false, false, DEFAULT_STATE);
}

// ---- Block reads -------------------------------------------------------------------------------

unsigned PGME_CPLD_ALGORITHM::blank_check(int device_index)
{
    return read_stage(device_index, PGM_OP_BLANK_CHECK, READ_STAGE::BLANK_CHECK);
}

unsigned PGME_CPLD_ALGORITHM::verify(int device_index)
{
    return read_stage(device_index, PGM_OP_VERIFY, READ_STAGE::VERIFY);
}

unsigned PGME_CPLD_ALGORITHM::exam(int device_index)
{
    return read_stage(device_index, PGM_OP_EXAMINE, READ_STAGE::EXAMINE);
}

unsigned PGME_CPLD_ALGORITHM::read_stage(int device_index, unsigned op_mask, READ_STAGE stage)
{
    set_percent_complete(0);
    pgme_config_data::post_stage_start(op_mask, device_index, "");
    set_active_device(device_index, op_mask);
    std::vector<HWL_OPEN*> handles;
    if (!lock_active_devices(handles))
        return fail();

    const std::size_t n = m_device_chain->size();
    std::vector<std::vector<std::uint8_t>> read(n, std::vector<std::uint8_t>(BLOCK_BYTES, 0xFF));
    std::vector<std::vector<std::uint8_t>> expected(n, std::vector<std::uint8_t>(BLOCK_BYTES, 0xFF));
    std::vector<std::vector<std::uint8_t>> images(n);
    // An examine collects whole images, so each active device gets a full-size buffer into which
    // blocks are copied at their offsets.
    if (stage == READ_STAGE::EXAMINE)
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            images[element->get_position()].assign(DEVICE_BYTES, 0);
    // These pointers lead straight into the read buffers, so the buffers must not be resized while
    // the loop runs. Devices outside the stage keep a null pointer.
    std::vector<unsigned char*> out(n, nullptr);
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        out[element->get_position()] = read[element->get_position()].data();

    bool ok = load(INSTR_ARRAY);
    for (unsigned word = 0; ok && word < WORDS;)
    {
        // A full block is 128 words. With 72 words left, the length is the smaller of 1024 and
        // 576, so 576 bytes.
        const std::size_t length = std::min<std::size_t>(BLOCK_BYTES, std::size_t{WORDS - word} * 8);
        // Normally the address is set once and each block continues where the last one ended. With
        // m_rev_c set it is loaded again for each block, as word 128 for the second.
        if (word == 0 || m_rev_c)
        {
            const std::vector<const PGM_BIT_ARRAY*> address = word_list(ADDRESS_BITS, address_word, word);
            ok = load(INSTR_ADDRESS) && m_jtag_chain->load_dr(address, 0, handles.data(), 1) && load(INSTR_READ);
            ok = wait(handles[0], 100) && ok;
            if (stage != READ_STAGE::VERIFY)
                ok = flush(handles[0]) && ok;
        }
        if (!ok || user_stop())
        {
            ok = false;
            break;
        }
        ok = m_jtag_chain->read_dr_loop(out.data(), WORD_BITS, handles.data(), static_cast<unsigned>(length / 8), 0);
        if (!ok)
            break;
        const std::size_t first = std::size_t{word} * 8;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            const unsigned position = element->get_position();
            if (stage == READ_STAGE::EXAMINE)
            {
                std::memcpy(images[position].data() + first, read[position].data(), length);
                continue;
            }
            if (stage == READ_STAGE::VERIFY)
            {
                // Only the file's own bytes are compared.
                pgme_config_data::copy_data(element, first, length, expected[position].data());
                const std::size_t data = pgme_config_data::data_bytes(element);
                // The expected block already holds 0xFF past the file's end, so the read block is
                // overwritten to match. With 1500 bytes of data and a block starting at 1024, read
                // bytes from 476 on become 0xFF.
                if (data < first + length)
                    std::fill(read[position].begin() + static_cast<std::ptrdiff_t>(data > first ? data - first : 0),
                              read[position].begin() + static_cast<std::ptrdiff_t>(length), 0xFF);
                // A device without bit 7 in its operation mask is expected to be as end() leaves
                // it, with the done bit cleared; otherwise the file's own word is expected.
                if (word == 0 && !m_op_mask[position].get(7))
                    expected[position][3] &= static_cast<std::uint8_t>(~(DONE_BIT >> 24));
            }
        }
        // For a blank check the expected blocks keep their initial 0xFF. A mismatch ends the loop
        // after this block, once each differing device has been reported.
        if (stage != READ_STAGE::EXAMINE)
            ok = compare_blocks(read, expected, length, stage == READ_STAGE::BLANK_CHECK);
        word += static_cast<unsigned>(length / 8);
        set_percent_complete(word * 100 / WORDS);
    }

    ok = unlock(handles[0]) && ok;
    // A failed or stopped verify withdraws the permission to finish word 0, so end() will not
    // clear the done bit of unconfirmed data.
    if (stage == READ_STAGE::VERIFY && !ok)
        m_programmed = false;
    if (!ok)
        return fail();
    if (stage == READ_STAGE::EXAMINE)
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            std::vector<std::uint8_t>& image = images[element->get_position()];
            if (image.empty())
                pgme_internal_error(CPLD_ALGORITHM_SOURCE, "data_ptr != NULL", __LINE__);
            // The image carries the bit set whatever the device held, the opposite of the state
            // end() leaves behind.
            image[3] |= static_cast<std::uint8_t>(DONE_BIT >> 24);
            const std::uint64_t bits = pgme_config_data::device_bits(element);
            // The file record may give a smaller size than was read; the image is cut to the
            // smaller one, and its bit count below follows from that.
            image.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bits / 8, DEVICE_BYTES)));
            auto* bitfield = new PGMIO_BITFIELD("Programmer");
            bitfield->primary().bytes.copy_from(image);
            bitfield->primary().n_bits = image.size() * 8;
            element->set_bitfield(bitfield);
        }
    return num_operation_devices(op_mask, false, false, DEFAULT_STATE);
}

// ---- End ---------------------------------------------------------------------------------------

bool PGME_CPLD_ALGORITHM::end(int device_index)
{
    bool result = true;
    bool start_asked = false;
    // This comes after all other stages, so a run that breaks off earlier never reaches the write
    // that clears the done bit.
    if (m_programmed)
    {
        // Word 0 again, with the done bit cleared.
        set_active_device(device_index, PGM_OP_PROGRAM);
        std::vector<HWL_OPEN*> handles;
        result = lock_active_devices(handles);
        if (result)
        {
            result = load(INSTR_ARRAY);
            const std::vector<const PGM_BIT_ARRAY*> data = word_list(WORD_BITS, done_word, 0);
            // One device asking is enough for the start instruction. If nothing was programmed,
            // this loop is skipped and no start is sent.
            for (PGM_CHAIN_ELEMENT* element : active_elements())
                start_asked = start_asked || element->get_initiate_config();
            result = result && load(INSTR_FIRST_WORD) && flush(handles[0]) &&
                     m_jtag_chain->load_dr(data, 0, handles.data(), 1) && load(INSTR_PROGRAM) && wait(handles[0], 500) &&
                     flush(handles[0]);
            // The unlock stands first so that the lock is released even when the write failed.
            result = unlock(handles[0]) && result;
        }
    }
    // Goes back to the operation mask that init() selected with, so the ISP exit is not limited to
    // devices that were programmed.
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    if (m_open_ids.empty() || !m_open_ids[0])
        return close_devices(true) && result;

    HWL_OPEN* first = m_open_ids[0];
    bool locked = false;
    // After a failed write of word 0 the leave instruction is not sent here, and m_isp_entered
    // keeps its value for exit_isp().
    if (result)
    {
        const int error = hwl_lock(first, 10000, HWL_PACK_MULTIPLE);
        if (error != 0)
        {
            report_hwl_error(error);
            hwl_delay(first, 1000);
            close_devices(true);
            return false;
        }
        locked = true;
        result = load(INSTR_LEAVE);
        // An exit that did not go through is tried once more by the failed run's release.
        m_isp_entered = !result;
        if (start_asked)
        {
            result = load(INSTR_START_CONFIG) && result;
            // The clocks are issued even if loading the start instruction failed; either failure
            // makes the result false.
            const int clocked = hwl_run_test_idle(first, 256);
            report_hwl_error(clocked);
            result = clocked == 0 && result;
        }
        // The queue holds the ISP exit: a part it did not reach stays in ISP.
        result = flush(first) && result;
    }
    // The wait follows the flush, so the time counts from the exit having been sent, and it passes
    // before the lock is released.
    result = wait(first, 1000) && result;
    if (locked)
        result = unlock(first) && result;
    return close_devices(true) && result;
}

bool PGME_CPLD_ALGORITHM::exit_isp()
{
    set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
    if (!m_isp_entered)
        return close_devices(true);
    // Cleared before the attempt, so a second call only closes the devices and does not send the
    // leave instruction again.
    m_isp_entered = false;
    return leave_isp_and_close([this] { return load(INSTR_LEAVE); });
}
