/*
 * Drives ISP over JTAG for the internal flash of one or more devices of a chain, sending their
 * shifts together through one engine. init builds a table of flash blocks and requested operations
 * per device, reads the IDCODEs, enters ISP and checks the feature identifiers; the stages then
 * work from that table. A stage marks the devices it wants as active, and the engine primitives
 * act on the active positions, each device at its own current address. process_block carries a
 * block through in chunks, and finish_isp writes the closing check words after a good run and
 * takes the devices out of ISP. In key mode no table is built: program_ekp does the whole work and
 * the block stages refuse to run.
 */
#include "pgm/pgme/pgme_frettle_algorithm.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_frettle_algorithm_common.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/jtagapi/jtagapi_rudu_engine.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_io_types.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_pcf_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <numeric>

using namespace pgme_msg;
using namespace pgme_frettle;

namespace
{
constexpr const char* DESCRIPTION = "JTAG ISP multi-device Zeb 10 programming algorithm";
// The devices of the chain are locked together: their shifts are packed (HWL_PACK_MULTIPLE).
constexpr unsigned CHUNK_WORDS = PGME_FRETTLE_ALGORITHM::CHUNK_BYTES / 4;
// The address register counts 32-bit words, not bytes. The highest sector address formed here, 5 *
// 0x100000 + 0x7FFFF = 0x57FFFF, still fits in 23 bits.
constexpr unsigned FRETTLE_ADDRESS_BITS = 23;
// Queued after each 32-bit word that is written, so it sets the pace of programming: 1000 words
// wait 0.32 s in all.
constexpr unsigned PROGRAM_WORD_US = 320;
// Serves the whole-device clear and the sector or page erase alike.
constexpr unsigned long CLEAR_US = 350000;
constexpr unsigned long ISP_US = 10000;
// The wait after BGP_ENABLE. It is 35 times the wait after ENABLE_ISP or ISP_CLAMP, so the two
// entries cannot share one constant.
constexpr unsigned long BACKGROUND_ISP_US = 350000;
// The two waits of release_isp_clamp: the first after one release cell is driven high, the second
// after both are.
constexpr unsigned long RELEASE_FIRST_US = 150000;
constexpr unsigned long RELEASE_SECOND_US = 1000;
constexpr int USER_MODE_WAIT_US = 20000;
constexpr int USER_MODE_WAIT_SWITCH = 88;   // numbered user settings: use the wait of 89
constexpr int USER_MODE_WAIT_SETTING = 89;
// Read back from the device as four 32-bit words. The odd bytes carry the 64 option bits that
// backup_layout gathers.
constexpr unsigned BACKUP_BYTES = 16;   // a backup ICB in a configuration sector
// Why an examined image leaves the ICB erased: the examine does not read the ICB back, and the image
// gives nothing to rebuild it from.
constexpr const char* NO_BACKUP = "the examine reads no ICB back, and the image carries no backup ICB to rebuild it from";
constexpr const char* UNUSABLE_BACKUP =
    "the examine reads no ICB back, and the image's backup ICB names sectors the device does not have";
// Tested in each element's option byte by enter_isp; one device that has it puts the whole run
// into background programming.
constexpr unsigned REAL_TIME_ISP_OPTION = 0x02;

// The device's flash blocks behind the table's blocks 0..6.
constexpr unsigned k_flash_block_of[PGME_FRETTLE_BLOCK_DATA::BLOCKS] = {6, 1, 2, 3, 4, 5, 8};
// The same flash block that stands behind table index 6. Its row is used for the width, not for a
// size in bytes.
constexpr unsigned CHECK_WORD_FLASH_BLOCK = 8;

// Bits of a value of length bits, most significant bit first into register bits 0...
void put_msb_first(std::uint8_t* buffer, unsigned length, std::uint32_t value)
{
    // Bits are only ORed in, so the buffer must hold zeros beforehand. For length 23 and value 1,
    // bit 0 goes to register bit 22, which is bit 6 of buffer[2].
    for (unsigned i = 0; i < length && i < 32; ++i)
        if (value & (1u << i))
        {
            const unsigned bit = length - 1 - i;
            buffer[bit / 8] = static_cast<std::uint8_t>(buffer[bit / 8] | (1u << (bit % 8)));
        }
}

std::string hex8(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}
} // namespace

namespace
{
// The first PCF file information of the element's device (by its lower-case name).
const PGMIO_PCF_FILE_INFO& first_file_info(const PGM_CHAIN_ELEMENT& element)
{
    // A device without PCF information stops here, so callers may use the returned reference
    // without a test of their own.
    const ZOZ_EZIICE* device = element.get_device();
    if (!device || !device->get_pcf_info())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "device->get_pcf_info() != NULL", __LINE__);
    std::string name = device->get_name();
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::vector<const PGMIO_PCF_FILE_INFO*> entries = device->get_pcf_info()->get_pcf_file_info(name);
    if (entries.empty() || !entries[0])
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "pcf != NULL", __LINE__);
    // The reference is to the entry the list points at, not into the local vector, so it outlives
    // this call.
    return *entries[0];
}

// The element's boundary-scan description when it holds its pins with an ISP clamp; else null.
const PGM_JTAG_BSR* clamp_bsr(const PGM_CHAIN_ELEMENT& element)
{
    // Null covers both a missing description and one without a clamp, so callers can use the
    // result as the test for clamp work.
    const PGM_JTAG_BSR* bsr = element.get_jtag_bsr();
    return bsr != nullptr && bsr->use_isp_clamp() ? bsr : nullptr;
}
} // namespace

const PGMIO_INTERNAL_FLASH_CONSTANTS& pgme_internal_flash_of(const PGM_CHAIN_ELEMENT& element)
{
    return first_file_info(element).internal_flash;
}

// The width of the check-word block in bits. It decides where the feature identifier is read
// (check_feature_id), and other widths than the two tested are refused.
unsigned pgme_frettle_flash_width(const PGM_CHAIN_ELEMENT& element)
{
    // Starts at 0 so that a lookup that fills nothing in fails the test below.
    unsigned width = 0;
    pgme_internal_flash_of(element).get_block_info(CHECK_WORD_FLASH_BLOCK, &width, nullptr);
    if (width != 64 && width != 128)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "flash_width == 64 || flash_width == 128", __LINE__);
    return width;
}

// key_mode is fixed for the object's life. It selects program_ekp, and the block stages stop with
// an internal error when it is set.
PGME_FRETTLE_ALGORITHM::PGME_FRETTLE_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                               HWL_CHAIN* hwl_chain, int hardware_id, bool key_mode)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, key_mode ? "Zeb 10 EKP" : "Zeb 10", DESCRIPTION, "1.0", false),
      m_hardware_id(hardware_id), m_is_ekp(key_mode)
{
    set_family(FAMILY);
}

PGME_FRETTLE_ALGORITHM::~PGME_FRETTLE_ALGORITHM() { end(DEFAULT_STATE); }

// Also the first step of init, so it must work on an object that holds nothing: a null engine is
// skipped and an empty table is left empty.
bool PGME_FRETTLE_ALGORITHM::end(int)
{
    if (m_engine)
    {
        // The devices are closed through the engine, so this must come before the engine is
        // destroyed.
        m_engine->close_hwl_devices(DEFAULT_STATE);
        m_engine.reset();
    }
    // The read buffers are raw pointers that the table entries own. They must go before the table
    // is cleared, or their memory is lost; delete[] of a null pointer does nothing.
    for (PGME_FRETTLE_BLOCK_DATA& data : m_data)
        delete[] data.data;
    m_data.clear();
    return true;
}

// Null past the table's end, and for every position in key mode, where init builds no table. The
// pointer holds until the next init or end.
const PGME_FRETTLE_BLOCK_DATA* PGME_FRETTLE_ALGORITHM::block_data(unsigned position) const
{
    return position < m_data.size() ? &m_data[position] : nullptr;
}

// ---- Positions ----

bool PGME_FRETTLE_ALGORITHM::matches(unsigned position, int device_index) const
{
    // A negative index stands for every device of the chain. Without an engine no position
    // matches, so work asked before init or after end selects nothing.
    return (device_index < 0 || unsigned(device_index) == position) && m_engine &&
           m_engine->is_possible_active(position);
}

void PGME_FRETTLE_ALGORITHM::set_position_active(unsigned position, bool on)
{
    if (position < m_op_mask.size())
        m_op_mask[position].set_active(on);
}

// A position without a mask counts as inactive, which lets the loops over the chain ask without a
// range check.
bool PGME_FRETTLE_ALGORITHM::position_active(unsigned position) const
{
    return position < m_op_mask.size() && m_op_mask[position].active();
}

void PGME_FRETTLE_ALGORITHM::make_inactive_all()
{
    for (PGME_ALG_OP_MASK& mask : m_op_mask)
        mask.set_active(false);
}

// Replaces the active set: all positions are switched off, then those that match the index and
// satisfy wanted are switched on. The primitives that follow act on this set, so a caller must use
// it before the next select or process_block changes it. It walks the block table, so in key mode
// it selects nothing.
template <class WANTED>
unsigned PGME_FRETTLE_ALGORITHM::select(int device_index, WANTED wanted)
{
    make_inactive_all();
    unsigned count = 0;
    for (unsigned p = 0; p < m_data.size(); ++p)
        if (matches(p, device_index) && wanted(m_data[p], p))
        {
            set_position_active(p, true);
            ++count;
        }
    return count;
}

bool PGME_FRETTLE_ALGORITHM::user_stop() const { return m_programmer && m_programmer->get_user_stop(); }

// Turns an engine code into a bool and reports a failure on the way. Chained with &&, the first
// failing call is reported and the calls after it are not made.
bool PGME_FRETTLE_ALGORITHM::engine_ok(int code)
{
    if (code != 0)
        report_hwl_error(code);
    return code == 0;
}

// ---- Engine primitives ----

