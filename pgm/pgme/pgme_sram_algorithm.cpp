/*
 * Configures FPGAs over JTAG by shifting a bitstream into each active device's configuration
 * memory. program() walks the chain and selects one device at a time with set_active_device.
 * shift_configuration_data then runs init, prepares the flash of a flash FPGA, loads the
 * configuration instruction, shifts the data and reads CONF_DONE. end() starts the devices up,
 * compares the IDCODE count, closes the handles and runs the restore steps. m_op_mask, the lock
 * flags and the shift counters are shared between these steps. A device's chain position doubles
 * as its index in m_device_chain, so the two must agree.
 */
#include "pgm/pgme/pgme_sram_algorithm.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_frettle_algorithm.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_device_info.h"
#include "platform/proglib/proglib_f2p.h"
#include "platform/proglib/proglib_pcf_info.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

using namespace pgme_msg;

namespace
{
constexpr const char* SRAM_ALGORITHM_SOURCE = "pgm/pgme/pgme_sram_algorithm";
// Chain and device locks wait as long as every other lock of the engine (PGME_LOCK_TIMEOUT_MS);
// a device is locked for one device's shifts at a time (HWL_PACK_SINGLE).
constexpr unsigned EXTRA_CLOCK_BITS = 32;
// Used only for devices with long_idle, after the configuration instruction and its delay.
constexpr unsigned LONG_IDLE_CLOCKS = 8192;
constexpr unsigned PRECHECK_WAIT = 100000;  // microseconds, and as many idle clocks
// In bits: 0x6000000 is 100663296 bits, or 12 MiB. Only a transfer above this on the old network
// cable is split.
constexpr unsigned OLD_CABLE_SHIFT_LIMIT = 0x6000000;
constexpr unsigned long HALT_ON_CHIP_MAX_CLOCK = 20000000;
// A name prefix, not a full name. init also looks at the two characters after it, because a name
// that goes on with "II" is not treated as the old cable.
constexpr const char* OLD_NETWORK_CABLE = "EthernetZapline";
constexpr unsigned HARDWARE_NAME_SIZE = 128;

// Flash FPGAs in SRAM mode: the control words of their configuration flash, written through the ISP
// instructions when the flash does not yet accept JTAG configuration.
constexpr unsigned FLASH_CONTROL_BLOCK = 8;
constexpr unsigned FLASH_ADDRESS_BITS = 23;
constexpr std::uint32_t FLASH_ID_ADDRESS = 0x80000;
// Tested in the value the instruction register gives back while a new instruction is shifted in,
// so reading it needs no data scan of its own.
constexpr unsigned long FLASH_ACCEPTS_JTAG_CONFIGURATION = 0x4;  // bit of the captured instruction
constexpr unsigned long ISP_ENTRY_WAIT_US = 10000;
constexpr unsigned long FLASH_CLEAR_WAIT_US = 350000;
constexpr unsigned long FLASH_WORD_WAIT_US = 320;
constexpr unsigned long ISP_EXIT_WAIT_US = 350000;

// One row per family. The marker goes to three of the four control addresses and the settings word
// to the remaining one.
struct FLASH_CONTROL_WORDS
{
    DEV_FAMILY_ENUM family;
    std::uint32_t marker;
    std::uint32_t settings;
};

// A flash FPGA family that needs its control words written must have a row here;
// write_frettle_flash_control raises an internal error when it finds none.
constexpr FLASH_CONTROL_WORDS k_flash_control_words[] = {
    {DEV_FAMILY_ZEB10, 0x3C5A96E1, 0x00000C21},
    {DEV_FAMILY_ZEB10_M, 0x3C5A96E1, 0x00000C11},
};

// The address register takes its bits in reverse order.
std::uint32_t reversed_flash_address(std::uint32_t address)
{
    // Mirrors the low 23 bits and drops any bit above them. Address 1 becomes 0x400000 (bit 0 to
    // bit 22), and 0x80000 becomes 0x8 (bit 19 to bit 3).
    std::uint32_t value = 0;
    for (unsigned bit = 0; bit < FLASH_ADDRESS_BITS; ++bit)
        if (address & (1u << bit))
            value |= 1u << (FLASH_ADDRESS_BITS - 1 - bit);
    return value;
}

// Lowest byte first, whatever the byte order of the host: 0x12345678 gives 78 56 34 12.
// identify_frettle_flash puts the bytes it reads together in the same order.
std::array<std::uint8_t, 4> word_bytes(std::uint32_t word)
{
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 24)};
}

// The claims of the oscillator bypass: the instruction before and after configuration.
constexpr unsigned long INTOSC_BYPASS_BEFORE = 0x2EE;
constexpr unsigned long INTOSC_BYPASS_AFTER = 0x1EE;

// Shift lengths are kept as multiples of 32 bits so that each piece of a bitstream starts on a
// whole byte. 1000 becomes 992, and anything below 32 becomes 0, which shift_pieces takes as "no
// limit known". Values beyond 32 bits are clamped before the cast so they do not wrap to a small
// length.
unsigned round_down_32(unsigned long value)
{
    return static_cast<unsigned>(std::min<unsigned long>(value, 0xFFFFFFFFul) & ~31ul);
}

