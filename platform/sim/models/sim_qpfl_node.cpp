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
// Opcodes that carry four address bytes whatever the flashes' address mode.
constexpr uint8_t FOUR_BYTE_OPCODES[] = {0x12, 0x13};

uint64_t reverse(uint64_t value, unsigned bits)
{
    uint64_t out = 0;
    for (unsigned i = 0; i < bits; ++i)
        if ((value >> i) & 1)
            out |= uint64_t(1) << (bits - 1 - i);
    return out;
}

template <std::size_t N>
bool is_one_of(const uint8_t (&opcodes)[N], uint8_t opcode)
{
    return std::find(std::begin(opcodes), std::end(opcodes), opcode) != std::end(opcodes);
}

// "20,BA,19": bytes of two hexadecimal digits separated by commas; empty for anything else.
std::vector<uint8_t> jedec_bytes(const std::string& text)
{
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((i % 3 == 2) != (text[i] == ','))
            return {};
        if (text[i] != ',')
            digits += text[i];
    }
    std::vector<uint8_t> bytes;
    if (text.size() % 3 != 2 || !sim_parse_hex_bytes(digits, bytes))
        return {};
    return bytes;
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
        unsigned char chunk[CHUNK_BYTES] = {};
        in.copy_to_bytes(head, std::min<std::size_t>(CHUNK_BYTES * 8, in.size() - head), chunk);
        const std::size_t base = m_node.m_stream.size();
        m_node.stream_chunk(chunk);
        // Captured one bit late: chunk byte k in bits 8k+1 .. 8k+8.
        out.fill(false);
        unsigned char captured[CHUNK_BYTES];
        if (out.size() > 1 && m_node.captured_bytes(base, captured))
            out.copy_from_bytes(1, captured, 0, std::min<std::size_t>(CHUNK_BYTES * 8, out.size() - 1));
        if (out.size() > CHUNK_BITS)
            out.copy_from(CHUNK_BITS, in, 0, out.size() - CHUNK_BITS);
    }

private:
    SIM_QPFL_NODE& m_node;
};