void PGME_FRETTLE_ALGORITHM::set_element_instruction(const PGM_CHAIN_ELEMENT& element, int entry, unsigned position)
{
    // Each device's instruction comes from its own element, so one shift can carry different codes
    // and lengths. At most the low 32 bits of the instruction are passed as the value.
    const PGM_BIT_ARRAY& instruction = element.instr(entry);
    const unsigned length = unsigned(instruction.get_size());
    m_engine->set_instruction(length, instruction.get_data_in_dword(0, std::min(length, 32u)), position);
}

// The index narrows the active set and does not replace it: a device that is named but inactive
// gets no instruction. The result is true in every case, so failures show up in the send that
// follows.
bool PGME_FRETTLE_ALGORITHM::set_instruction_entry(int entry, int device_index)
{
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
        if (position_active(p) && (device_index < 0 || unsigned(device_index) == p))
            set_element_instruction(*(*m_device_chain)[p], entry, p);
    return true;
}

// Sets up the same data register access on the active devices that device_index admits.
// bits_written and bits_read give the direction: (32, 32, 0) writes a word and (32, 0, 32) reads
// one.
bool PGME_FRETTLE_ALGORITHM::set_value_dr(unsigned length, unsigned bits_written, unsigned bits_read,
                                          std::uint32_t value, int device_index)
{
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if (!position_active(p) || (device_index >= 0 && unsigned(device_index) != p))
            continue;
        m_engine->set_dr_access(length, bits_written, bits_read, p, 0);
        // Zero needs no bits set, and a register longer than 32 bits cannot be filled from one
        // value, so both leave the write buffer as it is.
        if (length >= 1 && length <= 32 && value != 0)
            put_msb_first(m_engine->get_element_write_dr_data(p), length, value);
    }
    return true;
}

// Loads the address register of each active device, either with a fixed address inside a sector or
// with the device's current byte address as a word address. Devices in one shift may be at
// different addresses.
bool PGME_FRETTLE_ALGORITHM::load_word_address(bool sector, unsigned block)
{
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(ADDRESS, DEFAULT_STATE);
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if (!position_active(p))
            continue;
        // Block 2 as a sector gives 2 * 0x100000 + 0x7FFFF = 0x27FFFF. As a running address, byte
        // 0x80000 becomes word 0x20000.
        const std::uint32_t value = sector ? block * 0x100000 + 0x7FFFF : m_data[p].current_addr / 4;
        m_engine->set_dr_access(FRETTLE_ADDRESS_BITS, FRETTLE_ADDRESS_BITS, 0, p, 0);
        put_msb_first(m_engine->get_element_write_dr_data(p), FRETTLE_ADDRESS_BITS, value);
    }
    return engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1)) &&
           engine_ok(m_engine->flush());
}

bool PGME_FRETTLE_ALGORITHM::load_address() { return load_word_address(false, 0); }

bool PGME_FRETTLE_ALGORITHM::load_sector_address(unsigned block)
{
    // Block 0 is cleared with the whole device and index 6 is no sector of its own, so neither has
    // a sector address.
    if (block == 0 || block >= 6)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "block_addr > 0 && block_addr < 6", __LINE__);
    return load_word_address(true, block);
}

// Puts every device at its own start of the block, the inactive ones too. It does not set
// m_current_block, which block_end depends on; process_block sets that itself.
void PGME_FRETTLE_ALGORITHM::select_block(unsigned block)
{
    if (m_data.empty())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "m_data != NULL", __LINE__);
    for (PGME_FRETTLE_BLOCK_DATA& data : m_data)
        data.current_addr = data.block_start_addr[block];
}

// The sums are 64-bit so that done * 100 does not overflow for large images. The division rounds
// down: step 1 of 6 shows 16.
void PGME_FRETTLE_ALGORITHM::report_percent(std::uint64_t done, std::uint64_t total)
{
    // A total of 0 has nothing to show; the percentage never passes 100.
    if (m_programmer && total != 0)
        set_percent_complete(unsigned(std::min<std::uint64_t>(done * 100 / total, 100)));
}

// Reads one status bit from each active device. It returns true if at least one device passed; the
// others are taken out of the run without stopping it.
bool PGME_FRETTLE_ALGORITHM::check_isp_status(bool clear_on_failure)
{
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(ISP_STATUS, DEFAULT_STATE);
    set_value_dr(1, 0, 1, 0, DEFAULT_STATE);
    if (!engine_ok(m_engine->send_instruction(16, false)) || !engine_ok(m_engine->send_dr(1)) ||
        !engine_ok(m_engine->flush()))
        return false;

    // Stays false when no position is active, so the caller must have the right devices selected
    // before the check.
    bool passed = false;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if (!position_active(p))
            continue;
        const std::uint8_t* bits = m_engine->get_element_read_dr_data(p);
        if (bits && (bits[0] & 1))
        {
            passed = true;
            continue;
        }
        // With operations 0 to 5 cleared, later selects pass this device by while the rest carry
        // on. Key mode has no table, hence the range test.
        if (p < m_data.size())
            std::fill(m_data[p].block_operation, m_data[p].block_operation + 6, 0u);
        // Remembered because the return value hides it when another device passed; finish_isp then
        // fails the run.
        m_device_dropped = true;
        pgme_post_message(WPGME_WARN_JTAG_SECURE_MODE_ENABLED, p + 1);
    }
    // With no device left to go on, the active devices are cleared from address 0. The codes are
    // reported but change nothing, because the result is already false.
    if (!passed && clear_on_failure)
    {
        m_engine->reset(DEFAULT_STATE);
        set_instruction_entry(ADDRESS, DEFAULT_STATE);
        set_value_dr(FRETTLE_ADDRESS_BITS, FRETTLE_ADDRESS_BITS, 0, 0, DEFAULT_STATE);
        engine_ok(m_engine->send_instruction(16, false));
        engine_ok(m_engine->send_dr(1));
        engine_ok(m_engine->flush());
        set_instruction_entry(DSM_CLEAR, DEFAULT_STATE);
        engine_ok(m_engine->send_instruction(16, false));
        engine_ok(m_engine->delay(CLEAR_US));
        engine_ok(m_engine->flush());
    }
    return passed;
}

// Clears whole devices: address 0, DSM_CLEAR, then the long wait. With ignore_errors the steps go
// on past a failure, and skip_status leaves out the ISP status check at the end.
bool PGME_FRETTLE_ALGORITHM::dsm_clear(bool ignore_errors, bool skip_status, int device_index)
{
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(ADDRESS, device_index);
    set_value_dr(FRETTLE_ADDRESS_BITS, FRETTLE_ADDRESS_BITS, 0, 0, device_index);
    bool ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1));
    if (!ok && !ignore_errors)
        return false;
    // A braced list is evaluated left to right, so the flush, the new instruction, its send and
    // the wait happen in that order. All four have run before the first code is tested; the comma
    // expression gives the instruction step a code of 0.
    for (int code : {int(m_engine->flush()), (set_instruction_entry(DSM_CLEAR, device_index), 0),
                     int(m_engine->send_instruction(16, false)), int(m_engine->delay(CLEAR_US))})
        if (!engine_ok(code) && !ignore_errors)
            return false;
    // This last flush counts even with ignore_errors, since it carries the clear and its wait.
    if (!engine_ok(m_engine->flush()))
        return false;
    // Called with false: a failed status after a clear does not start another clear.
    return skip_status || check_isp_status(false);
}

// Writes CHECK_WORD into the check-word block at one of two places. Mode 0 goes to the block's
// start and then moves the address on; mode 1 writes where mode 0 left it, so the two must run in
// this order with the same devices active.
bool PGME_FRETTLE_ALGORITHM::write_icb_check_word(unsigned mode)
{
    if (mode != 0 && mode != 1)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "mode == 0 || mode == 1", __LINE__);
    if (mode == 0)
        select_block(6);
    if (!load_address())
        return false;
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(DSM_ICB_PROGRAM, DEFAULT_STATE);
    set_value_dr(32, 32, 0, CHECK_WORD, DEFAULT_STATE);
    if (!engine_ok(m_engine->send_instruction(16, false)) || !engine_ok(m_engine->send_dr(3)) ||
        !engine_ok(m_engine->delay(PROGRAM_WORD_US)) || !engine_ok(m_engine->flush()) || !check_isp_status(true))
        return false;
    // Entry 6 holds the flash width in bits, so the division gives bytes: a width of 64 moves the
    // address by 8, a width of 128 by 16.
    if (mode == 0)
        for (unsigned p = 0; p < m_data.size(); ++p)
            if (position_active(p))
                m_data[p].current_addr += m_data[p].block_byte_size[6] / 8;
    return true;
}