// Family 71 wants the bitstream aligned on the byte boundary the chain position gives: `pad` zero
// bits, then the bitstream with `pad` zero bits after it, then ones to the end of the buffer.
std::vector<std::uint8_t> padded_copy(const std::uint8_t* data, unsigned f, unsigned pad, unsigned total)
{
    // With f = 100 and pad = 5 the used part is 110 bits: 5 zeros, the 100 data bits, 5 zeros. The
    // caller passes total = f + 32 + pad, here 137, so the buffer has 18 bytes. As pad is at most
    // 7, the used part stays below total and the copy fits.
    PGMIO_BIT_VECTOR padded(pad);
    padded.append(data, f);
    padded.resize(f + 2 * pad);
    const std::size_t n_bytes = (total + 7) / 8;
    std::vector<std::uint8_t> buffer(n_bytes, 0xFF);
    const std::size_t used = f + 2 * pad;
    std::memcpy(buffer.data(), padded.get_base_address(), used / 8);
    if (used % 8)
    {
        // The last used byte is shared between data and filler. With 110 used bits, 6 bits of byte
        // 13 belong to the data, so low is 0x3F: those bits are kept and the upper two are set to
        // ones.
        const auto low = static_cast<std::uint8_t>((1u << (used % 8)) - 1);
        buffer[used / 8] = static_cast<std::uint8_t>((padded.get_base_address()[used / 8] & low) | ~low);
    }
    return buffer;
}
} // namespace

// Both counters are static, so all instances share them. The progress figures hold only while one
// shift runs at a time, and shift_configuration_data clears them before it registers the callback.
std::uint32_t PGME_JTAG_SRAM_ALGORITHM::s_last_shift_count = 0;
std::uint32_t PGME_JTAG_SRAM_ALGORITHM::s_shift_delta = 0;

PGME_JTAG_SRAM_ALGORITHM::PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain,
                                                   HWL_CHAIN* hwl_chain)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "SRAM",
                          "JTAG ISP/PASSIVE SERIAL multi-device SRAM programming algorithm", "1.0", false)
{
    // The device table decides which families this algorithm takes: a nonzero jtag_config_delay_us
    // marks a device that is configured over JTAG. A new device whose delay is left at zero does
    // not add its family here.
    for (const PGMDEV_DEVICE_INFO& record : PGMDEV_DEV_INFO_MANAGER::get_records())
    {
        if (record.family >= DEV_FAMILY_LIMIT)
            pgme_internal_error(SRAM_ALGORITHM_SOURCE, "family < DEV_FAMILY_MAX", __LINE__);
        if (record.family != DEV_FAMILY_NONE && record.jtag_config_delay_us != 0)
            set_family(static_cast<unsigned>(record.family));
    }
    set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
}

// Gives null for a position outside the chain as well as for a device the lookup does not know, so
// callers have to test the result before they use it.
const PGMDEV_DEVICE_INFO* PGME_JTAG_SRAM_ALGORITHM::info_of(unsigned position) const
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    if (position >= chain.size())
        return nullptr;
    return PGMDEV_DEV_INFO_MANAGER::get_device_info(chain[position]->get_device());
}

// Null means either that the position has no slot or that its device is not open. Callers turn
// both into HWL_ERR_INVALID_HANDLE where they lock or unlock.
HWL_OPEN* PGME_JTAG_SRAM_ALGORITHM::open_handle(unsigned position)
{
    HWL_OPEN** slot = open_slot(position);
    return slot ? *slot : nullptr;
}

bool PGME_JTAG_SRAM_ALGORITHM::needs_special_treatment(const PGM_CHAIN_ELEMENT* element, unsigned kind) const
{
    return element->pemkoves_special_treat(kind);
}

// ---- Active devices ----

bool PGME_JTAG_SRAM_ALGORITHM::set_active_device(int device_index, unsigned)
{
    // DEFAULT_STATE selects every device that has an operation here; any other value selects the
    // device at that position and deselects the rest. m_n_active is counted only in the first
    // case, so selecting one device leaves the total as it was. Elements without an operation, or
    // served by another algorithm, keep their mask entry untouched.
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    for (std::size_t index = 0; index < chain.size(); ++index)
    {
        const PGM_CHAIN_ELEMENT* element = chain[index];
        const unsigned mask = element->get_operation_mask();
        if (mask == 0)
            continue;
        // This function runs for every device and every pass, so the facts are looked up once and
        // kept. They are renewed only when another element stands at the index; an element whose
        // device or mode is changed in place keeps its old facts.
        if (index >= m_element_facts.size() || m_element_facts[index].element != element)
            find_facts(index, element);
        if (!m_element_facts[index].configured_here)
            continue;
        const unsigned position = element->get_position();
        if (position >= m_op_mask.size())
            continue;
        const bool selected = device_index == DEFAULT_STATE || static_cast<unsigned>(device_index) == position;
        const bool read_back = m_element_facts[index].read_back;
        if (mask & PGM_OP_PROGRAM)
        {
            m_op_mask[position].set_active(selected);
            if (device_index == DEFAULT_STATE)
                ++m_n_active;
        }
        // Blank check and examine need a device whose configuration can be read back. Verify and
        // secure are refused below for every device, so a caller must not give these operations to
        // an element configured here.
        if ((mask & (PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE)) && !read_back)
            pgme_internal_error(SRAM_ALGORITHM_SOURCE, "Invalid operation", __LINE__);
        if (mask & (PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE))
            m_op_mask[position].set_active(selected);
        if (mask & (PGM_OP_VERIFY | PGM_OP_SECURE))
            pgme_internal_error(SRAM_ALGORITHM_SOURCE, "Invalid operation", __LINE__);
    }
    // The chain object has to hear of the new selection before the next scan, since the
    // instruction and data loads of the other methods go through it.
    m_jtag_chain->set_padding(static_cast<unsigned>(device_index));
    m_jtag_chain->set_mask(m_op_mask.data());
    m_current_device = device_index;
    if (device_index == DEFAULT_STATE)
        return true;
    const auto position = static_cast<std::size_t>(device_index);
    // False tells the caller that the selected device has nothing to do here. program() uses this
    // to skip elements that belong to other algorithms.
    return position < m_op_mask.size() && m_op_mask[position].active();
}

