#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/sim_state.h"

#include <algorithm>

namespace {

constexpr unsigned WORD_BITS = 49;
constexpr unsigned CHUNK_BITS = 268;
constexpr unsigned CHUNK_BYTES = 33;
constexpr unsigned PAGE_BYTES = 256;

// Opcodes whose data phase the flash drives (register and identification reads).
constexpr uint8_t READ_OPCODES[] = {0x05, 0x70, 0x35, 0xB5, 0x85, 0x65, 0x3F, 0x9F};
// Opcodes a page stream reads with.
constexpr uint8_t STREAM_READ_OPCODES[] = {0x03, 0x13};

uint64_t reverse(uint64_t value, unsigned bits)
{
    uint64_t out = 0;
    for (unsigned i = 0; i < bits; ++i)
        if ((value >> i) & 1)
            out |= uint64_t(1) << (bits - 1 - i);
    return out;
}

bool is_read_opcode(uint8_t opcode)
{
    return std::find(std::begin(READ_OPCODES), std::end(READ_OPCODES), opcode) != std::end(READ_OPCODES);
}

// The command bytes of an opcode and a value of n bits, most significant byte first.
std::vector<unsigned char> command_bytes(uint8_t opcode, uint64_t value, unsigned bits)
{
    std::vector<unsigned char> bytes{opcode};
    for (unsigned shift = bits; shift >= 8; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(value >> (shift - 8)));
    return bytes;
}

} // namespace

// The page-stream register: 268 bits whose capture depends on the chunk being shifted in (the
// address of a read arrives in the same scan as its first data), so the whole scan is looked at first.
class SIM_QPFL_NODE::STREAM_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit STREAM_REGISTER(SIM_QPFL_NODE& node) : m_node(node) {}

    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        // The register keeps the last CHUNK_BITS bits shifted in: a longer scan (BYPASS bits of the
        // devices nearer TDI come first) pushes its head out at TDO.
        const std::size_t head = in.size() > CHUNK_BITS ? in.size() - CHUNK_BITS : 0;
        std::vector<unsigned char> chunk(CHUNK_BYTES, 0);
        for (unsigned bit = 0; bit < CHUNK_BYTES * 8 && head + bit < in.size(); ++bit)
            if (in.get(head + bit))
                chunk[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
        const std::size_t base = m_node.m_stream.size();
        m_node.stream_chunk(chunk);
        // Captured one bit late: chunk byte k in bits 8k+1 .. 8k+8.
        for (std::size_t bit = 0; bit < out.size(); ++bit)
        {
            bool value = false;
            if (bit >= CHUNK_BITS)
                value = in.get(bit - CHUNK_BITS);
            else if (bit >= 1 && bit <= CHUNK_BYTES * 8)
                value = (m_node.read_byte(base + (bit - 1) / 8) >> ((bit - 1) % 8)) & 1;
            out.set(bit, value);
        }
    }

private:
    SIM_QPFL_NODE& m_node;
};

SIM_QPFL_NODE::SIM_QPFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description), m_multi_io(option_number("multi_io", 0) != 0), m_reply(WORD_BITS)
{
    // mbit=256 gives the four-byte-address part.
    const SIM_SERIAL_FLASH_PART* part = sim_serial_flash_part(option_number("mbit", 128) == 256 ? "N25Q256" : "N25Q128");
    // A loader built with no flash reports 0 and still answers (as one flash would).
    m_reported_count = static_cast<unsigned>(std::min<unsigned long long>(option_number("count", 1), 31));
    for (unsigned i = 0; i < std::max(m_reported_count, 1u); ++i)
        m_flashes.push_back(std::make_unique<SIM_SERIAL_FLASH>(*part));

    m_select_register = std::make_unique<SIM_REGISTER>(2, SIM_REGISTER::CAPTURE{},
                                                       [this](const SIM_BITS& bits) { m_select = unsigned(bits.value()); });
    m_word_register = std::make_unique<SIM_REGISTER>(WORD_BITS, SIM_REGISTER::CAPTURE{},
                                                     [this](const SIM_BITS& bits) { m_word = bits.value(); });
    m_reply_register = std::make_unique<SIM_REGISTER>(WORD_BITS, [this] { return m_reply; });
    m_status_register = std::make_unique<SIM_REGISTER>(1, [this] { return SIM_BITS::from_value(m_compare_ok ? 1 : 0, 1); });
    m_raw_register = std::make_unique<SIM_REGISTER>(5, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
        m_raw_clocks.push_back(static_cast<uint8_t>(bits.value()));
    });
    m_stream_register = std::make_unique<STREAM_REGISTER>(*this);
}

SIM_QPFL_NODE::~SIM_QPFL_NODE() = default;