// Gives the four image bytes at a byte address as they lie in memory. In a 10-byte image, address
// 8 gives bytes 8 and 9 of the image followed by two bytes of 0xFF.
std::uint32_t PGME_FRETTLE_ALGORITHM::image_word(const PGM_CHAIN_ELEMENT& element, std::uint32_t address) const
{
    // Bytes past the image's end read as erased flash.
    std::uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const PGMIO_BITFIELD* image = element.get_bitfield();
    // An element without an image counts as size 0, so each of its words reads as 0xFFFFFFFF.
    const std::uint64_t size = image ? image->get_byte_size() : 0;
    // The sum is formed in 64 bits, so an address near the top of the 32-bit range cannot wrap
    // round to the image's start.
    for (unsigned i = 0; i < 4; ++i)
        if (address + std::uint64_t(i) < size)
            bytes[i] = image->get_base_address()[address + i];
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// Writes one chunk to all active devices in step: load the address, send the programming
// instruction once, then shift word after word. Each device's current address ends a chunk further
// on, ready for the next call.
bool PGME_FRETTLE_ALGORITHM::program_chunk(int entry)
{
    bool ok = load_address();
    if (ok)
    {
        m_engine->reset(DEFAULT_STATE);
        set_instruction_entry(entry, DEFAULT_STATE);
        ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
    }
    // The engine is given pointers to these words, so the vector must keep its size and stay alive
    // until the pointers are withdrawn below.
    std::vector<std::uint32_t> words(m_device_chain->size());
    if (ok)
    {
        m_engine->reset(DEFAULT_STATE);
        const bool zeros = enable_zeros_programming();
        for (unsigned p = 0; p < m_device_chain->size(); ++p)
            if (position_active(p))
            {
                m_engine->set_dr_access(32, 32, 0, p, 0);
                PGMIO_BITFIELD* image = (*m_device_chain)[p]->get_writable_bitfield();
                // The zeros go into the element's writable image itself, before any word of this
                // chunk is taken from it.
                if (zeros && image)
                    std::memset(image->get_base_address(), 0, image->get_byte_size());
            }
        for (unsigned word = 0; ok && word < CHUNK_WORDS; ++word)
        {
            for (unsigned p = 0; p < m_device_chain->size(); ++p)
                if (position_active(p))
                {
                    PGME_FRETTLE_BLOCK_DATA& data = m_data[p];
                    // Past the block's end the chunk writes erased words, which leave the flash as it is.
                    words[p] = data.current_addr < block_end(p) ? image_word(*(*m_device_chain)[p], data.current_addr)
                                                               : 0xFFFFFFFFu;
                    m_engine->set_dr_write_access_ptr(32, reinterpret_cast<const std::uint8_t*>(&words[p]), p);
                    // Advances past the block's end as well, so the devices stay in step with
                    // process_block's chunk offset.
                    data.current_addr += 4;
                }
            // Shifts and waits are queued word by word. A user stop seen here ends the loop and
            // skips the flush, and the chunk is returned as failed.
            ok = engine_ok(m_engine->send_dr(3)) && engine_ok(m_engine->delay(PROGRAM_WORD_US)) && !user_stop();
        }
        if (ok)
            ok = engine_ok(m_engine->flush());
    }
    // The engine must drop its pointers before words goes out of scope. This also runs after a
    // failure, for every position.
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
        m_engine->set_dr_write_access_ptr(0, nullptr, p);
    std::fill(words.begin(), words.end(), 0u);
    return ok;
}

// Reads one chunk from each active device and then does one of three things with it: compares it
// with 0xFF (blank), copies it out (exam_data given), or compares it with the image. Nothing is
// judged until the whole chunk has been flushed.
bool PGME_FRETTLE_ALGORITHM::read_chunk(int entry, bool blank, std::uint8_t* exam_data)
{
    bool ok = load_address();
    if (ok)
    {
        m_engine->reset(DEFAULT_STATE);
        set_instruction_entry(entry, DEFAULT_STATE);
        ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
        m_engine->reset(DEFAULT_STATE);
    }
    if (!ok)
        return false;
    if (m_data.empty())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "m_data != NULL", __LINE__);
    for (unsigned p = 0; p < m_data.size(); ++p)
        if (position_active(p))
        {
            // Each call frees the buffers it made, so one still present here would be lost by the
            // allocation that follows.
            if (m_data[p].data)
                pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "m_data[position].data == NULL", __LINE__);
            m_data[p].data = new std::uint8_t[CHUNK_BYTES]();
            m_engine->set_dr_access(32, 0, 32, p, 0);
        }
    for (unsigned word = 0; ok && word < CHUNK_WORDS; ++word)
    {
        // Each word gets its own place in the device's buffer. The buffers are complete only after
        // the flush below, so they must not be looked at or freed earlier.
        for (unsigned p = 0; p < m_data.size(); ++p)
            if (position_active(p))
                m_engine->set_dr_read_access_ptr(32, m_data[p].data + 4 * word, p);
        ok = engine_ok(m_engine->send_dr(3)) && !user_stop();
    }
    if (ok)
        ok = engine_ok(m_engine->flush());
    // Done after failures too, because the buffers the engine points at are deleted at the end of
    // this call.
    for (unsigned p = 0; p < m_data.size(); ++p)
        m_engine->set_dr_read_access_ptr(0, nullptr, p);

    // Stops at the first device that fails, so one chunk names at most one device in its message.
    for (unsigned p = 0; ok && p < m_data.size(); ++p)
    {
        if (!position_active(p))
            continue;
        PGME_FRETTLE_BLOCK_DATA& data = m_data[p];
        const std::uint8_t* read = data.data;
        if (blank)
        {
            if (exam_data)
                pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "exam_data == NULL", __LINE__);
            ok = std::all_of(read, read + CHUNK_BYTES, [](std::uint8_t b) { return b == 0xFF; });
        }
        else if (exam_data)
        {
            // Only the block's own bytes: a block whose size is no multiple of a chunk ends inside it.
            const std::uint64_t left = block_end(p) > data.current_addr ? block_end(p) - data.current_addr : 0;
            // exam_data has no room per device: a second active device would overwrite the first
            // one's bytes. exam therefore admits one device per run.
            std::memcpy(exam_data, read, std::size_t(std::min<std::uint64_t>(CHUNK_BYTES, left)));
        }
        else
            for (unsigned i = 0; ok && i < CHUNK_BYTES && data.current_addr + i < block_end(p); i += 4)
            {
                // The image is compared word by word up to the block's end. Past the image's end
                // image_word gives 0xFF bytes, so that part of the block must read as erased.
                const std::uint32_t expected = image_word(*(*m_device_chain)[p], data.current_addr + i);
                ok = std::memcmp(&expected, read + i, 4) == 0;
            }
        data.current_addr += CHUNK_BYTES;
        if (!ok)
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, blank ? "Blank-Check" : "Verify", p + 1);
        if (user_stop())
            ok = false;
    }
    // Runs whatever the outcome, so the next call finds null buffers as it requires.
    for (PGME_FRETTLE_BLOCK_DATA& data : m_data)
    {
        delete[] data.data;
        data.data = nullptr;
    }
    return ok;
}

// Carries one block through programming, erasing or reading for the devices active on entry. On
// success it returns with all of them switched off, so a caller must select again before its next
// step.
bool PGME_FRETTLE_ALGORITHM::process_block(unsigned block, int operation, bool blank, std::uint8_t* exam_data)
{
    if (m_programmer)
        set_percent_complete(m_block_percent[block]);
    select_block(block);
    // block_end takes the block from here, and program_chunk and read_chunk use it to find where a
    // device's data stops.
    m_current_block = block;
    const bool writes = operation == ISC_PROGRAM || operation == DSM_ICB_PROGRAM || operation == ISC_ERASE;
    if (writes && exam_data)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "exam_data == NULL", __LINE__);
    for (std::uint32_t offset = 0;; offset += CHUNK_BYTES)
    {
        unsigned active = 0;
        for (unsigned p = 0; p < m_data.size(); ++p)
        {
            // Blocks may differ in size between devices. One with 0x8000 bytes drops out at offset
            // 0x8000 while one with 0x10000 goes on; an empty block drops out at offset 0, before
            // any shift.
            if (position_active(p) && m_data[p].block_byte_size[block] <= offset)
                set_position_active(p, false);
            active += position_active(p) ? 1 : 0;
        }
        if (active == 0)
            break;
        bool ok;
        if (operation == ISC_PROGRAM || operation == DSM_ICB_PROGRAM)
            ok = program_chunk(operation);
        else if (operation == ISC_ERASE)
        {
            // The page-wise erase: one ISC_ERASE with its full wait for each chunk-sized step.
            ok = load_address();
            if (ok)
            {
                m_engine->reset(DEFAULT_STATE);
                set_instruction_entry(ISC_ERASE, DEFAULT_STATE);
                ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->delay(CLEAR_US)) &&
                     engine_ok(m_engine->flush());
            }
            // The program and read chunks move the address themselves; the erase has to do it
            // here.
            for (unsigned p = 0; p < m_data.size(); ++p)
                if (position_active(p))
                    m_data[p].current_addr += CHUNK_BYTES;
        }
        else
            ok = read_chunk(operation, blank, exam_data ? exam_data + offset : nullptr);
        if (!ok)
            return false;
        // Both sides are scaled by 100 so that the block's starting percentage can be added. With
        // a total of 1000 bytes, a block that starts at 40 percent and has 100 bytes done gives
        // 50000 of 100000, which is 50 percent.
        report_percent(std::uint64_t(m_block_percent[block]) * m_total_byte_size +
                           std::uint64_t(offset + CHUNK_BYTES) * 100,
                       std::uint64_t(m_total_byte_size) * 100);
    }
    // The last chunk may overshoot the block's size, so the closing figure is taken from the size
    // itself.
    report_percent(std::uint64_t(m_block_percent[block]) * m_total_byte_size +
                       std::uint64_t(m_largest_block_byte_size[block]) * 100,
                   std::uint64_t(m_total_byte_size) * 100);
    return true;
}

// The byte address just past the current block on this device, in 64 bits so that start plus size
// cannot wrap. Entry 6 holds a width in bits and is divided by 8.
std::uint64_t PGME_FRETTLE_ALGORITHM::block_end(unsigned position) const
{
    const PGME_FRETTLE_BLOCK_DATA& data = m_data[position];
    const std::uint32_t size = m_current_block == 6 ? data.block_byte_size[6] / 8 : data.block_byte_size[m_current_block];
    return std::uint64_t(data.block_start_addr[m_current_block]) + size;
}

// ---- Block table ----