void PGME_JTAG_SRAM_ALGORITHM::find_facts(std::size_t index, const PGM_CHAIN_ELEMENT* element)
{
    if (index >= m_element_facts.size())
        m_element_facts.resize(index + 1);
    const ZOZ_EZIICE* device = element->get_device();
    // A flash FPGA is configured here only from a SOF (in SRAM mode); its flash is another algorithm's.
    const bool flash_programming = element->is_frettle(false) && !element->is_sram_frettle(nullptr);
    const PGMDEV_DEVICE_INFO* info = PGMDEV_DEV_INFO_MANAGER::get_device_info(device);
    // An element is configured here only when all three conditions hold: its family was registered
    // in the constructor, it is not a flash being programmed, and it is not what is_ekp reports. A
    // device without a table record counts as having no read-back.
    m_element_facts[index] = {element, serves_family_of(device) && !flash_programming && !element->is_ekp(false),
                              info && info->read_back};
}

bool PGME_JTAG_SRAM_ALGORITHM::reset_active_device()
{
    return set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
}

// ---- Opening ----

bool PGME_JTAG_SRAM_ALGORITHM::init_instructions()
{
    // The instruction codes come from the first active element alone. With no active element the
    // list stays empty and open_devices is called with a count of 0.
    std::vector<int> values;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    const auto active = [this](const PGM_CHAIN_ELEMENT* element) { return is_active(element); };
    const auto first = std::find_if(chain.begin(), chain.end(), active);
    if (first != chain.end())
        values = pgme_instruction_codes(**first);
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (is_active(element) && (element->get_halt_on_chip_cc() || cfg_is_on("HALT_ON_CHIP_CC", false)))
            m_halt_on_chip_cc = true;

    // A failed open may leave some devices of the chain open already, so they are closed before
    // the failure is returned.
    const bool opened = open_devices(values.data(), static_cast<unsigned>(values.size()), 1);
    if (!opened)
        close_devices(true);
    return opened;
}

// Learns how long one shift may be on the old network cable. The cable's own MaxShiftLen wins; the
// configured pgme_sram_max_shift_size is read only when the cable gives none and the chain holds a
// single device. Finding neither limit is no failure here: shift_pieces refuses later, and only if
// the bitstream is too long.
bool PGME_JTAG_SRAM_ALGORITHM::read_cable_limits()
{
    const int lock_error = hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (lock_error != 0)
    {
        report_hwl_error(lock_error);
        return false;
    }
    unsigned long value = 0;
    if (hwl_get_parameter(m_chain, "MaxShiftLen", &value) == 0)
        m_cable_shift_len = round_down_32(value);
    else if (m_device_chain->size() == 1)
        m_ini_shift_len = round_down_32(static_cast<unsigned long>(
            std::max(0, cfg_get_int_value("pgme_sram_max_shift_size", 0))));
    report_hwl_error(hwl_unlock_chain(m_chain));
    return true;
}

bool PGME_JTAG_SRAM_ALGORITHM::lower_jtag_clock(unsigned position)
{
    if (position >= m_device_chain->size() || !(*m_device_chain)[position]->is_sram_frettle(nullptr) ||
        hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS) != 0)
        return true;
    bool ok = true;
    unsigned long clock = 0;
    if (hwl_get_parameter(m_chain, "JtagClock", &clock) == 0)
    {
        m_saved_jtag_clock = static_cast<std::uint32_t>(clock);
        if (clock > HALT_ON_CHIP_MAX_CLOCK)
        {
            const int error = hwl_set_parameter(m_chain, "JtagClock", HALT_ON_CHIP_MAX_CLOCK);
            report_hwl_error(error);
            ok = error == 0;
            m_clock_lowered = ok;
        }
    }
    report_hwl_error(hwl_unlock_chain(m_chain));
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::init(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    const auto position = static_cast<unsigned>(device_index);
    bool ok = true;

    char name[HARDWARE_NAME_SIZE] = {};
    if (hwl_print_hardware_name(m_chain, name, sizeof name) == 0)
    {
        const std::size_t prefix = std::strlen(OLD_NETWORK_CABLE);
        if (std::strncmp(name, OLD_NETWORK_CABLE, prefix) == 0 && std::strncmp(name + prefix, "II", 2) != 0)
        {
            m_old_network_cable = true;
            ok = read_cable_limits();
        }
    }
    if (m_halt_on_chip_cc && !lower_jtag_clock(position))
        ok = false;

    HWL_OPEN* handle = open_handle(position);
    // A two-pass configuration calls init twice but holds one device lock throughout: program()
    // sets m_lock_in_init for the first pass only, so the second init finds the lock already
    // taken.
    if (m_lock_in_init)
    {
        const int error = handle ? hwl_lock(handle, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) : HWL_ERR_INVALID_HANDLE;
        if (error != 0)
        {
            report_hwl_error(error);
            return false;
        }
    }
    if (!ok)
        return false;

    const PGMDEV_DEVICE_INFO* info = info_of(position);
    // The wait is given both as time and as clocks in the idle state. Errors are reported but do
    // not end init; the IDCODE read below decides whether the device answers.
    if (info && info->precheck)
    {
        load_instruction(PGM_INSTR_PRECHECK, MODE_WITH_IDLE, nullptr);
        report_hwl_error(hwl_delay(handle, PRECHECK_WAIT));
        report_hwl_error(hwl_run_test_idle(handle, PRECHECK_WAIT));
    }
    // One device is selected at this point, so exactly one matching IDCODE is the only good count.
    return read_idcode(device_index, true, true) == 1;
}