SIM_QPFL_NODE::SIM_QPFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description), m_multi_io(option_number("multi_io", 0) != 0), m_reply(WORD_BITS)
{
    const SIM_SERIAL_FLASH_PART* part = described_part();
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

// The flash part of the description: by its identification bytes, else by its size (mbit=256 the
// four-byte-address part).
const SIM_SERIAL_FLASH_PART* SIM_QPFL_NODE::described_part()
{
    const std::map<std::string, std::string>& options = description().options;
    const auto jedec = options.find("jedec");
    if (jedec == options.end())
        return sim_serial_flash_part(option_number("mbit", 128) == 256 ? "N25Q256" : "N25Q128");
    if (options.count("mbit") != 0)
        m_fault = "a qpfl node names its flash by mbit or by jedec, not both";
    else if (const SIM_SERIAL_FLASH_PART* part = sim_serial_flash_part_by_id(jedec_bytes(jedec->second)))
        return part;
    else
        m_fault = "no flash answers jedec=" + jedec->second + " (3 or 5 bytes of two hexadecimal digits, as 20,BA,19)";
    return sim_serial_flash_part("N25Q128");
}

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

std::size_t SIM_QPFL_NODE::selected_index() const
{
    return m_select == 1 && m_flashes.size() > 1 ? 1 : 0;
}

// The flashes share their select and clock lines, so every one of them takes a read (a flag-status
// read clears what each flash owes); the selection only chooses whose data lines the loader samples.
SIM_QPFL_NODE::ANSWER SIM_QPFL_NODE::read_all(const unsigned char* command, unsigned command_bits,
                                              unsigned answer_bits)
{
    ANSWER selected{};
    for (std::size_t f = 0; f < m_flashes.size(); ++f) {
        SIM_SERIAL_FLASH& flash = *m_flashes[f];
        ANSWER answer;
        answer.fill(0xFF);
        // A flash left in a multi-I/O protocol does not understand a single-I/O identification.
        if (command[0] != 0x9F || !flash.stuck_in_quad_protocol())
            flash.as_command(command, command_bits, answer.data(), answer_bits);
        if (f == selected_index())
            selected = answer;
    }
    return selected;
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
    if (data_bits > 0 && data_bits <= 16 && is_one_of(READ_OPCODES, opcode))
    {
        const ANSWER answer = read_all(&opcode, 8, data_bits);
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
    const ANSWER answer = read_all(&opcode, 8, 40);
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

void SIM_QPFL_NODE::stream_chunk(const unsigned char* chunk)
{
    const std::size_t base = m_stream.size();
    m_stream.insert(m_stream.end(), chunk, chunk + CHUNK_BYTES);
    // The first chunk holds the whole header.
    if (!m_header_done)
        take_header();
    if (!m_row.empty()) {
        if (m_compare)
            compare_row(base);
        return;
    }
    if (!m_programmed && m_stream.size() >= m_header_bytes + PAGE_BYTES * m_flashes.size())
        program_row();
}

void SIM_QPFL_NODE::take_header()
{
    m_header_done = true;
    m_opcode = static_cast<uint8_t>(reverse(m_stream[0], 8));
    const unsigned address_bytes = is_one_of(FOUR_BYTE_OPCODES, m_opcode) || m_flashes[0]->four_byte_mode() ? 4 : 3;
    m_header_bytes = 1 + address_bytes;
    uint64_t packed = 0;
    for (unsigned i = 0; i < address_bytes; ++i)
        packed |= uint64_t(m_stream[1 + i]) << (8 * i);
    m_address = static_cast<uint32_t>(reverse(packed, 8 * address_bytes));
    if (is_one_of(STREAM_READ_OPCODES, m_opcode))
        read_row();
}

// The row a read stream returns, interleaved as the flashes sit side by side.
void SIM_QPFL_NODE::read_row()
{
    m_row.assign(PAGE_BYTES * m_flashes.size(), 0xFF);
    const std::vector<unsigned char> command = command_bytes(m_opcode, m_address, 8 * (m_header_bytes - 1));
    std::vector<unsigned char> page(PAGE_BYTES);
    for (std::size_t f = 0; f < m_flashes.size(); ++f) {
        m_flashes[f]->as_command(command.data(), unsigned(command.size() * 8), page.data(), PAGE_BYTES * 8);
        for (unsigned j = 0; j < PAGE_BYTES; ++j)
            m_row[j * m_flashes.size() + f] = page[j];
    }
}

// On chip: the bytes sent are what the flashes should hold.
void SIM_QPFL_NODE::compare_row(std::size_t from)
{
    for (std::size_t i = std::max<std::size_t>(from, m_header_bytes); i < m_stream.size() && i - m_header_bytes < m_row.size(); ++i)
        if (m_stream[i] != m_row[i - m_header_bytes])
            m_compare_ok = false;
}

void SIM_QPFL_NODE::program_row()
{
    m_programmed = true;
    ++m_pages_written;
    std::vector<unsigned char> command = command_bytes(m_opcode, m_address, 8 * (m_header_bytes - 1));
    const std::size_t data = command.size();
    command.resize(data + PAGE_BYTES);
    for (std::size_t f = 0; f < m_flashes.size(); ++f) {
        for (unsigned j = 0; j < PAGE_BYTES; ++j)
            command[data + j] = m_stream[m_header_bytes + j * m_flashes.size() + f];
        m_flashes[f]->as_command(command.data(), unsigned(command.size() * 8), nullptr, 0);
    }
}

bool SIM_QPFL_NODE::captured_bytes(std::size_t stream_index, unsigned char* bytes) const
{
    if (m_row.empty() || m_compare)
        return false;
    for (std::size_t k = 0; k < CHUNK_BYTES; ++k) {
        const std::size_t i = stream_index + k;
        bytes[k] = i < m_header_bytes || i - m_header_bytes >= m_row.size() ? 0 : m_row[i - m_header_bytes];
    }
    return true;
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