void PGME_FRETTLE_ALGORITHM::build_block_table(int device_index)
{
    // Everything summed below starts afresh, since the table is rebuilt on each init.
    m_largest_block_byte_size.fill(0);
    m_block_percent.fill(0);
    m_total_byte_size = 0;
    if (m_data.empty() && !m_device_chain->empty())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "m_data != NULL", __LINE__);
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        PGME_FRETTLE_BLOCK_DATA& data = m_data[p];
        if (!matches(p, device_index))
        {
            // Devices outside this run keep an entry, so that table index and chain position
            // agree, but it asks for nothing and has no size.
            std::fill(data.block_operation, data.block_operation + data.BLOCKS, 0u);
            std::fill(data.block_start_addr, data.block_start_addr + data.BLOCKS, 0xFFFFFFFFu);
            std::fill(data.block_byte_size, data.block_byte_size + data.BLOCKS, 0u);
            continue;
        }
        const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
        const PGMIO_INTERNAL_FLASH_CONSTANTS& flash = pgme_internal_flash_of(element);
        for (unsigned k = 0; k < data.BLOCKS; ++k)
        {
            const PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK* row = flash.find(k_flash_block_of[k]);
            data.block_start_addr[k] = row ? row->start : 0;
            // A block the device lacks gets size 0, which the later code takes as absent. Entry 6
            // stores the width in bits instead of a size, as write_icb_check_word and block_end
            // expect.
            data.block_byte_size[k] = !row ? 0 : k == 6 ? row->width : row->size;
        }
        const unsigned mask = element.get_operation_mask();
        // Entry 0 holds the operations asked of the whole device. The stages test it together with
        // the entry of the block in hand.
        data.block_operation[0] = mask;
        for (unsigned k = 1; k < 6; ++k)
            data.block_operation[k] = data.block_byte_size[k] ? mask : 0;
        // Operations asked of a child of the file are added to each of the device's blocks 1 to 5
        // that it covers.
        for (const PGM_CHILD& child : element.children())
        {
            const int type = child.flash_map_type;
            if (child.kind != PGM_POF_BLOCK_FLASH || (type != 2 && type != 4 && type != 8))
                continue;
            const std::uint64_t start = child.start_address;
            const std::uint64_t end = start + child.bitstream_bits / 8;
            // A block must lie wholly inside the child. A child at 0x8000 with 0x80000 bits ends
            // at 0x18000: a block from 0x10000 to 0x18000 takes its operations, one from 0x10000
            // to 0x20000 does not.
            for (unsigned k = 1; k < 6; ++k)
                if (data.block_byte_size[k] && data.block_start_addr[k] >= start &&
                    std::uint64_t(data.block_start_addr[k]) + data.block_byte_size[k] <= end)
                    data.block_operation[k] |= child.operation_mask;
        }
        // The devices work in parallel, so progress follows the largest block among them and not
        // the sum.
        for (unsigned k = 0; k < 6; ++k)
            m_largest_block_byte_size[k] = std::max(m_largest_block_byte_size[k], data.block_byte_size[k]);
    }
    // Block 0 is left out of the total, so the percentages describe blocks 1 to 5.
    for (unsigned k = 1; k < 6; ++k)
        m_total_byte_size += m_largest_block_byte_size[k];
    std::uint64_t before = 0;
    for (unsigned k = 1; k < 6; ++k)
    {
        // The percentage at which each block starts. Blocks of 100, 300, 600, 0 and 0 bytes start
        // at 0, 10, 40, 100 and 100.
        m_block_percent[k] = m_total_byte_size ? unsigned(before * 100 / m_total_byte_size) : 0;
        before += m_largest_block_byte_size[k];
    }
}

// True as soon as one matching device has one of the bits in the range. Entry 6 is beyond the
// reach of the search, since it carries no operations.
bool PGME_FRETTLE_ALGORITHM::block_op_requested(unsigned op_bits, int device_index, unsigned first_block,
                                                unsigned last_block) const
{
    if (last_block < first_block)
        return false;
    for (unsigned p = 0; p < m_data.size(); ++p)
    {
        if (!matches(p, device_index))
            continue;
        for (unsigned k = first_block; k <= last_block && k < 6; ++k)
            if (m_data[p].block_operation[k] & op_bits)
                return true;
    }
    return false;
}

// ---- Start and checks ----

bool PGME_FRETTLE_ALGORITHM::init(int device_index)
{
    // Drops the engine and table of an earlier run, so init may be called again on the same
    // object.
    end(DEFAULT_STATE);
    const unsigned n = unsigned(m_device_chain->size());
    // The engine is sized for the whole chain, so positions in it equal chain positions even when
    // one device is worked on.
    m_engine = std::make_unique<RUDU_ENGINE>(DESCRIPTION, m_chain, n, HWL_PACK_MULTIPLE);
    unsigned active_count = 0;
    for (unsigned p = 0; p < n; ++p)
    {
        if (device_index >= 0 && unsigned(device_index) != p)
            continue;
        if (num_operation_devices(unsigned(DEFAULT_STATE), false, false, int(p)) == 0)
            continue;
        // This must come before the block table is built, because matches asks the engine which
        // positions can be active.
        m_engine->setup_element(p, int((*m_device_chain)[p]->get_device()->get_family()), 0);
        ++active_count;
    }
    if (active_count == 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "active_count > 0", __LINE__);
    // The block table comes from the devices' descriptions alone: images too large for the flash
    // are refused before any device is opened.
    if (!m_is_ekp)
    {
        m_data.assign(n, PGME_FRETTLE_BLOCK_DATA{});
        build_block_table(device_index);
        if (!images_fit(device_index))
            return false;
    }
    if (!engine_ok(m_engine->open_hwl_devices(DEFAULT_STATE)))
        return false;
    // The order matters: the IDCODE is checked before ISP is entered, and the feature identifier
    // is read from an address in ISP. Each count must equal the devices set up above, so a single
    // bad device fails the start.
    return read_idcode(device_index, true, true) == active_count && enter_isp(device_index) &&
           check_feature_id(device_index) == active_count;
}

bool PGME_FRETTLE_ALGORITHM::images_fit(int device_index) const
{
    for (unsigned p = 0; p < m_data.size(); ++p)
    {
        if (!matches(p, device_index))
            continue;
        const PGME_FRETTLE_BLOCK_DATA& data = m_data[p];
        // All operations asked of the device or of one of its blocks, since any of them may need
        // the image to fit.
        const unsigned mask = std::accumulate(data.block_operation, data.block_operation + 6, 0u, std::bit_or<>());
        const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
        const PGMIO_BITFIELD* image = element.get_bitfield();
        if (!pgme_element_data_fit(element, mask, image ? image->get_bit_count() : 0, image_byte_size(p) * 8))
            return false;
    }
    return true;
}

// Returns how many devices identified themselves correctly. The first mismatch ends the count
// early, so the caller sees fewer than it expects.
unsigned PGME_FRETTLE_ALGORITHM::read_idcode(int device_index, bool, bool)
{
    m_engine->reset(DEFAULT_STATE);
    make_inactive_all();
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
        set_position_active(p, matches(p, device_index));
    set_instruction_entry(IDCODE, DEFAULT_STATE);
    set_value_dr(32, 0, 32, 0, DEFAULT_STATE);
    if (!engine_ok(m_engine->send_instruction(16, false)) || !engine_ok(m_engine->send_dr(1)) ||
        !engine_ok(m_engine->flush()))
        return 0;
    unsigned count = 0;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if (!position_active(p))
            continue;
        const std::uint8_t* bits = m_engine->get_element_read_dr_data(p);
        // Stays 0 when the engine has no read data, and that value then goes through the same
        // comparison.
        std::uint32_t value = 0;
        if (bits)
            std::memcpy(&value, bits, 4);
        const PGM_JTAG_INFO& info = *(*m_device_chain)[p]->get_device()->get_jtag_info();
        if (!info.compare_idcode(value, false))
        {
            pgme_post_message(EPGME_DEVICE_IDCODE_ERROR, p + 1, hex8(info.idcode(0).value), hex8(value));
            return count;
        }
        std::unique_ptr<MSG_I> message(new_ipgme_display_idcode(p + 1, hex8(value)));
        if (message)
            message->post();
        ++count;
    }
    return count;
}

// Reads each device's identifier alone, with the other positions switched off, because the check
// needs only one result at a time. It stops at the first failure and returns the devices passed so
// far.
unsigned PGME_FRETTLE_ALGORITHM::check_feature_id(int device_index)
{
    unsigned count = 0;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        set_position_active(p, false);
        if (!matches(p, device_index))
            continue;
        set_position_active(p, true);
        const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
        const unsigned width = pgme_frettle_flash_width(element);

        m_engine->reset(DEFAULT_STATE);
        set_instruction_entry(ADDRESS, int(p));
        // The word address depends on the flash width: 0x80005 for 64 bits and 0x80009 for 128
        // bits.
        set_value_dr(FRETTLE_ADDRESS_BITS, FRETTLE_ADDRESS_BITS, 0, 0x80001 + width / 64 * 4, int(p));
        // An address that does not load makes the identifier read meaningless: the device fails.
        bool ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1)) &&
                  engine_ok(m_engine->flush());
        if (ok)
        {
            m_engine->reset(DEFAULT_STATE);
            set_instruction_entry(READ, int(p));
            set_value_dr(32, 0, 32, 0, int(p));
            ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1)) &&
                 engine_ok(m_engine->flush());
        }
        if (ok)
        {
            std::uint32_t id = 0;
            std::memcpy(&id, m_engine->get_element_read_dr_data(p), 4);
            ok = element.check_vq_fid(id, true);
        }
        m_engine->reset(DEFAULT_STATE);
        set_position_active(p, false);
        if (!ok)
            break;
        ++count;
    }
    return count;
}

void PGME_FRETTLE_ALGORITHM::check_block_operations()
{
    if (m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "!m_is_ekp", __LINE__);
    make_inactive_all();
    for (unsigned p = 0; p < m_data.size(); ++p)
    {
        // Concerns devices that program some blocks but not the whole device. Where entry 0
        // already asks for PROGRAM, the ICB is rewritten anyway and needs no comparison.
        if ((m_data[p].block_operation[0] & PROGRAM) || !block_op_requested(PROGRAM, int(p), 0, 5))
            continue;
        set_position_active(p, true);
        check_icb_backup(p);
        set_position_active(p, false);
    }
}