// ---- Configuration ----

unsigned PGME_JTAG_SRAM_ALGORITHM::program(int, unsigned* status)
{
    // Returns the number of devices configured, or 0 as soon as one of them fails, even if earlier
    // ones succeeded. The first failure also keeps the remaining devices of the chain from being
    // touched.
    bool ok = true;
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        if (!ok)
            break;
        const unsigned position = element->get_position();
        if (!set_active_device(static_cast<int>(position), static_cast<unsigned>(DEFAULT_STATE)))
            continue;
        const PGMDEV_DEVICE_INFO* info = info_of(position);
        if (!info)
            pgme_internal_error(SRAM_ALGORITHM_SOURCE, "device info != NULL", __LINE__);
        // Two passes need both the algorithm's m_two_pass and the device's own two_pass flag. A
        // device without the flag gets one pass even when its neighbours get two.
        const unsigned passes = m_two_pass && info->two_pass ? 2 : 1;
        for (unsigned pass = 0; pass < passes && ok; ++pass)
        {
            // The second pass tells the bitstream builder that the column bits are updated.
            if (pass == 1)
                set_column_bits_updated(*element, true);
            // Built anew for each pass, because the option bit set just above changes what the
            // builder produces in the second one.
            std::unique_ptr<PGMIO_BIT_VECTOR> bitstream(PGMIO_F2P::create_concatenated_bitstream(
                element, &ok, true, true, info->bitstream_value, static_cast<PGMIO_CONFIG_SCHEME>(0), false, nullptr));
            if (!bitstream)
                ok = false;
            pgme_post_message(IPGME_JTAG_CONFIG_STARTED, position + 1);

            const bool last_pass = passes == 1 || pass == 1;
            // These flags steer init and shift_configuration_data. With one pass both are true.
            // With two, the first pass locks and does not unlock, and the second unlocks without
            // locking, so no other session can get at the device between them.
            m_lock_in_init = passes == 1 || pass == 0;
            m_unlock_after_shift = last_pass;
            if (ok)
            {
                if (!shift_configuration_data(bitstream.get(), status, position))
                    ok = false;
                if (last_pass)
                {
                    if (ok)
                    {
                        // Counted after the last pass only, so a two-pass device counts once.
                        ++count;
                        if (m_programmer)
                            m_programmer->record_of(element).design_shifted = true;
                    }
                    reset_active_device();
                }
            }
            // Cleared whether or not the shift worked; otherwise the element would keep the bit
            // and later bitstreams built from it would differ.
            if (pass == 1)
                set_column_bits_updated(*element, false);
            if (ok && !last_pass)
            {
                // Between the passes the device starts up once.
                HWL_OPEN* handle = open_handle(position);
                if (load_instruction(PGM_INSTR_STARTUP, MODE_WITH_IDLE, nullptr))
                {
                    const int error = hwl_run_test_idle(handle, info->startup_clocks);
                    report_hwl_error(error);
                    if (error == 0)
                        read_idcode(static_cast<int>(position), false, true);
                }
            }
        }
    }
    return ok ? count : 0;
}

// The order matters: the device gets its configuration delay after the instruction and before the
// first data bit. For long_idle devices the instruction ends in the idle state and 8192 more
// clocks follow the delay. shift_configuration_data calls this a second time when a power-on delay
// is configured.
bool PGME_JTAG_SRAM_ALGORITHM::load_configuration_instruction(const PGMDEV_DEVICE_INFO& info, HWL_OPEN* handle)
{
    if (!load_instruction(PGM_INSTR_CONFIGURE, info.long_idle ? MODE_WITH_IDLE : MODE_NO_IDLE, nullptr))
        return false;
    int error = hwl_delay(handle, info.jtag_config_delay_us);
    if (error == 0 && info.long_idle)
        error = hwl_run_test_idle(handle, LONG_IDLE_CLOCKS);
    report_hwl_error(error);
    return error == 0;
}

