/*
 * Models a CPLD whose rows are erased, programmed and read through JTAG instructions. Construction
 * takes the geometry from the part's record, sets the rows to ones, writes the signature into the
 * last row and ties the registers to their instructions. Data scans then set m_address or capture
 * a row and leave the shifted image in m_latch, while on_instruction applies that address and
 * latch to the array. Since a row scan also advances m_address, a host enters ISP, shifts the
 * image, selects the row and then loads the pulse instruction.
 */
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/sim_state.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_kq1.h"
#include "platform/sim/sim_catalogue.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t KQ1_ISP_ENTER = 0x1AC;
constexpr uint32_t KQ1_ISP_EXIT = 0x1A1;
constexpr uint32_t KQ1_ADDRESS = 0x1A3;
constexpr uint32_t KQ1_ERASE = 0x1B2;
constexpr uint32_t KQ1_PULSE = 0x1A6;
constexpr uint32_t KQ1_READ = 0x1A5;
constexpr uint32_t KQ1_SAMPLE_PRELOAD = 0x055;
constexpr unsigned COLUMNS = 80;

// The silicon ID each part is made with.
struct KQ1_SILICON
{
    const char* part;
    // Eight characters, padded with spaces, because the constructor copies text[0] to text[7]
    // without looking for a terminator.
    const char* text;
    uint8_t revision;
};

constexpr KQ1_SILICON k_kq1_silicon[] = {
    {"kq1a32", "KQ1A32  ", 1}, {"kq1b64", "KQ1B64  ", 2}, {"kq1c128", "KQ1C128 ", 3},
    {"kq1b128", "KQ1B128 ", 4}, {"kq1c256", "KQ1C256 ", 0x85},
};

const DEV_KQ1_RECORD* find_record(const std::string& name)
{
    const DEV_PART_RECORD* part = sim_find_part(name);
    return part ? devdb_get_kq1_record(part->device) : nullptr;
}

// Parts whose blocks interleave in pairs, and parts whose block slots swap their halves of eight.
bool interleaved(int code) { return code == 756 || code == 763 || code == 768; }
bool swapped(int code) { return code == 755 || code == 762 || code == 767; }

// The model is built from its part's record (rows, blocks, address length): a name the catalogue
// does not know gives no device.
std::unique_ptr<SIM_TAP_DEVICE> make_kq1_cpld(const SIM_DEVICE_DESCRIPTION& description)
{
    if (find_record(description.name) == nullptr)
        return nullptr;
    return std::make_unique<SIM_KQ1_CPLD>(description);
}

SIM_MODEL_REGISTRAR s_kq1_cpld("kq1_cpld", make_kq1_cpld);

} // namespace

// Members initialise in the order the class declares them, so the block count, extra bits and
// address length are ready before the image width and the registers that use them.
SIM_KQ1_CPLD::SIM_KQ1_CPLD(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description)
    , m_device_code(0)
    , m_blocks(find_record(description.name) ? find_record(description.name)->blocks : 1)
    , m_extra_bits(find_record(description.name) ? find_record(description.name)->extra_bits : 0)
    , m_address_length(find_record(description.name) ? find_record(description.name)->address_length : 8)
    , m_image_bits(m_blocks * COLUMNS + m_extra_bits)
    , m_address_register(m_address_length, {},
                         [this](const SIM_BITS& bits) {
                             // The address counts down from the top bit: with 8 address bits, a
                             // set bit 5 selects row 8 - 1 - 5 = 2. A position at or past the
                             // length leaves the previous address in place.
                             const std::size_t p = bits.find(true);
                             if (p < m_address_length)
                                 m_address = unsigned(m_address_length - 1 - p);
                         })
    , m_row_register(unsigned(m_image_bits),
                     [this] {
                         // Outside ISP, or once the address has run past the last row, the capture
                         // gives zeros. The step below happens in those cases too, and also for
                         // scans under PULSE, which share this register.
                         SIM_BITS value = m_isp && m_address < m_rows.size() ? m_rows[m_address] : SIM_BITS(m_image_bits);
                         ++m_address;   // the device steps to the next row by itself
                         return value;
                     },
                     [this](const SIM_BITS& bits) { m_latch = bits; })
    , m_boundary(*this, sim_boundary_cells(description.name))
{
    // The device code must be set before the signature is written, because image_bit() and
    // put_signature_byte() choose the block order by it.
    const DEV_KQ1_RECORD* record = find_record(description.name);
    if (record != nullptr)
        m_device_code = record->device;
    m_rows.assign(record ? record->rows : 1, SIM_BITS(m_image_bits, true));
    m_fail_erase = option_number("fail_erase", 0) != 0;
    m_fail_program = option_number("fail_program", 0) != 0;
    m_pulses.assign(m_rows.size(), 0);

    // The signature row: characters 0..7, the timing codes at 8 and 9, the revision at 10.
    SIM_BITS& signature = m_rows.back();
    signature.fill(false);
    for (const KQ1_SILICON& silicon : k_kq1_silicon)
        if (sim_same_name(silicon.part, description.name))
        {
            for (unsigned i = 0; i < 8; ++i)
                put_signature_byte(i, uint8_t(silicon.text[i]));
            put_signature_byte(10, silicon.revision);
        }
    // With tprogram=31 and terase=2 this byte is 31 | (2 << 5) = 0x5F; the masks drop whatever
    // exceeds a field.
    put_signature_byte(8, uint8_t((option_number("tprogram", 0) & 31) | ((option_number("terase", 0) & 7) << 5)));
    put_signature_byte(9, uint8_t((option_number("vpp", 0) & 7) << 5));

    add_register(KQ1_ADDRESS, m_address_register);
    add_register(KQ1_READ, m_row_register);
    add_register(KQ1_PULSE, m_row_register);
    add_register(KQ1_SAMPLE_PRELOAD, m_boundary);
}