void PGME_FRETTLE_ALGORITHM::check_icb_backup(unsigned position)
{
    if (position >= m_device_chain->size() || (*m_device_chain)[position] == nullptr)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "element != NULL", __LINE__);
    if (!device_icb_matches(position))
    {
        // The device's ICB cannot be shown to match the file's: erase and program it whole.
        pgme_post_message(WPGME_ENFORCE_FULLCHIP_OPERATION, position + 1);
        // Entry 0 is included, and that is what makes erase clear the whole device and program
        // write the ICB. Blocks of size 0 get the bits too, but process_block drops them at once.
        for (unsigned k = 0; k < 6; ++k)
            m_data[position].block_operation[k] |= ERASE | PROGRAM;
    }
}

// Compares the backup ICB in the device's flash with the one in the image. Each doubt, from a
// missing backup to a failed read, gives false, which the caller answers with a full erase and
// program.
bool PGME_FRETTLE_ALGORITHM::device_icb_matches(unsigned position)
{
    const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[position];
    if (!element.get_secondary_path().empty() || !element.get_icb_backup())
        return false;
    const PGM_FLASH_BLOCK block = element.get_icb_backup_block(nullptr, nullptr, nullptr);
    if (block == PGM_FLASH_BLOCK_INVALID)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "block != PGM_FLASH_BLOCK_INVALID", __LINE__);
    const std::uint32_t address = m_data[position].block_start_addr[block];
    const PGMIO_BITFIELD* image = element.get_bitfield();
    // A backup that would lie past the image is no backup.
    if (image == nullptr || std::uint64_t(address) + BACKUP_BYTES > image->get_byte_size())
        return false;
    const std::uint8_t* backup = image->get_base_address() + address;
    if (!PGM_CHAIN_ELEMENT::check_icb_backup_integrity(backup))
        return false;
    // Set by hand and not through select_block, as one device is addressed alone. The caller has
    // made this position the only active one.
    m_data[position].current_addr = address;
    if (!load_address())
        return false;
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(READ, DEFAULT_STATE);
    if (!engine_ok(m_engine->send_instruction(16, false)) || !engine_ok(m_engine->flush()))
        return false;
    m_engine->reset(DEFAULT_STATE);
    std::uint8_t read[BACKUP_BYTES] = {};
    set_value_dr(32, 0, 32, 0, int(position));
    bool ok = true;
    for (unsigned i = 0; ok && i < BACKUP_BYTES / 4; ++i)
    {
        // Each word lands in its own four bytes of the local buffer: word 2 goes to bytes 8 to 11.
        m_engine->set_dr_read_access_ptr(32, read + 4 * i, position);
        ok = engine_ok(m_engine->send_dr(1));
    }
    ok = ok && engine_ok(m_engine->flush());
    // The buffer is on the stack, so the engine must let go of it before this function returns.
    m_engine->set_dr_read_access_ptr(0, nullptr, position);
    // A match means the ICB may stay as it is and the partial operation can go ahead.
    return ok && std::memcmp(read, backup, BACKUP_BYTES) == 0;
}

// ---- ISP entry and exit ----

bool PGME_FRETTLE_ALGORITHM::enter_isp(int device_index)
{
    // Enters ISP in one of two ways: in background, while the devices keep running, or in the
    // normal way, after the pins of devices with a clamp have been taken over.
    m_engine->reset(DEFAULT_STATE);
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        set_position_active(p, false);
        if (!matches(p, device_index))
            continue;
        set_position_active(p, true);
        // Once set it stays set through the loop, so one device with the option decides for all of
        // them. Key mode does not take the background way.
        m_background = !m_is_ekp && (m_background || ((*m_device_chain)[p]->get_option_byte() & REAL_TIME_ISP_OPTION));
    }
    unsigned long wait = BACKGROUND_ISP_US;
    if (m_background)
    {
        // Set before the instruction is sent: if the entry fails halfway, finish_isp still sends
        // the exit.
        m_isp_entered = true;
        set_instruction_entry(BGP_ENABLE, device_index);
    }
    else
    {
        // The pins must be sampled and loaded with their states before ISP_CLAMP makes the device
        // hold them.
        if (!clamp_pins(device_index))
            return false;
        m_engine->reset(DEFAULT_STATE);
        m_isp_entered = true;
        // clamp_pins leaves only the devices with a clamp active, so the full set is selected
        // again here.
        for (unsigned p = 0; p < m_device_chain->size(); ++p)
        {
            set_position_active(p, matches(p, device_index));
            if (!matches(p, device_index))
                continue;
            const PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
            // One shift can mix the two entries: devices with a clamp get ISP_CLAMP and the others
            // ENABLE_ISP.
            set_element_instruction(element, !m_is_ekp && clamp_bsr(element) ? ISP_CLAMP : ENABLE_ISP, p);
        }
        wait = ISP_US;
    }
    return engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->delay(wait)) &&
           engine_ok(m_engine->flush());
}

bool PGME_FRETTLE_ALGORITHM::clamp_pins(int device_index)
{
    // Devices with an ISP clamp sample their pins and then hold them (at the states of their pin-
    // state file, the others as sampled) with both release cells driven low.
    bool clamp = false;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        set_position_active(p, false);
        if (!matches(p, device_index) || m_is_ekp)
            continue;
        PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
        // Read before the description is tested for a clamp. A pin-state file that cannot be read
        // stops the entry before ISP.
        if (!element.get_ips_path().empty() && !element.read_ips_file(element.get_ips_path()))
            return false;
        const PGM_JTAG_BSR* bsr = clamp_bsr(element);
        if (bsr == nullptr)
            continue;
        set_position_active(p, true);
        set_element_instruction(element, BSR_CAPTURE, p);
        // Three register bits for each cell counted by the description: 100 cells make 300 bits,
        // kept in 38 bytes.
        const unsigned bits = 3 * bsr->n_bsr_cells();
        m_engine->set_dr_access(bits, bits, bits, p, 0);
        // The local flag says whether there is anything to shift; the member tells finish_isp
        // later that pins have to be released.
        clamp = m_isp_clamp = true;
    }
    if (!clamp)
        return true;
    if (!engine_ok(m_engine->send_instruction(16, false)) || !engine_ok(m_engine->send_dr(1)) ||
        !engine_ok(m_engine->flush()))
        return false;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if (!position_active(p))
            continue;
        PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
        const PGM_JTAG_BSR* bsr = element.get_jtag_bsr();
        if (bsr == nullptr)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "jtag_bsr != NULL", __LINE__);
        // The sampled states are saved before load_clamp_vector changes them, since that function
        // starts from what the element holds.
        element.set_isp_clamp_bsr_data(m_engine->get_element_read_dr_data(p), (3 * bsr->n_bsr_cells() + 7) / 8);
        load_clamp_vector(element, p, {false, false}, {false, false});
    }
    // The same instruction is still loaded, so this second shift sends the vectors just prepared.
    if (!engine_ok(m_engine->send_dr(1)) || !engine_ok(m_engine->flush()))
        return false;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
        if (position_active(p) && m_programmer)
            m_programmer->record_stage(*(*m_device_chain)[p], PGME_HOLD_PINS, PGME_STAGE_ON::DEVICE);
    return true;
}

void PGME_FRETTLE_ALGORITHM::load_clamp_vector(PGM_CHAIN_ELEMENT& element, unsigned position, CELL_DRIVE first,
                                               CELL_DRIVE second)
{
    // The vector lies over the element's clamp data, so what the device holds stays with it.
    const PGM_JTAG_BSR* bsr = element.get_jtag_bsr();
    const unsigned* release = first_file_info(element).isp_clamp_release_cells;
    PGM_BIT_ARRAY vector;
    vector.init_array(element.get_isp_clamp_bsr_data(), std::size_t{3} * bsr->n_bsr_cells());
    // Must come before the two overwrites below, so that the release cells keep the levels asked
    // for by the caller whatever the pin states say.
    bsr->make_bsr_vector(vector, false);
    overwrite_io_clamp_bit(bsr, vector, release[0], first.oe, first.output);
    overwrite_io_clamp_bit(bsr, vector, release[1], second.oe, second.output);
    // Kept in the element so that the next call, at release time, builds on the vector the device
    // now holds.
    element.set_isp_clamp_bsr_data(vector.get_data(), element.get_isp_clamp_bsr_n_bytes());
    std::memcpy(m_engine->get_element_write_dr_data(position), element.get_isp_clamp_bsr_data(),
                element.get_isp_clamp_bsr_n_bytes());
}

void PGME_FRETTLE_ALGORITHM::overwrite_io_clamp_bit(const PGM_JTAG_BSR* bsr, PGM_BIT_ARRAY& vector, unsigned index,
                                                    bool oe, bool output)
{
    if (bsr == nullptr)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "jtag_bsr != NULL", __LINE__);
    if (index >= bsr->n_bsr_cells())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "index < jtag_bsr->n_bsr_cells()", __LINE__);
    // Three register bits belong to one pin, so index 7 falls to pin 2, and both bits are set 6
    // places past pin 0's offsets.
    const unsigned pin = index / 3;
    vector.set_bit(bsr->get_oe_offset(0) + std::size_t{3} * pin, oe);
    vector.set_bit(bsr->get_output_offset(0) + std::size_t{3} * pin, output);
    pgme_debug_print(2, "overwrite_io_clamp_bit index=%u bsr_index=%u pin_name=%s oe=%d output=%d\n", index, pin,
                     bsr->get_pin_name(pin).c_str(), int(oe), int(output));
}