bool PGME_JTAG_SRAM_ALGORITHM::shift_pieces(const std::uint8_t* data, unsigned data_bits, unsigned total,
                                            HWL_OPEN* handle, unsigned position)
{
    // Two ways to split. The cable's own limit keeps one call and passes the limit as chunk; the
    // configured limit leaves chunk at 0 and makes this loop issue several calls of at most that
    // length. Without a split, the loop runs once with the whole transfer.
    unsigned piece = total;
    unsigned chunk = 0;  // the whole piece in one scan
    if (total > OLD_CABLE_SHIFT_LIMIT && m_old_network_cable)
    {
        if (m_ini_shift_len == 0 && m_cable_shift_len == 0)
        {
            const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[position];
            pgme_post_message(EPGME_PGME_SRAM_DEVICE_TOO_LARGE, element->get_device()->get_name(), position + 1);
            return false;
        }
        if (m_cable_shift_len != 0 && total > m_cable_shift_len)
            chunk = m_cable_shift_len;
        else if (m_ini_shift_len != 0 && total > m_ini_shift_len)
            piece = m_ini_shift_len;
    }
    // A piece that fails has had its client error reported; the rest of the bitstream is not sent:
    // each later piece would report the error again, and with use_clkusr_during_programming (no
    // CONF_DONE check) a device that missed part of its bitstream would count as configured.
    for (unsigned sum = 0; sum < total;)
    {
        // Each piece takes data while there is some and zeros after it. With data_bits = 100,
        // total = 132 and piece = 64, the calls carry 64 data bits, then 36 data bits and 28
        // zeros, then 4 zeros. The offset sum / 8 is exact because piece lengths are multiples of
        // 32.
        const unsigned n = std::min(piece, total - sum);
        const unsigned from_data = sum < data_bits ? std::min(n, data_bits - sum) : 0;
        if (!m_jtag_chain->load_dr_then_zeros(n, from_data, from_data ? data + sum / 8 : nullptr, 4, handle, 0, chunk))
            return false;
        sum += n;
    }
    return true;
}

bool PGME_JTAG_SRAM_ALGORITHM::shift_configuration_data(const PGMIO_BIT_VECTOR* bitstream, unsigned* status,
                                                        unsigned position)
{
    const PGMDEV_DEVICE_INFO* info = info_of(position);
    if (!bitstream || !info)
        return false;
    const std::uint8_t* data = bitstream->get_base_address();
    const auto f = static_cast<unsigned>(bitstream->get_bit_size());
    // The extra clocks after the data shift zeros.
    unsigned total = f + EXTRA_CLOCK_BITS;
    unsigned data_bits = f;

    std::vector<std::uint8_t> padded;
    const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[position];
    if (element->get_device()->get_user_family_type() == DEV_FAMILY_LISLE)
    {
        const auto extra = static_cast<unsigned>(std::max(0, cfg_get_int_value("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", 0)));
        // Fills position plus the configured extra clocks up to a multiple of 8. Position 3 with
        // no extra gives pad 5 and total f + 37: 5 zeros, the data, 5 zeros and 27 ones. Position
        // 8 gives pad 0, and the bitstream goes out as it is, followed by 32 zeros.
        const unsigned pad = (8 - ((position + extra) % 8)) % 8;
        if (pad != 0)
        {
            total = f + EXTRA_CLOCK_BITS + pad;
            padded = padded_copy(data, f, pad, total);
            data = padded.data();
            // The padded buffer already holds every bit of the transfer, so shift_pieces must add
            // no zeros of its own.
            data_bits = total;
        }
    }

    m_progress_total = total;
    if (m_programmer && PGME_PROGRAMMER::get_last_percent() != 0)
        m_programmer->set_percent_complete(0);

    // init locks the device and checks its IDCODE first; the flash of a flash FPGA is touched only
    // after the right device has answered.
    bool ok = init(static_cast<int>(position)) && prepare_frettle_device(position, status);
    HWL_OPEN* handle = open_handle(position);
    if (ok)
    {
        // The callback counts the bits against m_progress_total, set above.
        s_shift_delta = 0;
        s_last_shift_count = 0;
        update_progress(0);
        const int registered = hwl_register_progress_callback(handle, &shift_progress_callback, this);
        report_hwl_error(registered);
        ok = registered == 0;

        // The guard instruction goes before the configuration instruction. Its counterpart,
        // CONFIG_GUARD_0, is loaded further down only if a later step fails.
        if (ok && info->config_guard)
        {
            ok = load_instruction(PGM_INSTR_CONFIG_GUARD_1, MODE_WITH_IDLE, nullptr);
            hwl_flush(handle);
        }
        if (m_halt_on_chip_cc)
        {
            ok = ok && load_instruction(PGM_INSTR_IOCSR, MODE_WITH_IDLE, nullptr);
            hwl_flush(handle);
        }
        ok = ok && load_configuration_instruction(*info, handle);

        const int por_delay = cfg_get_int_value("PGME_JTAG_PGM_POR_DELAY", 0);
        // The configuration instruction was loaded once already. After the extra delay it is
        // loaded again, with its own wait, so the data still follows directly on a fresh
        // instruction.
        if (ok && por_delay > 0)
        {
            const int error = hwl_delay(handle, static_cast<unsigned long>(por_delay));
            report_hwl_error(error);
            ok = error == 0 && load_configuration_instruction(*info, handle);
        }

        ok = ok && shift_pieces(data, data_bits, total, handle, position);
        // The client must not call back once the shift is over.
        hwl_register_progress_callback(handle, nullptr, nullptr);
        // A stop by the user counts as a failure, even if every bit was shifted. CONF_DONE is then
        // not read, and the guard and close steps below treat the device as not configured.
        ok = ok && !(m_programmer && m_programmer->get_user_stop());

        if (ok && !cfg_is_on("use_clkusr_during_programming", false))
            ok = check_conf_done(static_cast<int>(position)) != 0;
        if (!ok && info->config_guard)
            load_instruction(PGM_INSTR_CONFIG_GUARD_0, MODE_WITH_IDLE, nullptr);
    }

    // Reached after failures too, so the lock does not outlive the last pass. A failed unlock
    // turns the result into a failure, and a failure closes all devices of the chain.
    if (m_unlock_after_shift)
    {
        const int error = handle ? hwl_unlock(handle) : HWL_ERR_INVALID_HANDLE;
        if (error != 0)
        {
            report_hwl_error(error);
            ok = false;
        }
        if (!ok)
            close_devices(true);
    }
    return ok;
}