// The upper half of the blocks comes first in the image, then the extra bits, then the lower half,
// with columns running backwards. With 8 blocks, 2 extra bits and plain order, word 3 of bit 5 is
// 2 * 80 + 76 = 236, and word 3 of bit 1 is 4 * 80 + 2 + 80 + 76 = 478.
std::size_t SIM_KQ1_CPLD::image_bit(unsigned word, unsigned bit) const
{
    const unsigned half = m_blocks / 2;
    // Sends x = 0, 1, 2, 3 to slots 0, 8, 9, 1 and the next four to 2, 10, 11, 3, so 0 to 15 fill
    // 16 slots once each.
    const auto pair_slot = [](unsigned x) { return (((x % 4) % 3) != 0 ? 8u : 0u) | (x >> 1); };
    if (bit >= half)
    {
        const unsigned i = bit - half;
        unsigned slot = half - 1 - i;
        if (interleaved(m_device_code))
            slot = half - 1 - pair_slot(i);
        else if (swapped(m_device_code))
            slot = (~i & 4u) | (i & 3u);
        return std::size_t{slot} * COLUMNS + (COLUMNS - 1 - word);
    }
    unsigned slot = bit;
    if (interleaved(m_device_code))
        slot = pair_slot(bit);
    else if (swapped(m_device_code))
        slot = (~bit & 4u) | (bit & 3u);
    return std::size_t{half} * COLUMNS + m_extra_bits + std::size_t{slot} * COLUMNS + (COLUMNS - 1 - word);
}

// With 4 blocks in plain order, byte 9 has word 9 / 8 + 40 = 41 and bit 4 % 4 = 0, so it occupies
// columns 41, 46, up to 76 of bit 0.
void SIM_KQ1_CPLD::put_signature_byte(unsigned index, std::uint8_t value)
{
    // Byte a: bit b of the column words w, w + 5, ..., w + 35, most significant bit first.
    const unsigned word = index / (2 * m_blocks) + (index % 2 ? 40 : 0);
    unsigned bit = (index / 2) % m_blocks;
    if (swapped(m_device_code))
        bit = (index >> 2) | (((index >> 1) & 1u) == ((index >> 2) & 1u) ? 4u : 0u);
    for (unsigned k = 0; k < 8; ++k)
        m_rows.back().set(image_bit(word + 5 * k, bit), (value >> (7 - k)) & 1u);
}

void SIM_KQ1_CPLD::on_instruction(uint32_t instruction)
{
    switch (instruction)
    {
    case KQ1_ISP_ENTER:
        sim_keep(m_isp, true);
        break;
    case KQ1_ISP_EXIT:
        sim_keep(m_isp, false);
        break;
    case KQ1_ERASE:
        if (m_isp)
        {
            sim_state_changed();
            // The bound r + 1 spares the signature row. With fail_erase the loop does nothing, yet
            // the erase is still counted.
            for (std::size_t r = 0; r + 1 < m_rows.size() && !m_fail_erase; ++r)
                m_rows[r].fill(true);
            ++m_erases;
        }
        break;
    case KQ1_PULSE:
        // The signature row is the factory's.
        if (m_isp && m_address + 1 < m_rows.size() && m_latch.size() == m_image_bits)
        {
            sim_state_changed();
            // Programming can only clear bits: a 1 in the latch leaves the cell as it is, so a
            // cleared bit needs an erase to become 1 again.
            for (std::size_t p = 0; p < m_image_bits && !m_fail_program; ++p)
                if (!m_latch.get(p))
                    m_rows[m_address].set(p, false);
            ++m_pulses[m_address];
        }
        break;
    default:
        break;
    }
}

// The rows but the factory's signature row, as one memory of whole bytes per row (erased rows
// read as all ones), so that only programmed rows take room.
void SIM_KQ1_CPLD::visit_state(SIM_STATE_VISITOR& state)
{
    const std::size_t row_bytes = (m_image_bits + 7) / 8;
    const std::size_t rows = m_rows.size() - 1;
    std::vector<uint8_t> bytes(rows * row_bytes, 0xFF);
    for (std::size_t r = 0; r < rows; ++r)
        m_rows[r].copy_to_bytes(0, m_image_bits, bytes.data() + r * row_bytes);
    state.buffer("rows", bytes.data(), bytes.size(), 0xFF);
    // The rows are rebuilt from the buffer after the visitor has had it, so contents it wrote
    // there take effect; the signature row is left out at both ends.
    for (std::size_t r = 0; r < rows; ++r)
        m_rows[r] = SIM_BITS::from_bytes(bytes.data() + r * row_bytes, m_image_bits);
    state.flag("isp", m_isp, SIM_KEPT::WHILE_POWERED);
}