bool PGME_FRETTLE_ALGORITHM::release_isp_clamp(int)
{
    // Back to user mode: the second release cell is driven high first, then both.
    m_engine->reset(DEFAULT_STATE);
    std::vector<unsigned> clamped;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        PGM_CHAIN_ELEMENT& element = *(*m_device_chain)[p];
        const PGM_JTAG_BSR* bsr = clamp_bsr(element);
        // Relies on the active set that exit_isp leaves behind, so it must run after it. Devices
        // without a clamp are passed over.
        if (!position_active(p) || m_is_ekp || bsr == nullptr)
            continue;
        set_element_instruction(element, BSR_RELEASE, p);
        const unsigned bits = 3 * bsr->n_bsr_cells();
        m_engine->set_dr_access(bits, bits, bits, p, 0);
        // The saved vector must have the length that clamp_pins stored, because it is read and
        // copied at that length.
        if ((bits + 7) / 8 != element.get_isp_clamp_bsr_n_bytes())
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "((length + 7)/8) == element->get_isp_clamp_bsr_n_bytes()", __LINE__);
        load_clamp_vector(element, p, {false, false}, {true, true});
        clamped.push_back(p);
    }
    bool ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1)) &&
              engine_ok(m_engine->flush()) && engine_ok(m_engine->delay(RELEASE_FIRST_US));
    if (ok)
    {
        // Only the release cells change; the other pins keep the states already held in each
        // element's vector.
        for (const unsigned p : clamped)
            load_clamp_vector(*(*m_device_chain)[p], p, {true, true}, {true, true});
        ok = engine_ok(m_engine->send_dr(1)) && engine_ok(m_engine->flush()) &&
             engine_ok(m_engine->delay(RELEASE_SECOND_US));
    }
    // With setting 88 on, the wait comes from setting 89. A negative value there is raised to 0
    // below, so the conversion to unsigned cannot turn it into a huge delay.
    const int wait = cfg_user_ini_is_on(USER_MODE_WAIT_SWITCH, false) ? cfg_get_user_ini_int_value(USER_MODE_WAIT_SETTING)
                                                                       : USER_MODE_WAIT_US;
    pgme_debug_print(2, "VQ ISP Clamp enter user mode delay %d us in PGM\n", wait);
    if (ok)
        ok = engine_ok(m_engine->delay(unsigned(std::max(wait, 0)))) && engine_ok(m_engine->flush());
    m_engine->reset(DEFAULT_STATE);
    return ok;
}

bool PGME_FRETTLE_ALGORITHM::exit_isp(int device_index)
{
    m_engine->reset(DEFAULT_STATE);
    unsigned active = 0;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        // The active set is rebuilt from the devices of the run, because the stages before may
        // have left it empty.
        set_position_active(p, matches(p, device_index));
        active += matches(p, device_index) ? 1 : 0;
    }
    if (active == 0)
        return true;
    // The exit must match the entry: a background run leaves with BGP_EXIT, a normal one with
    // ISP_EXIT.
    set_instruction_entry(m_background ? BGP_EXIT : ISP_EXIT, device_index);
    return engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
}

bool PGME_FRETTLE_ALGORITHM::finish_isp(bool ok, int device_index)
{
    // A device dropped by the status check let the others finish, but its own work was not done.
    ok = ok && !m_device_dropped;
    // The check words come last and only after every stage has succeeded, so a failed or
    // incomplete run leaves the device without them.
    if (ok && block_op_requested(PROGRAM, DEFAULT_STATE, 0, 5))
    {
        // Blocks 1 to 5 alone do not earn check words: these belong to devices whose ICB was
        // programmed.
        const unsigned icbs = select(device_index, [](const PGME_FRETTLE_BLOCK_DATA& data, unsigned) {
            return (data.block_operation[0] & PROGRAM) != 0;
        });
        // The second call continues from the address the first one left, on the same active
        // devices.
        if (icbs)
            ok = write_icb_check_word(0) && write_icb_check_word(1);
    }
    // Independent of ok, so a failed run also leaves ISP.
    if (m_isp_entered && m_engine)
    {
        // Leaving ISP or the clamp that fails turns a good run into a failed one: the devices are
        // not in user mode.
        bool left = exit_isp(device_index);
        // An exit that did not go through is tried once more, so that no device stays in ISP; the
        // run fails all the same.
        if (!left)
            exit_isp(device_index);
        // The release stands first in the expression, so it runs even when the exit failed;
        // otherwise the pins would stay clamped.
        if (m_isp_clamp)
            left = release_isp_clamp(device_index) && left;
        ok = ok && left;
    }
    return ok;
}

// ---- Key programming ----

bool PGME_FRETTLE_ALGORITHM::program_ekp(int device_index)
{
    // The whole run of key mode: clear, write the key words, read them back, write the ICB words,
    // check the status and leave ISP. Each step needs the one before it to have succeeded, but the
    // exit is sent in every case.
    if (!m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "m_is_ekp", __LINE__);
    if (m_programmer)
        set_percent_complete(0);
    if (device_index >= 0)
        pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, device_index + 1);
    else
        pgme_post_message(IPGME_PERFORMING_PROGRAM);
    unsigned count = 0;
    bool ok = true;
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        // This active set serves the whole run. None of the steps below changes it, so it is not
        // selected again.
        set_position_active(p, matches(p, device_index));
        if (!matches(p, device_index))
            continue;
        pgme_debug_print(2, "EKP VQ: activation on %u\n", p + 1);
        ++count;
        // A key file without key data has nothing to program: the device fails before the clear.
        if (key_of(p) == nullptr)
        {
            pgme_post_message(EPGME_PROCESSING_ERROR,
                              "the key file of device " + std::to_string(p + 1) + " holds no key data");
            ok = false;
        }
    }
    if (count == 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "count > 0", __LINE__);

    ok = ok && dsm_clear(false, false, device_index);
    if (ok)
        report_percent(1, 4);
    // The address is loaded anew for each pass, so that writing and reading back start from the
    // same word.
    ok = ok && load_key_address() && program_key_words();
    if (ok)
        report_percent(2, 4);
    ok = ok && load_key_address() && verify_key_words();
    if (ok)
        report_percent(3, 4);
    if (ok)
    {
        m_engine->reset(DEFAULT_STATE);
        set_instruction_entry(ADDRESS, device_index);
        set_value_dr(FRETTLE_ADDRESS_BITS, FRETTLE_ADDRESS_BITS, 0, 0, device_index);
        // The ICB words follow only after the key words have been read back correctly. If no
        // device passes the status check, the active devices are cleared again, key included.
        ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1)) &&
             engine_ok(m_engine->flush()) && program_key_icb_words() && check_isp_status(true);
    }
    if (ok)
        report_percent(4, 4);
    const auto leave = [this, device_index] {
        m_engine->reset(DEFAULT_STATE);
        set_instruction_entry(ISP_EXIT, device_index);
        return engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
    };
    const bool left = leave();
    // An exit that did not go through is tried once more, so that no device stays in ISP; the
    // device fails all the same.
    const bool out = left || leave();
    // Stays set when both attempts failed, so finish_isp sends the exit once more.
    m_isp_entered = m_isp_entered && !out;
    return ok && left;
}

const PGMIO_FLASH_KEY_DATA* PGME_FRETTLE_ALGORITHM::key_of(unsigned position) const
{
    // Null means no image or an image without key data. program_ekp tests for this at the start,
    // so the later steps treat null as an internal error.
    const PGMIO_BITFIELD* image = (*m_device_chain)[position]->get_bitfield();
    return image ? image->get_flash_key_data() : nullptr;
}

bool PGME_FRETTLE_ALGORITHM::load_key_address()
{
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(ADDRESS, DEFAULT_STATE);
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
    {
        if (!position_active(p))
            continue;
        const PGMIO_FLASH_KEY_DATA* key = key_of(p);
        if (key == nullptr)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "addr != NULL", __LINE__);
        m_engine->set_dr_access(FRETTLE_ADDRESS_BITS, FRETTLE_ADDRESS_BITS, 0, p, 0);
        // The key file's address bytes are copied as they lie, without the bit reversal
        // put_msb_first does for computed addresses.
        std::memcpy(m_engine->get_element_write_dr_data(p), key->address.data(), key->address.size());
    }
    return engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->send_dr(1)) &&
           engine_ok(m_engine->flush());
}

bool PGME_FRETTLE_ALGORITHM::program_key_data(int entry, bool icb_words)
{
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(entry, DEFAULT_STATE);
    set_value_dr(32, 32, 0, 0, DEFAULT_STATE);
    bool ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
    // 32 ICB words are 128 bytes, 4 key words are 16; the source arrays must hold at least that
    // many.
    const unsigned words = icb_words ? 32 : 4;
    for (unsigned i = 0; ok && i < words; ++i)
    {
        for (unsigned p = 0; p < m_device_chain->size(); ++p)
        {
            if (!position_active(p))
                continue;
            const PGMIO_FLASH_KEY_DATA* key = key_of(p);
            if (key == nullptr)
                pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "data != NULL", __LINE__);
            const std::uint8_t* source = icb_words ? key->icb_words.data() : key->words.data();
            std::memcpy(m_engine->get_element_write_dr_data(p), source + 4 * i, 4);
        }
        // Each word is flushed before the next is copied, because all words pass through the same
        // four bytes of the engine's write buffer.
        ok = engine_ok(m_engine->send_dr(3)) && engine_ok(m_engine->flush()) &&
             engine_ok(m_engine->delay(PROGRAM_WORD_US)) && engine_ok(m_engine->flush());
    }
    // Key words do not stay in the engine's buffers.
    for (unsigned p = 0; p < m_device_chain->size(); ++p)
        if (position_active(p))
            std::memset(m_engine->get_element_write_dr_data(p), 0, 4);
    m_engine->reset(DEFAULT_STATE);
    return ok;
}

bool PGME_FRETTLE_ALGORITHM::program_key_words() { return program_key_data(ISC_PROGRAM, false); }

bool PGME_FRETTLE_ALGORITHM::program_key_icb_words() { return program_key_data(DSM_ICB_PROGRAM, true); }