void PGME_JTAG_SRAM_ALGORITHM::shift_progress_callback(void* context, unsigned long count)
{
    auto* algorithm = static_cast<PGME_JTAG_SRAM_ALGORITHM*>(context);
    const auto reported = static_cast<std::uint32_t>(count);
    // Each client call counts from 0 again.
    const std::uint32_t delta = reported >= s_last_shift_count ? reported - s_last_shift_count : reported;
    s_last_shift_count = reported;
    s_shift_delta = delta;
    if (algorithm)
        algorithm->update_progress(delta);
}

// Does nothing for a device that is not a flash FPGA in SRAM mode. Otherwise it enters ISP mode,
// checks the flash identifier, and writes the control words only if the captured instruction lacks
// the accepts-JTAG bit. Bit 0 of status tells the caller that such a write was started; it is
// cleared first so that no earlier device's result remains.
bool PGME_JTAG_SRAM_ALGORITHM::prepare_frettle_device(unsigned position, unsigned* status)
{
    if (status)
        *status &= ~1u;
    PGM_CHAIN_ELEMENT* element = position < m_device_chain->size() ? (*m_device_chain)[position] : nullptr;
    if (!element || !element->is_sram_frettle(nullptr))
        return true;
    HWL_OPEN* handle = open_handle(position);
    const FLASH_GEOMETRY flash = flash_geometry_of(*element);

    unsigned long captured = 0;
    const bool identified = identify_frettle_flash(*element, handle, flash, captured);
    if (identified && !(captured & FLASH_ACCEPTS_JTAG_CONFIGURATION))
    {
        if (status)
            *status |= 1u;
        return write_frettle_flash_control(*element, handle, flash);
    }
    // Both other outcomes leave ISP mode here: a wrong identifier, which fails, and a flash that
    // already accepts JTAG configuration. The write path leaves ISP mode by itself.
    exit_frettle_isp(handle);
    return identified;
}

// Reads the status register of one device, or of the whole chain for DEFAULT_STATE, and returns
// how many active devices have CONF_DONE set. One device without it makes the result 0, as does
// any failed scan. A single device that is not active gives 0 too, so callers may treat 0 as
// failure.
unsigned PGME_JTAG_SRAM_ALGORITHM::check_conf_done(int device_index)
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    const bool whole_chain = device_index == DEFAULT_STATE;
    const std::size_t first = whole_chain ? 0 : static_cast<std::size_t>(device_index);
    const std::size_t last = whole_chain ? chain.size() : first + 1;
    if (first >= chain.size() || last > chain.size())
        return 0;
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));

    for (std::size_t i = first; i < last; ++i)
    {
        PGM_CHAIN_ELEMENT* element = chain[i];
        if (!is_active(element))
        {
            // A device left out of the operation is in bypass, where the JTAG data path through it
            // is one bit long.
            element->capture.resize(1);
            continue;
        }
        // Without its status-register description the device's CONF_DONE cannot be read.
        const PGMIO_PCF_INFO* pcf = element->get_pcf_info();
        if (pcf->entries.empty() || pcf->entries[0].status_register_length == 0)
        {
            pgme_post_message(EPGME_DEVICE_CONDONE_ERROR, element->get_position() + 1);
            return 0;
        }
        element->capture.resize(pcf->entries[0].status_register_length);
    }

    if (!load_instruction(PGM_INSTR_STATUS, MODE_WITH_IDLE, nullptr))
        return 0;
    PGM_CHAIN_ELEMENT* read_element = chain[first];
    HWL_OPEN* handle = open_handle(read_element->get_position());
    if (!m_jtag_chain->read_dr(read_element->capture, false, 1, handle, 1))
        return 0;

    unsigned count = 0;
    for (std::size_t i = first; i < last; ++i)
    {
        PGM_CHAIN_ELEMENT* element = chain[i];
        if (!is_active(element))
            continue;
        if (!element->capture.get_bit(element->get_pcf_info()->entries[0].conf_done_bit))
        {
            pgme_post_message(EPGME_DEVICE_CONDONE_ERROR, element->get_position() + 1);
            return 0;
        }
        ++count;
    }
    return count;
}

// ---- Flash FPGAs in SRAM mode ----

void PGME_JTAG_SRAM_ALGORITHM::set_column_bits_updated(PGM_CHAIN_ELEMENT& element, bool on)
{
    // The option bit must exist and be exactly one bit wide. Anything else means the programming
    // file's layout does not match this code, so it raises an internal error instead of building a
    // wrong bitstream.
    const std::uint8_t value = on ? 1 : 0;
    unsigned n_bits = 0;
    if (!element.modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &value, 1, &n_bits) || n_bits != 1)
        pgme_internal_error(SRAM_ALGORITHM_SOURCE,
                            "modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED)", __LINE__);
}

PGME_JTAG_SRAM_ALGORITHM::FLASH_GEOMETRY PGME_JTAG_SRAM_ALGORITHM::flash_geometry_of(const PGM_CHAIN_ELEMENT& element)
{
    FLASH_GEOMETRY flash;
    flash.width = pgme_frettle_flash_width(element);
    // The block size is divided by four because the control addresses count 32-bit words.
    pgme_internal_flash_of(element).get_block_info(FLASH_CONTROL_BLOCK, nullptr, &flash.size_words);
    flash.size_words /= 4;
    return flash;
}