uint32_t SIM_QPFL_NODE::ir_capture() const
{
    if (instruction() != 16 || !m_ready)
        return 0;
    return 0x80u | (m_reported_count << 1) | (m_multi_io ? 0x40u : 0u);
}

SIM_DATA_REGISTER& SIM_QPFL_NODE::on_dr()
{
    switch (instruction())
    {
    case 1: return *m_select_register;
    case 2: return *m_word_register;
    case 8:
    case 24: return *m_stream_register;
    case 25: return *m_status_register;
    case 250: return *m_raw_register;
    default: return *m_reply_register;
    }
}

void SIM_QPFL_NODE::on_ir(uint32_t instruction)
{
    switch (instruction)
    {
    case 3: run_word(0); break;
    case 19: run_word(8); break;
    case 4: run_word(16); break;
    case 20: run_word(24); break;
    case 5: run_word(32); break;
    case 21: identify(); break;
    case 8: start_stream(); break;
    case 250: m_raw_clocks.clear(); break;
    case 16:
        run_raw_clocks();
        break;
    case 9:
        m_compare = true;
        m_compare_ok = true;
        break;
    case 25: break;
    case 255:
        m_compare = false;
        m_stream.clear();
        m_header_done = false;
        break;
    default: break;
    }
}

// Raw clocks: 0x1F separators around write enable, then the opcode and its data. A flash stuck in
// quad protocol takes 4 bits a clock (bits 0-3), one stuck in dual protocol 2 bits (bits 2-3); each
// byte comes bit-reversed, lowest group first, and data bytes are sent reversed once more.
void SIM_QPFL_NODE::run_raw_clocks()
{
    std::vector<uint8_t> clocks;
    clocks.swap(m_raw_clocks);
    if (clocks.size() < 3)
        return;
    for (auto& flash : m_flashes)
    {
        const uint16_t nvcr = flash->nv_config();
        const unsigned mode = (nvcr & 0x08) == 0 ? 4 : (nvcr & 0x04) == 0 ? 2 : 0;
        if (mode == 0)
            continue;
        const unsigned per_byte = 8 / mode;
        std::vector<std::vector<uint8_t>> segments(1);
        for (std::size_t i = 1; i < clocks.size(); ++i)
        {
            if (clocks[i] == 0x1F)
            {
                segments.emplace_back();
                continue;
            }
            segments.back().push_back(mode == 4 ? (clocks[i] & 0x0F) : ((clocks[i] >> 2) & 0x03));
        }
        const auto byte_at = [&](const std::vector<uint8_t>& groups, std::size_t first) {
            uint64_t reversed = 0;
            for (unsigned k = 0; k < per_byte; ++k)
                reversed |= uint64_t(groups[first + k]) << (k * mode);
            return static_cast<uint8_t>(reverse(reversed, 8));
        };
        // Write enable in the protocol the flash is in, then the command; anything else is noise.
        if (segments.size() < 2 || segments[0].size() != per_byte || byte_at(segments[0], 0) != 0x06 ||
            segments[1].size() < per_byte || segments[1].size() % per_byte != 0)
            continue;
        std::vector<unsigned char> command;
        for (std::size_t g = 0; g < segments[1].size(); g += per_byte)
        {
            const uint8_t byte = byte_at(segments[1], g);
            command.push_back(command.empty() ? byte : static_cast<uint8_t>(reverse(byte, 8)));
        }
        const unsigned char enable = 0x06;
        flash->as_command(&enable, 8, nullptr, 0);
        flash->as_command(command.data(), unsigned(command.size() * 8), nullptr, 0);
    }
}

SIM_SERIAL_FLASH& SIM_QPFL_NODE::selected_flash()
{
    return *m_flashes[m_select == 1 && m_flashes.size() > 1 ? 1 : 0];
}

unsigned SIM_QPFL_NODE::address_bytes() const
{
    return m_flashes[0]->four_byte_mode() ? 4 : 3;
}

void SIM_QPFL_NODE::send_to_all(const std::vector<unsigned char>& command)
{
    for (auto& flash : m_flashes)
        flash->as_command(command.data(), unsigned(command.size() * 8), nullptr, 0);
}

void SIM_QPFL_NODE::run_word(unsigned data_bits)
{
    const auto opcode = static_cast<uint8_t>(reverse(m_word & 0xFF, 8));
    const uint64_t argument = data_bits ? reverse((m_word >> 8) & ((uint64_t(1) << data_bits) - 1), data_bits) : 0;
    m_reply = SIM_BITS(WORD_BITS);
    if (data_bits > 0 && data_bits <= 16 && is_read_opcode(opcode))
    {
        unsigned char answer[2] = {0xFF, 0xFF};
        selected_flash().as_command(&opcode, 8, answer, data_bits);
        const uint64_t value = data_bits == 8 ? answer[0] : (uint64_t(answer[0]) << 8 | answer[1]);
        for (unsigned j = 0; j < data_bits; ++j)
            m_reply.set(9 + data_bits - 1 - j, (value >> j) & 1);
        return;
    }
    send_to_all(command_bytes(opcode, argument, data_bits));
}