// Reads the four key words back and compares them with the key file. The first difference on one
// of the devices ends the reading.
bool PGME_FRETTLE_ALGORITHM::verify_key_words()
{
    m_engine->reset(DEFAULT_STATE);
    set_instruction_entry(READ, DEFAULT_STATE);
    set_value_dr(32, 0, 32, 0, DEFAULT_STATE);
    bool ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->flush());
    bool same = true;
    for (unsigned i = 0; ok && same && i < 4; ++i)
    {
        ok = engine_ok(m_engine->send_dr(3)) && engine_ok(m_engine->flush());
        for (unsigned p = 0; ok && p < m_device_chain->size(); ++p)
        {
            if (!position_active(p))
                continue;
            const PGMIO_FLASH_KEY_DATA* key = key_of(p);
            std::uint8_t* read = m_engine->get_element_read_dr_data(p);
            if (key == nullptr || read == nullptr)
                pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "data != NULL && read_data != NULL", __LINE__);
            same = same && std::memcmp(read, key->words.data() + 4 * i, 4) == 0;
            // What was read is key material too, so it is wiped from the engine's buffer whether
            // it matched or not.
            std::memset(read, 0, 4);
        }
    }
    m_engine->reset(DEFAULT_STATE);
    return ok && same;
}

// ---- Stages ----

bool PGME_FRETTLE_ALGORITHM::erase(int device_index)
{
    if (m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "!m_is_ekp", __LINE__);
    m_engine->reset(DEFAULT_STATE);
    if (device_index < 0)
        pgme_post_message(IPGME_PERFORMING_ERASE, "ZEB 10");
    else
        pgme_post_message(IPGME_PERFORMING_ERASE_ON_DEVICE, device_index + 1);

    // First pass: devices that erase or program as a whole are cleared in one go. PROGRAM counts
    // here as well, because flash must be erased before it can be written.
    const unsigned whole = select(device_index, [](const PGME_FRETTLE_BLOCK_DATA& data, unsigned p) {
        const bool clear = (data.block_operation[0] & (ERASE | PROGRAM)) != 0;
        if (clear)
            pgme_debug_print(2, "VQ: DSM_CLEAR device %u\n", p + 1);
        return clear;
    });
    if (whole)
    {
        if (!dsm_clear(false, false, device_index))
        {
            if (m_background)
                pgme_post_message(WPGME_USERMODE_BACKGROUND_PROG);
            return false;
        }
        // Erasing is counted in six steps: the whole-device clear is the first and blocks 1 to 5
        // are the others.
        report_percent(1, 6);
    }
    if (user_stop())
        return false;
    const bool page_erase = cfg_is_on("PGME_ZEB10_USE_PAGE_ERASE");
    for (unsigned block = 1; block < 6; ++block)
    {
        // Second pass: only devices the clear did not cover. A device dropped by the status check
        // inside dsm_clear has no operations left and is not selected.
        const unsigned n = select(device_index, [block](const PGME_FRETTLE_BLOCK_DATA& data, unsigned p) {
            const bool sector = !(data.block_operation[0] & (ERASE | PROGRAM)) &&
                                (data.block_operation[block] & (ERASE | PROGRAM));
            if (sector)
                pgme_debug_print(2, "VQ: ISC_ERASE device %u at block %u\n", p + 1, block);
            return sector;
        });
        if (n)
        {
            bool ok;
            if (page_erase)
                ok = process_block(block, ISC_ERASE, false, nullptr);
            else
            {
                // One address inside the sector erases all of it with a single ISC_ERASE and wait,
                // where the page way repeats both for each chunk.
                ok = load_sector_address(block);
                if (ok)
                {
                    m_engine->reset(DEFAULT_STATE);
                    set_instruction_entry(ISC_ERASE, device_index);
                    ok = engine_ok(m_engine->send_instruction(16, false)) && engine_ok(m_engine->delay(CLEAR_US)) &&
                         engine_ok(m_engine->flush());
                }
            }
            if (!ok)
                return false;
        }
        report_percent(block + 1, 6);
        if (user_stop())
            return false;
    }
    report_percent(1, 1);
    return true;
}

// Returns 1 when all wanted blocks are blank and 0 at the first failure. Block 0 is not examined.
unsigned PGME_FRETTLE_ALGORITHM::blank_check(int device_index)
{
    if (m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "!m_is_ekp", __LINE__);
    if (device_index < 0)
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK);
    else
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, device_index + 1);
    for (unsigned block = 1; block < 6; ++block)
    {
        // A device takes part in a block when the operation is asked of the whole device or of
        // that block alone.
        const unsigned n = select(device_index, [block](const PGME_FRETTLE_BLOCK_DATA& data, unsigned p) {
            const bool wanted = ((data.block_operation[0] | data.block_operation[block]) & BLANK) != 0;
            if (wanted)
                pgme_debug_print(2, "VQ: BlankCheck device %u at block %u\n", p + 1, block);
            return wanted;
        });
        if (n && !process_block(block, READ, true, nullptr))
            return 0;
    }
    return 1;
}

bool PGME_FRETTLE_ALGORITHM::program(int device_index, unsigned first_block, unsigned last_block)
{
    if (m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "!m_is_ekp", __LINE__);
    if (device_index >= 0)
        pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, device_index + 1);
    else
        pgme_post_message(IPGME_PERFORMING_PROGRAM);
    // Block 0, the ICB, has its own instruction and a status check after it. The upper limit of 5
    // holds whatever last_block says, so the check words stay with finish_isp.
    for (unsigned block = first_block; block <= last_block && block < 6; ++block)
    {
        const unsigned n = select(device_index, [block](const PGME_FRETTLE_BLOCK_DATA& data, unsigned p) {
            const bool wanted = ((data.block_operation[0] | data.block_operation[block]) & PROGRAM) != 0;
            if (wanted)
                pgme_debug_print(2, "VQ: %s device %u at block %u\n", block ? "ISC_PROGRAM" : "DSM_ICB_PROGRAM",
                                 p + 1, block);
            return wanted;
        });
        if (n == 0)
            continue;
        if (!process_block(block, block ? ISC_PROGRAM : DSM_ICB_PROGRAM, false, nullptr))
            return false;
        if (block == 0)
        {
            // process_block has switched all positions off, and the status check looks only at
            // active ones, so the same devices are selected again.
            select(device_index, [](const PGME_FRETTLE_BLOCK_DATA& data, unsigned) {
                return (data.block_operation[0] & PROGRAM) != 0;
            });
            // False only if no device passed. Devices that failed alone have lost their operations
            // and drop out of the blocks that follow.
            if (!check_isp_status(true))
                return false;
        }
    }
    return true;
}

bool PGME_FRETTLE_ALGORITHM::verify(int device_index, int read_entry)
{
    if (m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "!m_is_ekp", __LINE__);
    // The caller picks the read instruction by its entry number; 13 and 14 also change the wording
    // of the message.
    const char* margin = read_entry == 14 ? "high-margin " : read_entry == 13 ? "low-margin " : "";
    if (device_index < 0)
        pgme_post_message(IPGME_PERFORMING_VERIFY, margin);
    else
        pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, margin, device_index + 1);
    for (unsigned block = 1; block < 6; ++block)
    {
        // PROGRAM is enough to be verified: what was written is compared even if VERIFY was not
        // asked for.
        const unsigned n = select(device_index, [block](const PGME_FRETTLE_BLOCK_DATA& data, unsigned p) {
            const bool wanted = ((data.block_operation[0] | data.block_operation[block]) & (PROGRAM | VERIFY)) != 0;
            if (wanted)
                pgme_debug_print(2, "VQ: Verify device %u at block %u\n", p + 1, block);
            return wanted;
        });
        if (n && !process_block(block, read_entry, false, nullptr))
            return false;
    }
    return true;
}

// ---- Examine ----

std::uint64_t PGME_FRETTLE_ALGORITHM::image_byte_size(unsigned position) const
{
    // The bytes an image of this device needs, over blocks 0 to 5. If the highest block starts at
    // 0x10000 and has 0x8000 bytes, the image needs 0x18000 even when the sizes add up to less.
    const PGME_FRETTLE_BLOCK_DATA& data = m_data[position];
    std::uint64_t sum = 0, end = 0;
    for (unsigned k = 0; k < 6; ++k)
        if (data.block_byte_size[k])
        {
            sum += data.block_byte_size[k];
            end = std::max(end, std::uint64_t(data.block_start_addr[k]) + data.block_byte_size[k]);
        }
    // Every block lies at its flash address, so the image reaches to the end of the highest block.
    return std::max(sum, end);
}

// One entry of the mapping text: the tag, the start of the first non-empty block and the summed
// size in bits. Two blocks of 0x8000 bytes from 0x10000 under mCFM0 give "mCFM0 00010000
// 00080000;".
std::string PGME_FRETTLE_ALGORITHM::mapping_entry(const char* tag, unsigned position, unsigned first,
                                                  unsigned last) const
{
    const PGME_FRETTLE_BLOCK_DATA& data = m_data[position];
    std::uint32_t addr = 0;
    std::uint64_t size = 0;
    for (unsigned k = first; k <= last; ++k)
    {
        if (size == 0 && data.block_byte_size[k])
            addr = data.block_start_addr[k];
        size += data.block_byte_size[k];
    }
    if (addr == 0 || size == 0)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "addr > 0 && size > 0", __LINE__);
    char text[40];
    std::snprintf(text, sizeof text, "%s %.08X %.08X;", tag, addr, unsigned(size * 8));
    return text;
}

std::string PGME_FRETTLE_ALGORITHM::build_flash_mapping_text(unsigned position, std::uint8_t* data,
                                                              const char** icb_not_rebuilt) const
{
    if (!data)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "data != NULL", __LINE__);
    if (position >= m_device_chain->size() || position >= m_data.size())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "active < DWORD(this->device_chain().size())", __LINE__);
    const PGME_FRETTLE_BLOCK_DATA& blocks = m_data[position];
    char icb[40];
    std::snprintf(icb, sizeof icb, "bICB %.08X %.08X;", blocks.block_start_addr[0], blocks.block_byte_size[0] * 8);
    // The layout used when no backup tells otherwise: blocks 3 to 5 as one part and 1 to 2 as the
    // other.
    const std::string no_backup = icb + mapping_entry("mCFM0", position, 3, 5) + mapping_entry("tUFM", position, 1, 2);
    // Searched from the highest block down; the first intact backup decides, and lower ones are
    // not looked at.
    for (unsigned k = 5; k >= 3; --k)
    {
        if (blocks.block_byte_size[k] == 0 ||
            !PGM_CHAIN_ELEMENT::check_icb_backup_integrity(data + blocks.block_start_addr[k]))
            continue;
        pgme_debug_print(2, "VQ: Found backup ICB of device %u at block %u\n", position + 1, k);
        // This call also writes the rebuilt ICB into data, so the image changes while its mapping
        // text is made.
        const std::string layout = backup_layout(position, data, data + blocks.block_start_addr[k]);
        // A backup whose marks name sectors the device does not have is no usable backup.
        if (layout.empty() && icb_not_rebuilt)
            *icb_not_rebuilt = UNUSABLE_BACKUP;
        return layout.empty() ? no_backup : icb + layout;
    }
    if (icb_not_rebuilt)
        *icb_not_rebuilt = NO_BACKUP;
    return no_backup;
}