bool PGME_JTAG_SRAM_ALGORITHM::delay_and_flush(HWL_OPEN* handle, unsigned long microseconds)
{
    int error = hwl_delay(handle, microseconds);
    if (error == 0)
        error = hwl_flush(handle);
    report_hwl_error(error);
    return error == 0;
}

// Leaves the address register loaded for the read or program instruction that follows, so it has
// to be called again before each word.
bool PGME_JTAG_SRAM_ALGORITHM::load_flash_address(HWL_OPEN* handle, std::uint32_t address)
{
    const std::array<std::uint8_t, 4> bits = word_bytes(reversed_flash_address(address));
    return load_instruction(PGM_INSTR_ISC_ADDRESS, MODE_WITH_IDLE, nullptr) &&
           m_jtag_chain->load_dr(FLASH_ADDRESS_BITS, bits.data(), 1, handle, 1, 0);
}

// One reading, not a polling loop: callers wait the fixed time first. False means either that the
// scan failed or that the flash is not ready.
bool PGME_JTAG_SRAM_ALGORITHM::flash_ready(HWL_OPEN* handle)
{
    std::uint8_t bit = 0;
    return load_instruction(PGM_INSTR_ISP_STATUS, MODE_WITH_IDLE, nullptr) &&
           m_jtag_chain->read_dr(1, &bit, false, 1, handle, 1) && (bit & 1) != 0;
}

bool PGME_JTAG_SRAM_ALGORITHM::identify_frettle_flash(const PGM_CHAIN_ELEMENT& element, HWL_OPEN* handle,
                                                      const FLASH_GEOMETRY& flash, unsigned long& captured)
{
    std::array<std::uint8_t, 4> id{};
    // The chain of conditions stops at the first failing step. captured is filled by the very
    // first one, so it is only meaningful to the caller when the whole check succeeds. With a
    // width of 128 the identifier is read at 128 / 64 * 4 + 1 + 0x80000 = 0x80009.
    return load_instruction(PGM_INSTR_ENABLE_ISP, MODE_WITH_IDLE, &captured) &&
           delay_and_flush(handle, ISP_ENTRY_WAIT_US) &&
           load_flash_address(handle, flash.width / 64 * 4 + 1 + FLASH_ID_ADDRESS) &&
           load_instruction(PGM_INSTR_ISC_READ, MODE_WITH_IDLE, nullptr) &&
           m_jtag_chain->read_dr(32, id.data(), false, 1, handle, 3) &&
           element.check_vq_fid(std::uint32_t(id[0]) | std::uint32_t(id[1]) << 8 | std::uint32_t(id[2]) << 16 |
                                    std::uint32_t(id[3]) << 24,
                                true);
}

bool PGME_JTAG_SRAM_ALGORITHM::write_frettle_flash_control(const PGM_CHAIN_ELEMENT& element, HWL_OPEN* handle,
                                                           const FLASH_GEOMETRY& flash)
{
    const DEV_FAMILY_ENUM family = element.get_device()->get_family();
    const auto words = std::find_if(std::begin(k_flash_control_words), std::end(k_flash_control_words),
                                    [family](const FLASH_CONTROL_WORDS& row) { return row.family == family; });
    if (words == std::end(k_flash_control_words))
        pgme_internal_error(SRAM_ALGORITHM_SOURCE, "flash control words of the family", __LINE__);

    load_flash_address(handle, 0);
    // The block is cleared before the words are written, and the flash must report ready before
    // the first address is loaded.
    bool ready = load_instruction(PGM_INSTR_DSM_CLEAR, MODE_WITH_IDLE, nullptr) &&
                 delay_and_flush(handle, FLASH_CLEAR_WAIT_US) && flash_ready(handle);
    const std::uint32_t s = flash.size_words;
    const std::uint32_t w = flash.width;
    // For a width of 128 these are s - 5, 28, s and s + 4. The second address gets the settings
    // word and the others the marker, so the order of this list and the test on i below belong
    // together.
    const std::uint32_t addresses[] = {s - w / 32 - 1, w / 64 * 14, s, s + w / 32};
    for (unsigned i = 0; i < 4 && ready; ++i)
    {
        const std::array<std::uint8_t, 4> word = word_bytes(i == 1 ? words->settings : words->marker);
        ready = load_flash_address(handle, addresses[i]) &&
                load_instruction(PGM_INSTR_DSM_ICB_PROGRAM, MODE_WITH_IDLE, nullptr) &&
                m_jtag_chain->load_dr(32, word.data(), 1, handle, 3, 0) && delay_and_flush(handle, FLASH_WORD_WAIT_US) &&
                flash_ready(handle);
    }
    // ISP mode is left before the result is looked at, so a failed write does not keep the device
    // in it.
    exit_frettle_isp(handle);
    if (!ready)
        return false;
    unsigned long captured = 0;
    std::array<std::uint8_t, 4> idcode{};
    if (load_instruction(PGM_INSTR_IDCODE, MODE_WITH_IDLE, &captured))
        m_jtag_chain->read_dr(32, idcode.data(), false, 1, handle, 1);
    // The decision rests on this second load of IDCODE, whose captured value replaces the one from
    // the first. Success means the device itself now reports that it accepts JTAG configuration,
    // not merely that the writes went through.
    return load_instruction(PGM_INSTR_IDCODE, MODE_WITH_IDLE, &captured) &&
           (captured & FLASH_ACCEPTS_JTAG_CONFIGURATION) != 0;
}