void SIM_QPFL_NODE::identify()
{
    const uint8_t opcode = 0x9F;
    unsigned char answer[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A flash left in a multi-I/O protocol does not understand the single-I/O identification.
    if (!selected_flash().stuck_in_quad_protocol())
        selected_flash().as_command(&opcode, 8, answer, 40);
    m_reply = SIM_BITS(WORD_BITS);
    for (unsigned b = 0; b < 5; ++b)
        for (unsigned i = 0; i < 8; ++i)
            m_reply.set(9 + 8 * b + (7 - i), (answer[b] >> i) & 1);
}

void SIM_QPFL_NODE::start_stream()
{
    m_stream.clear();
    m_row.clear();
    m_header_done = false;
    m_programmed = false;
}

bool SIM_QPFL_NODE::stream_header_complete() const
{
    return m_stream.size() >= 1 + address_bytes();
}

void SIM_QPFL_NODE::stream_chunk(const std::vector<unsigned char>& chunk)
{
    const std::size_t base = m_stream.size();
    m_stream.insert(m_stream.end(), chunk.begin(), chunk.end());
    const unsigned header = 1 + address_bytes();
    const std::size_t row_bytes = PAGE_BYTES * m_flashes.size();
    if (!m_header_done && stream_header_complete())
    {
        m_header_done = true;
        m_opcode = static_cast<uint8_t>(reverse(m_stream[0], 8));
        uint64_t packed = 0;
        for (unsigned i = 0; i < address_bytes(); ++i)
            packed |= uint64_t(m_stream[1 + i]) << (8 * i);
        m_address = static_cast<uint32_t>(reverse(packed, 8 * address_bytes()));
        const bool reading = std::find(std::begin(STREAM_READ_OPCODES), std::end(STREAM_READ_OPCODES), m_opcode) !=
                             std::end(STREAM_READ_OPCODES);
        if (reading)
        {
            m_row.assign(row_bytes, 0xFF);
            const std::vector<unsigned char> command = command_bytes(m_opcode, m_address, 8 * address_bytes());
            std::vector<unsigned char> page(PAGE_BYTES);
            for (std::size_t f = 0; f < m_flashes.size(); ++f)
            {
                m_flashes[f]->as_command(command.data(), unsigned(command.size() * 8), page.data(), PAGE_BYTES * 8);
                for (unsigned j = 0; j < PAGE_BYTES; ++j)
                    m_row[j * m_flashes.size() + f] = page[j];
            }
        }
    }
    if (!m_header_done)
        return;
    if (!m_row.empty() && m_compare)
    {
        // On chip: the bytes sent are what the flashes should hold.
        for (std::size_t i = std::max<std::size_t>(base, header); i < m_stream.size() && i - header < row_bytes; ++i)
            if (m_stream[i] != m_row[i - header])
                m_compare_ok = false;
        return;
    }
    if (m_row.empty() && !m_programmed && m_stream.size() >= header + row_bytes)
    {
        m_programmed = true;
        ++m_pages_written;
        for (std::size_t f = 0; f < m_flashes.size(); ++f)
        {
            std::vector<unsigned char> command = command_bytes(m_opcode, m_address, 8 * address_bytes());
            for (unsigned j = 0; j < PAGE_BYTES; ++j)
                command.push_back(m_stream[header + j * m_flashes.size() + f]);
            m_flashes[f]->as_command(command.data(), unsigned(command.size() * 8), nullptr, 0);
        }
    }
}

uint8_t SIM_QPFL_NODE::read_byte(std::size_t stream_index) const
{
    const std::size_t header = 1 + address_bytes();
    if (m_row.empty() || m_compare || stream_index < header || stream_index - header >= m_row.size())
        return 0;
    return m_row[stream_index - header];
}

namespace {
SIM_HUB_NODE_REGISTRAR s_qpfl("qpfl", sim_make_hub_node<SIM_QPFL_NODE>);
}

void SIM_QPFL_NODE::visit_state(SIM_STATE_VISITOR& state)
{
    for (std::size_t f = 0; f < m_flashes.size(); ++f) {
        SIM_STATE_SCOPE flash(state, "flash" + std::to_string(f));
        m_flashes[f]->visit_state(state);
    }
}