std::string PGME_FRETTLE_ALGORITHM::backup_layout(unsigned position, std::uint8_t* data, const std::uint8_t* backup) const
{
    const PGMIO_PCF_FILE_INFO& info = first_file_info(*(*m_device_chain)[position]);
    if (!info.icb_options)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "option_list != NULL", __LINE__);
    const PGME_FRETTLE_BLOCK_DATA& blocks = m_data[position];
    std::uint64_t backup_bits = 0;
    for (unsigned j = 0; j < 8; ++j)
        backup_bits |= std::uint64_t(backup[2 * j + 1]) << (8 * j);
    const auto backup_bit = [backup_bits](unsigned n) { return ((backup_bits >> n) & 1u) != 0; };

    PGM_BIT_ARRAY icb(std::size_t{blocks.block_byte_size[0]} * 8);
    // Starts as erased flash; the fields below only take bits down to 0.
    icb.fill(true);
    unsigned cfm_add = 0;
    bool dual = false;
    for (const PGMIO_ICB_OPTION& option : *info.icb_options)
        restore_icb_field(option, backup_bit, icb, cfm_add, dual);

    // The ICB goes to the image's start, each 32-bit group from its top bit down.
    for (std::size_t l = 0; l < icb.get_size(); ++l)
        if (!icb.get_bit(l))
        {
            // Bit 0 of a group goes to bit 31 of the image word, which is bit 7 of its byte 3, and
            // bit 31 goes to bit 0 of byte 0.
            const std::size_t x = l / 32 * 32 + 31 - l % 32;
            data[x / 8] = std::uint8_t(data[x / 8] & ~(1u << (x % 8)));
        }
    // Start address 0 counts as absent too, because mapping_entry refuses an entry that starts
    // there.
    const auto present = [&blocks](unsigned first, unsigned last) {
        for (unsigned k = first; k <= last; ++k)
            if (blocks.block_byte_size[k] && blocks.block_start_addr[k])
                return true;
        return false;
    };
    if (dual)
    {
        // The dual layout needs blocks 3, 4 and 5 together: 5 becomes mCFM0, and 3 with 4 becomes
        // mCFM1.
        if (!(blocks.block_byte_size[3] && blocks.block_byte_size[4] && blocks.block_byte_size[5] &&
              blocks.block_start_addr[3] && blocks.block_start_addr[4] && blocks.block_start_addr[5]))
            return {};
        return mapping_entry("mCFM0", position, 5, 5) + mapping_entry("mCFM1", position, 3, 4) +
               mapping_entry("tUFM", position, 1, 2);
    }
    if (cfm_add > 3)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "CFM_ADD <= 3", __LINE__);
    // Indexed by the two bits gathered from type 36. A value of 1 gives block 5 alone to mCFM0 and
    // blocks 1 to 4 to tUFM; 2 and 3 give blocks 3 to 5 and 1 to 2.
    static constexpr unsigned k_first_cfm_block[] = {4, 5, 3, 3};
    const unsigned j = k_first_cfm_block[cfm_add];
    if (!present(j, 5) || !present(1, j - 1))
        return {};
    return mapping_entry("mCFM0", position, j, 5) + mapping_entry("tUFM", position, 1, j - 1);
}

void PGME_FRETTLE_ALGORITHM::restore_icb_field(const PGMIO_ICB_OPTION& option,
                                               const std::function<bool(unsigned)>& backup_bit, PGM_BIT_ARRAY& icb,
                                               unsigned& cfm_add, bool& dual)
{
    // The backup holds 64 option bits, so a field that reaches past them would shift out of range
    // in backup_bit.
    if (option.backup_bit_count != 0 && option.backup_addr + option.backup_bit_count > 64)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "(backup_addr + backup_bit_count) <= 64", __LINE__);
    // Bits of an option that lie beyond the ICB's size are passed over.
    const auto set = [&icb, &option](unsigned bit, bool value) {
        if (std::size_t{option.icb_bit} + bit < icb.get_size())
            icb.set_bit(option.icb_bit + bit, value);
    };
    switch (option.type)
    {
    // These types are stored in the backup bit for bit. Type 36 also reports its value: bits 1 and
    // 0 set give a cfm_add of 3.
    case 22: case 32: case 36:
        if (option.backup_bit_count != option.icb_bit_count)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "backup_bit_count == icb_bit_count", __LINE__);
        for (unsigned n = 0; n < option.icb_bit_count; ++n)
        {
            const bool bit = backup_bit(option.backup_addr + n);
            if (!bit)
                set(n, false);
            if (option.type == 36 && bit)
                cfm_add |= 1u << n;
        }
        return;
    case 23: case 24: case 25: case 26: case 30: case 31:
        if (option.backup_bit_count != 1 || option.icb_bit_count != 32)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "backup_bit_count == 1 && icb_bit_count == 32", __LINE__);
        // One backup bit stands for a whole 32-bit mark. When it is set, the zeros of CHECK_WORD
        // are put into the field; when it is clear, the field stays erased.
        if (backup_bit(option.backup_addr))
            for (unsigned n = 0; n < 32; ++n)
                if (!((CHECK_WORD >> n) & 1u))
                    set(n, false);
        return;
    case 33: case 34: case 35: case 37: case 38: case 39: case 40: case 41: case 42:
        if (option.backup_bit_count != 1 || option.icb_bit_count != 1)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "backup_bit_count == 1 && icb_bit_count == 1", __LINE__);
        // A one-bit copy. Type 37 left at 1 additionally selects the dual layout in backup_layout.
        if (!backup_bit(option.backup_addr))
            set(0, false);
        else if (option.type == 37)
            dual = true;
        return;
    default:
        if (option.type < 1 || option.type > 42)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "Unsupported ICB", __LINE__);
        if (option.backup_bit_count != 0)
            pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "backup_bit_count == 0", __LINE__);
        // The backup says nothing of these types: they become zeros unless the option is marked to
        // stay erased.
        if (!option.keep)
            for (unsigned n = 0; n < option.icb_bit_count; ++n)
                set(n, false);
        return;
    }
}

// Reads one device's flash into a new image and hands it to the element. Returns the device's
// position, or unsigned(-1) when it failed.
unsigned PGME_FRETTLE_ALGORITHM::exam(int device_index)
{
    if (m_is_ekp)
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "!m_is_ekp", __LINE__);
    if (device_index < 0)
        pgme_post_message(IPGME_PERFORMING_EXAMINE);
    else
        pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, device_index + 1);
    if (m_engine)
        m_engine->reset(DEFAULT_STATE);
    unsigned position = 0;
    std::uint64_t size = 0;
    // The lambda also notes the position and adds up the size, which are meaningful only if
    // exactly one device is selected.
    const unsigned count = select(device_index, [&](const PGME_FRETTLE_BLOCK_DATA&, unsigned p) {
        if (!block_op_requested(PGM_OP_EXAMINE, int(p), 0, 5))
            return false;
        position = p;
        size += image_byte_size(p);
        pgme_debug_print(2, "VQ: Examine device %u of size 0x%08X\n", p + 1, unsigned(size));
        return true;
    });
    if (count != 1 || size == 0)
    {
        // One device with a non-empty image per run: refused, the run goes on to leave ISP.
        pgme_post_message(EPGME_MUTLIPLE_EXAMINE);
        return unsigned(-1);
    }
    // Filled with 0xFF so that what is not read, such as the ICB and gaps between blocks, looks
    // like erased flash.
    MEM_BYTES image(size, 0xFF);
    bool ok = true;
    for (unsigned k = 1; ok && k < 6; ++k)
    {
        if (m_data[position].block_byte_size[k] == 0)
            continue;
        // process_block switches the position off at the end of each block, so it is set again for
        // the next one.
        set_position_active(position, true);
        // Each block goes to its flash address within the image; image_byte_size reaches to the
        // end of the highest block, so it fits.
        ok = process_block(k, READ, false, image.data() + m_data[position].block_start_addr[k]);
    }
    if (!ok)
        return unsigned(-1);
    const char* icb_not_rebuilt = nullptr;
    // Must run before the image is moved into the bitfield, because it reads the backup from it
    // and writes the rebuilt ICB.
    std::string text = build_flash_mapping_text(position, image.data(), &icb_not_rebuilt);
    if (text.empty())
        pgme_internal_error(FRETTLE_ALGORITHM_SOURCE, "flash_mapping.size() > 0", __LINE__);
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    // The size is taken before the move on the next line empties the vector.
    bitfield->primary().n_bits = std::uint64_t(image.size()) * 8;
    bitfield->primary().bytes = std::move(image);
    bitfield->set_flash_mapping_text(std::move(text));
    // Records that the ICB range of this image was not rebuilt, and why, so that its 0xFF bytes
    // are not taken for the device's contents.
    if (icb_not_rebuilt)
        bitfield->set_area_not_held(
            {"ICB", m_data[position].block_start_addr[0], m_data[position].block_byte_size[0], icb_not_rebuilt});
    (*m_device_chain)[position]->set_bitfield(bitfield.release());
    return position;
}