void PGME_JTAG_SRAM_ALGORITHM::exit_frettle_isp(HWL_OPEN* handle)
{
    if (load_instruction(PGM_INSTR_ISP_EXIT, MODE_WITH_IDLE, nullptr))
        delay_and_flush(handle, ISP_EXIT_WAIT_US);
}

// ---- End ----

HWL_OPEN* PGME_JTAG_SRAM_ALGORITHM::first_open_handle() const
{
    for (HWL_OPEN* handle : m_open_ids)
        if (handle)
            return handle;
    return nullptr;
}

// The lock is taken and given back at once; nothing is shifted in between. The devices are closed
// even when the lock fails, and the result is true only if both steps worked.
bool PGME_JTAG_SRAM_ALGORITHM::release_opened_devices()
{
    HWL_OPEN* first = first_open_handle();
    int error = first ? hwl_lock(first, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) : HWL_ERR_INVALID_HANDLE;
    if (error == 0)
        error = hwl_unlock(first);
    report_hwl_error(error);
    const bool closed = close_devices(true);
    return error == 0 && closed;
}

bool PGME_JTAG_SRAM_ALGORITHM::run_startup_and_recheck(int device_index)
{
    HWL_OPEN* first = first_open_handle();
    const int lock_error = first ? hwl_lock(first, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) : HWL_ERR_INVALID_HANDLE;
    report_hwl_error(lock_error);

    bool ok = false;
    // Without the device lock another session could shift in the middle of the start-up.
    if (lock_error == 0 && load_instruction(PGM_INSTR_STARTUP, MODE_WITH_IDLE, nullptr))
    {
        // All devices share the clock, so the one that needs the most start-up clocks sets the
        // number. Devices in the chain without an operation count as well.
        std::uint32_t clocks = 0;
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
            if (const PGMDEV_DEVICE_INFO* info = PGMDEV_DEV_INFO_MANAGER::get_device_info(element->get_device()))
                clocks = std::max(clocks, info->startup_clocks);
        const int error = hwl_run_test_idle(first, clocks);
        report_hwl_error(error);
        // Start-up is good when as many devices answer with their IDCODE as have an operation.
        ok = error == 0 && num_operation_devices(0xFFFFFFFF, false, false, DEFAULT_STATE) ==
                               read_idcode(device_index, false, true);
    }
    if (lock_error == 0)
    {
        const int error = hwl_unlock(first);
        report_hwl_error(error);
        ok = ok && error == 0;
    }
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::restore_jtag_clock()
{
    if (!m_clock_lowered || m_saved_jtag_clock == 0)
        return true;
    const int lock_error = hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (lock_error != 0)
    {
        report_hwl_error(lock_error);
        return false;
    }
    const int error = hwl_set_parameter(m_chain, "JtagClock", m_saved_jtag_clock);
    report_hwl_error(error);
    report_hwl_error(hwl_unlock_chain(m_chain));
    if (error == 0)
        m_clock_lowered = false;
    return error == 0;
}

bool PGME_JTAG_SRAM_ALGORITHM::end(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    const bool started = run_startup_and_recheck(device_index);
    // The start-up ran for the requested device; the steps below work on the whole chain, so the
    // full selection is put back first.
    set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));

    // Every restore step runs, whatever the one before it gave.
    bool ok = close_devices(true);
    ok = started && ok;
    ok = reconfigure_iocsr(DEFAULT_STATE) && ok;
    // Runs after close_devices because it opens the device on its own, with an exclusive claim on
    // the instruction. The call stands left of && so that an earlier failure does not skip it.
    ok = intosc_bypass(true) && ok;
    ok = restore_jtag_clock() && ok;
    return ok;
}

// ---- Special treatment ----

bool PGME_JTAG_SRAM_ALGORITHM::intosc_bypass(bool after)
{
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const unsigned position = element->get_position();
        if (!set_active_device(static_cast<int>(position), static_cast<unsigned>(DEFAULT_STATE)) ||
            !needs_special_treatment(element, PGMDEV_TREAT_INTOSC_BYPASS))
            continue;
        // The claimed instruction is the very one shifted below, so the claim and the access have
        // to use the same value.
        const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, after ? INTOSC_BYPASS_AFTER : INTOSC_BYPASS_BEFORE};
        HWL_OPEN* handle = nullptr;
        int error = RUDU::open_hwl_device(m_chain, position, &handle, &claim, 1, "Pellwin Programmer bypass INTOSC",
                                          true, true);
        if (error == 0)
        {
            unsigned long captured = 0;
            error = hwl_access_ir(handle, claim.value, &captured, 0);
            const int unlock_error = hwl_unlock(handle);
            const int close_error = hwl_close_device(handle);
            // Unlock and close run even if the instruction access failed. The first error is kept,
            // because a later one is often only its consequence.
            error = error ? error : unlock_error ? unlock_error : close_error;
        }
        if (error != 0)
        {
            report_hwl_error(error);
            ok = false;
            break;
        }
    }
    // Also reached after the break on an error, so the caller gets the full selection back either
    // way.
    reset_active_device();
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::reconfigure_iocsr(int)
{
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const unsigned position = element->get_position();
        if (set_active_device(static_cast<int>(position), static_cast<unsigned>(DEFAULT_STATE)) &&
            needs_special_treatment(element, PGMDEV_TREAT_IOCSR))
            // The I/O library gives no I/O configuration data of its own for any device yet.
            pgme_internal_error(SRAM_ALGORITHM_SOURCE, "iocsr_bits > 0", __LINE__);
    }
    reset_active_device();
    return true;
}
