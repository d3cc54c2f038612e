/*
 * Models a hub node that turns data-register scans into serial-flash commands for the flashes on
 * its chip selects. The instruction in effect decides what FRAME_REGISTER does: an update stores
 * the shifted frame and a later capture runs it, so an answer comes out one scan after its
 * command. The legacy stream differs, running its frame during the shift itself. Pin samples take
 * a third path: they pile up scan by scan and go to the flash on the next access request. These
 * paths use the chip select last written to the control register, so selecting must come before
 * running.
 */
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/sim_state.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t ACCESS_REQUEST = 0xFFF;
// A legacy node gives instruction 2 two roles: the instruction capture answers it as an access
// request, while its data register takes the window start.
constexpr uint32_t LEGACY_ACCESS_REQUEST = 2;
constexpr uint32_t CONTROL_REGISTER = 0xA00;
constexpr uint32_t ADDRESS_MODE = 273;
constexpr uint32_t PIN_SEQUENCE = 0xAAA;
constexpr uint32_t LOAD_OPCODE = 1;
constexpr uint32_t SPEED_PROGRAM = 65;
constexpr uint32_t SPEED_READ_FIRST = 9;
constexpr uint32_t SPEED_READ = 129;
constexpr uint32_t SPEED_CRCS = 137;
// Room for 512 CRCs of 16 bits; page_crcs leaves out those beyond that.
constexpr unsigned CRC_BITS = 8192;
constexpr unsigned SPEED_PAGE_BYTES = 256;
constexpr uint32_t LEGACY_WINDOW_START = 2;
constexpr uint32_t LEGACY_WINDOW_END = 4;
constexpr uint32_t LEGACY_STREAM = 8;
constexpr unsigned WINDOW_BITS = 27;
constexpr unsigned PIN_BITS = 5;
// Only this exact value, all five bits set, ends a command in deliver_pin_sequence; other samples
// count as selected clocks.
constexpr uint8_t PINS_DESELECTED = 0x1F;
constexpr uint8_t GATE_OPEN = 0xA5;
constexpr uint8_t GATE_CLOSED = 0x00;

// Load instructions and the frame length each takes.
struct LOAD
{
    uint32_t instruction;
    unsigned frame_bits;
};
// 4 and 8 (enhanced loader) load a page program and a page read: opcode, 24-bit address and one
// 256-byte page, the largest page the loader's command register holds.
constexpr unsigned PAGE_FRAME_BITS = 8 * (4 + 256);
constexpr LOAD k_loads[] = {
    {1, 8}, {2, 40}, {4, PAGE_FRAME_BITS}, {8, PAGE_FRAME_BITS}, {10, 48}, {11, 24}, {256, 16}, {1024, 32},
};
// These have no frame length of their own: the register's length follows from the pending frame
// they run.
constexpr uint32_t k_executes[] = {16, 26, 27, 32, 64, 128, 512, 2048};

// Read commands: opcode, command bytes before the answer (address bytes added where marked).
struct READ_COMMAND
{
    uint8_t opcode;
    // Counts the opcode and the bytes after it other than the address. 0x0B has 2, opcode and
    // dummy byte, so with a three-byte address its answer follows 5 bytes.
    unsigned command_bytes;
    bool addressed;
};
constexpr READ_COMMAND k_reads[] = {
    {0xAB, 4, false}, {0x9F, 1, false}, {0x05, 1, false}, {0x70, 1, false}, {0x35, 1, false},
    {0xB5, 1, false}, {0x85, 1, false}, {0x65, 1, false}, {0x03, 1, true},  {0x0B, 2, true},
};

// With the address-mode bit set, the 32-bit command register takes an opcode and four address bytes.
constexpr uint32_t LOAD_COMMAND_32 = 1024;

const LOAD* find_load(uint32_t instruction)
{
    auto found = std::find_if(std::begin(k_loads), std::end(k_loads), [&](const LOAD& l) { return l.instruction == instruction; });
    return found == std::end(k_loads) ? nullptr : found;
}

bool is_execute(uint32_t instruction)
{
    return std::find(std::begin(k_executes), std::end(k_executes), instruction) != std::end(k_executes);
}

const READ_COMMAND* find_read(uint8_t opcode)
{
    auto found = std::find_if(std::begin(k_reads), std::end(k_reads), [&](const READ_COMMAND& r) { return r.opcode == opcode; });
    return found == std::end(k_reads) ? nullptr : found;
}

// Reverses the bit order inside each byte of a word (swaps of bits, pairs and nibbles), since the
// flash takes every byte most significant bit first while a shift carries it bit 0 first.
uint64_t reverse_bits_in_bytes(uint64_t word)
{
    // The masks keep bits from crossing into a neighbouring byte. For the byte 0x03 the three
    // steps give 0x03, 0x0C and 0xC0.
    word = (word >> 1 & 0x5555555555555555u) | (word & 0x5555555555555555u) << 1;
    word = (word >> 2 & 0x3333333333333333u) | (word & 0x3333333333333333u) << 2;
    return (word >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (word & 0x0F0F0F0F0F0F0F0Fu) << 4;
}

uint8_t reverse_byte(uint8_t byte) { return uint8_t(reverse_bits_in_bytes(byte)); }

// Every byte of a buffer bit-reversed in place, eight bytes at a time.
void reverse_bytes(uint8_t* bytes, std::size_t count)
{
    std::size_t at = 0;
    for (; at + sizeof(uint64_t) <= count; at += sizeof(uint64_t)) {
        uint64_t word = 0;
        // Going through memcpy puts no alignment demand on the buffer, and the host's byte order
        // does not matter because no bit leaves its byte.
        std::memcpy(&word, bytes + at, sizeof word);
        word = reverse_bits_in_bytes(word);
        std::memcpy(bytes + at, &word, sizeof word);
    }
    for (; at < count; ++at)
        bytes[at] = reverse_byte(bytes[at]);
}

// The flash's answer into a shift from a bit offset on, each byte most significant bit first.
void put_answer(SIM_BITS& out, std::size_t offset, std::vector<uint8_t> answer)
{
    // The answer is taken by value because it is reversed in place here; run_speed_read still
    // needs its own page in flash order for the CRC.
    reverse_bytes(answer.data(), answer.size());
    out.copy_from_bytes(offset, answer.data(), 0, answer.size() * 8);
}

unsigned clamp_option(unsigned long long value, unsigned low, unsigned high)
{
    // The clamp works on the wide value before narrowing, so 0x100000001 becomes the upper limit
    // instead of wrapping to 1.
    return unsigned(std::clamp<unsigned long long>(value, low, high));
}

} // namespace

// The node's data register: its length and behaviour follow the instruction in effect.
class SIM_SFL_NODE::FRAME_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit FRAME_REGISTER(SIM_SFL_NODE& node) : m_node(node) {}

    void capture() override
    {
        const uint32_t instruction = m_node.instruction();
        m_executed_bits = 0;
        m_streaming = false;
        // 2, 4 and 8 are window limits and the stream for a legacy node but also load instructions
        // in k_loads, which is why this chain and the load branch both check the version. The same
        // holds in update.
        if (m_node.legacy() && (instruction == LEGACY_WINDOW_START || instruction == LEGACY_WINDOW_END)) {
            reset_shift(WINDOW_BITS);
        } else if (m_node.legacy() && instruction == LEGACY_STREAM) {
            m_streaming = true;
            m_node.begin_stream();
        } else if (instruction == PIN_SEQUENCE) {
            reset_shift(PIN_BITS);
        } else if (m_node.speed_mode() && (instruction == SPEED_PROGRAM || instruction == SPEED_READ_FIRST)) {
            // The page run here came in with an earlier update, so the last page of a series needs
            // one more capture to reach the flash.
            if (instruction == SPEED_PROGRAM)
                m_node.run_speed_program();
            reset_shift(m_node.data_register_bits());
        } else if (m_node.speed_mode() && instruction == SPEED_READ) {
            m_shift = m_node.run_speed_read();
        } else if (m_node.speed_mode() && instruction == SPEED_CRCS) {
            m_shift = m_node.page_crcs();
        } else if (const LOAD* load = find_load(instruction); load && !m_node.legacy()) {
            reset_shift(m_node.load_bits(load->instruction, load->frame_bits));
        } else if (is_execute(instruction)) {
            // Kept for update, which takes the frame shifted in behind this answer as the next
            // pending one only if its length equals that of the frame just run.
            m_executed_bits = unsigned(m_node.m_pending.size());
            m_shift = m_node.run_pending();
        } else if (instruction == CONTROL_REGISTER) {
            reset_shift(8);
        } else {
            // Other instructions, ADDRESS_MODE among them, get a one-bit register.
            reset_shift(1);
        }
    }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        if (m_streaming)
            m_node.stream(in, out);
        else
            sim_shift_through(m_shift, in, out);
    }
    // A frame moves through as a plain delay line; a stream does not.
    SIM_BITS* delay_line() override { return m_streaming ? nullptr : &m_shift; }
    void update() override
    {
        const uint32_t instruction = m_node.instruction();
        // A stream runs its frame inside the shift and never fills m_shift, which still holds bits
        // of an earlier scan that must not be stored.
        if (m_streaming)
            return;
        if (m_node.legacy() && instruction == LEGACY_WINDOW_START)
            m_node.m_window_start = uint32_t(m_shift.get_bits(0, WINDOW_BITS));
        else if (m_node.legacy() && instruction == LEGACY_WINDOW_END)
            m_node.m_window_end = uint32_t(m_shift.get_bits(0, WINDOW_BITS));
        else if (instruction == PIN_SEQUENCE)
            m_node.m_pin_states.push_back(uint8_t(m_shift.get_bits(0, PIN_BITS)));
        else if (m_node.speed_mode() && instruction == SPEED_PROGRAM)
            m_node.m_speed_pending = m_shift;
        else if (m_node.speed_mode() && (instruction == SPEED_READ_FIRST || instruction == SPEED_READ)) {
            // A first read opens a new series of pages, so the CRCs of the previous one go. The
            // command stored below is answered by the next SPEED_READ capture, whose own update
            // stores the command after it.
            if (instruction == SPEED_READ_FIRST)
                m_node.m_crcs.clear();
            m_node.m_read_pending = m_shift;
        } else if (m_node.speed_mode() && instruction == SPEED_CRCS)
            m_node.m_crcs.clear();
        else if (const LOAD* load = find_load(instruction); load && !m_node.legacy()) {
            m_node.latch(m_shift, m_node.load_bits(load->instruction, load->frame_bits));
            // The control-register pulse (two plain-opcode loads) drops the pending speed-mode frame.
            if (instruction == LOAD_OPCODE)
                m_node.m_speed_pending.clear();
        }
        else if (is_execute(instruction))
            m_node.latch(m_shift, m_executed_bits);
        else if (instruction == CONTROL_REGISTER)
            m_node.write_control(uint8_t(m_shift.get_bits(0, 8)));
        else if (instruction == ADDRESS_MODE)
            m_node.m_four_byte_addresses = m_shift.get(0);
    }

private:
    // Zero bits of that length in the register's own buffer: a page frame's capture allocates nothing.
    void reset_shift(std::size_t bits)
    {
        m_shift.clear();
        m_shift.resize(bits);
    }

    SIM_SFL_NODE& m_node;
    SIM_BITS m_shift;
    unsigned m_executed_bits = 0;
    bool m_streaming = false;
};

// The keys of the flash on a chip select: flashN (else flash, else KRNQ256) and the register values
// and faults of the active-serial flash, statusN before status.
std::map<std::string, std::string> SIM_SFL_NODE::flash_options(unsigned chip_select) const
{
    // Only these keys are passed on to the flash. For chip select 1, status1 wins over status;
    // with neither given the key is left out.
    static const char* const KEYS[] = {"flash", "status", "config", "nvcr", "stays_busy", "busy_reads"};
    std::map<std::string, std::string> options{{"flash", "KRNQ256"}};
    const auto& given = description().options;
    for (const char* key : KEYS) {
        auto own = given.find(key + std::to_string(chip_select));
        auto shared = given.find(key);
        if (own != given.end())
            options[key] = own->second;
        else if (shared != given.end())
            options[key] = shared->second;
    }
    return options;
}

SIM_SFL_NODE::SIM_SFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description),
      m_chip_selects(clamp_option(option_number("chip_selects", 1), 1, MAX_CHIP_SELECTS)),
      m_grant_after(clamp_option(option_number("grant_after", 0), 0, 1000000)),
      m_never_grant(option_number("never_grant", 0) != 0), m_multi_io(option_number("multi_io", 0) != 0),
      m_register(std::make_unique<FRAME_REGISTER>(*this))
{
    // The index in m_flashes is the chip select, filled from 0 up. The loop stops at the first
    // fault because skipping a failed flash would move the later ones down to the wrong chip
    // select.
    const unsigned count = clamp_option(option_number("flashes", 1), 0, m_chip_selects);
    for (unsigned i = 0; i < count && m_fault.empty(); ++i)
        if (std::unique_ptr<SIM_SERIAL_FLASH> flash = SIM_SERIAL_FLASH::create(flash_options(i), m_fault))
            m_flashes.push_back(std::move(flash));
    // Any width other than 2 or 4 falls back to single-line commands.
    const unsigned protocol = unsigned(option_number("protocol", 1));
    for (auto& flash : m_flashes)
        flash->set_protocol_width(protocol == 2 || protocol == 4 ? protocol : 1);
}

SIM_SFL_NODE::~SIM_SFL_NODE() = default;

bool SIM_SFL_NODE::legacy() const { return description().version == 0; }

SIM_SERIAL_FLASH* SIM_SFL_NODE::flash(unsigned chip_select) const
{
    // Null for a chip select without a flash; callers must check, and execute answers a read there
    // with 0xFF bytes.
    return chip_select < m_flashes.size() ? m_flashes[chip_select].get() : nullptr;
}

uint32_t SIM_SFL_NODE::ir_capture() const
{
    const uint32_t instruction = this->instruction();
    const bool request = legacy() ? instruction == LEGACY_ACCESS_REQUEST : instruction == ACCESS_REQUEST;
    if (!request)
        return instruction;
    // Every capture of a request counts, refused or not. With grant_after=2 the first two are
    // refused and the third is granted.
    ++m_access_requests;
    const bool granted = !m_never_grant && m_access_requests > m_grant_after;
    if (legacy())
        return granted ? 1u << 3 : 0u;
    // Bit 11 is the grant, bit 10 multi-I/O and bits 6 to 9 the number of chip selects: granted,
    // without multi-I/O and with 3 chip selects, this gives 0x8C0.
    return (granted ? 1u << 11 : 0u) | (m_multi_io ? 1u << 10 : 0u) | (m_chip_selects & 0xF) << 6;
}

SIM_DATA_REGISTER& SIM_SFL_NODE::on_dr() { return *m_register; }

void SIM_SFL_NODE::on_ir(uint32_t instruction)
{
    // An access request closes a pin sequence and sends it; entering PIN_SEQUENCE again before
    // that discards the samples collected so far.
    if (instruction == ACCESS_REQUEST && !m_pin_states.empty())
        deliver_pin_sequence();
    if (instruction == PIN_SEQUENCE)
        m_pin_states.clear();
    // A frame loaded before either of these instructions cannot be run by an execute that comes
    // after it.
    if (instruction == ACCESS_REQUEST || instruction == 0xF00)
        m_pending.clear();
}

unsigned SIM_SFL_NODE::load_bits(uint32_t instruction, unsigned frame_bits) const
{
    // An opcode and four address bytes make 40 bits. Both capture and update ask here, so the
    // register's length and the length latch expects agree.
    return instruction == LOAD_COMMAND_32 && m_four_byte_addresses ? 40 : frame_bits;
}

bool SIM_SFL_NODE::speed_mode() const
{
    // Version 1 is neither legacy nor speed mode: it has the frame loads but not the speed
    // instructions.
    return description().version == 2 || description().version == 3;
}

unsigned SIM_SFL_NODE::data_register_bits() const
{
    // 2100 bits hold 262 whole bytes, which is 2 lead bytes, opcode, three address bytes and 256
    // of data; 2108 bits hold 263, one more for a fourth address byte.
    return description().version == 2 ? 2100 : 2108;
}

// A speed-mode page frame: [write enable][0][page program, address, one page] at byte 0, 1 and 2.
void SIM_SFL_NODE::run_speed_program()
{
    if (m_speed_pending.size() < 24)
        return;
    const std::vector<uint8_t>& bytes = frame_bytes(m_speed_pending);
    SIM_SERIAL_FLASH* flash = target();
    // A zero opcode means the scan carried no page, as when it only pushes the last real page
    // through; nothing is sent or counted.
    if (!flash || bytes[2] == 0)
        return;
    ++m_frames_run;
    if (bytes[0] != 0)
        flash->as_command(bytes.data(), 8, nullptr, 0);
    // The register can hold more than the command. Of 263 bytes, 261 remain after the lead bytes,
    // but with a three-byte address only 260 are sent: a 257th data byte would wrap and program
    // the start of the page again.
    const std::size_t length = std::min<std::size_t>(bytes.size() - 2, 1 + (flash->four_byte_mode() ? 4 : 3) + SPEED_PAGE_BYTES);
    flash->as_command(bytes.data() + 2, unsigned(length * 8), nullptr, 0);
}

// The pending read command's page, after its command bits and one bit; the page's CRC is kept.
SIM_BITS SIM_SFL_NODE::run_speed_read()
{
    SIM_BITS out(data_register_bits());
    SIM_SERIAL_FLASH* flash = target();
    // These early returns keep no CRC, so m_crcs has one entry for each page actually read, in
    // reading order.
    if (m_read_pending.size() < 8 || !flash)
        return out;
    const std::vector<uint8_t>& bytes = frame_bytes(m_read_pending);
    if (bytes[0] == 0)
        return out;
    ++m_frames_run;
    const unsigned command_bytes = 1 + (flash->four_byte_mode() ? 4 : 3);
    std::vector<uint8_t> page(SPEED_PAGE_BYTES, 0xFF);
    flash->as_command(bytes.data(), command_bytes * 8, page.data(), unsigned(page.size() * 8));
    // With a three-byte address the page takes bits 33 to 2080, inside the register's 2100.
    put_answer(out, command_bytes * 8 + 1, page);
    // CRC-16/XMODEM of the page as the flash holds it.
    uint16_t crc = 0;
    for (uint8_t byte : page) {
        crc = uint16_t(crc ^ byte << 8);
        // Bits go in most significant first. The cast drops the bit shifted out: 0x8000 becomes
        // 0x10000 ^ 0x1021, kept as 0x1021.
        for (unsigned bit = 0; bit < 8; ++bit)
            crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    m_crcs.push_back(crc);
    return out;
}

SIM_BITS SIM_SFL_NODE::page_crcs() const
{
    SIM_BITS out(CRC_BITS);
    // CRC j takes bits 16 * j to 16 * j + 15, lowest bit first.
    for (std::size_t j = 0; j < m_crcs.size() && j < CRC_BITS / 16; ++j)
        for (unsigned b = 0; b < 16; ++b)
            out.set(16 * j + b, (m_crcs[j] >> b) & 1);
    return out;
}

SIM_SERIAL_FLASH* SIM_SFL_NODE::target() const
{
    return m_selected < 0 ? nullptr : flash(unsigned(m_selected));
}

unsigned SIM_SFL_NODE::read_command_bits(uint8_t opcode) const
{
    const READ_COMMAND* read = find_read(opcode);
    if (!read)
        return 0;
    // 0x03 with three address bytes gives 8 * (1 + 3) = 32 bits, 0x0B with four gives 8 * (2 + 4)
    // = 48. Without a flash three address bytes are assumed.
    const unsigned address_bytes = !read->addressed ? 0 : target() && target()->four_byte_mode() ? 4 : 3;
    return 8 * (read->command_bytes + address_bytes);
}

void SIM_SFL_NODE::begin_stream()
{
    // The window limits are clock numbers, both included: 3 to 42 make a 40-bit frame. An end
    // below the start leaves the frame empty, and the stream then only passes bits on.
    m_stream = STREAM{};
    if (m_window_end >= m_window_start)
        m_stream.frame = SIM_BITS(m_window_end - m_window_start + 1);
}

void SIM_SFL_NODE::stream(const SIM_BITS& in, SIM_BITS& out)
{
    const std::size_t length = m_stream.frame.size();
    for (std::size_t t = 0; t < in.size(); ++t) {
        // The count lives in m_stream so that a scan split over several shift calls keeps its
        // place; begin_stream restarts it.
        const uint32_t clock = m_stream.clock++;
        // Outside the window the node acts as a one-bit bypass: each bit leaves one clock after it
        // came in.
        bool bit = m_stream.previous;
        if (length > 0 && clock >= m_window_start && clock - m_window_start < length) {
            const std::size_t j = clock - m_window_start;
            bit = j < m_stream.answer.size() && m_stream.answer.get(j);
            m_stream.frame.set(j, in.get(t));
            // The opcode is complete after eight bits. For a command that is not a read this gives
            // 0, and the command then waits for the end of the window.
            if (j + 1 == 8)
                m_stream.read_bits = read_command_bits(uint8_t(frame_bytes(m_stream.frame)[0]));
            const bool command_in = m_stream.read_bits != 0 && j + 1 == m_stream.read_bits;
            // A read runs as soon as its command is in, so the rest of the window can carry the
            // answer. 0x9F runs at j = 7, j = 8 is the spare bit and the identification starts at
            // j = 9. The executed flag prevents a second run at the window's end.
            if (!m_stream.executed && (command_in || j + 1 == length)) {
                m_stream.answer = execute(m_stream.frame);
                m_stream.executed = true;
            }
        }
        out.set(t, bit);
        m_stream.previous = in.get(t);
    }
}

void SIM_SFL_NODE::deliver_pin_sequence()
{
    // Runs of selected clocks between deselected ones.
    std::vector<std::vector<uint8_t>> commands;
    bool selected = false;
    for (uint8_t state : m_pin_states) {
        if (state == PINS_DESELECTED) {
            selected = false;
            continue;
        }
        if (!selected)
            commands.emplace_back();
        selected = true;
        commands.back().push_back(state);
    }
    // Cleared before the checks below, so samples that cannot be delivered are not tried again at
    // the next access request.
    m_pin_states.clear();
    if (commands.empty())
        return;
    // The first command is one opcode byte: 2 clocks on four lines, 4 on two.
    const unsigned width = commands.front().size() == 2 ? 4 : commands.front().size() == 4 ? 2 : 0;
    SIM_SERIAL_FLASH* flash = target();
    // A first command of neither 2 nor 4 clocks does not tell the width, and the whole sequence is
    // dropped.
    if (width == 0 || !flash)
        return;
    for (const std::vector<uint8_t>& clocks : commands) {
        std::vector<uint8_t> bytes;
        unsigned reversed = 0, filled = 0;
        for (uint8_t state : clocks) {
            const unsigned lines = width == 4 ? state & 0xFu : (state >> 2) & 0x3u;
            reversed |= lines << filled;
            filled += width;
            // Clocks left over that do not fill a byte are dropped at the end of each command.
            if (filled == 8) {
                bytes.push_back(reverse_byte(uint8_t(reversed)));
                reversed = filled = 0;
            }
        }
        flash->multi_io_command(bytes.data(), unsigned(bytes.size() * 8), width);
    }
}

// One buffer for every frame: a page frame a shift costs no allocation.
const std::vector<uint8_t>& SIM_SFL_NODE::frame_bytes(const SIM_BITS& frame)
{
    // Bits beyond the last whole byte are ignored. The returned reference is to a shared buffer
    // that the next call overwrites, so a caller must finish with one frame before converting
    // another.
    m_frame_bytes.assign(frame.size() / 8, 0);
    frame.copy_to_bytes(0, m_frame_bytes.size() * 8, m_frame_bytes.data());
    reverse_bytes(m_frame_bytes.data(), m_frame_bytes.size());
    return m_frame_bytes;
}

SIM_BITS SIM_SFL_NODE::run_pending()
{
    if (m_pending.size() < 8)
        return SIM_BITS(1);
    return execute(m_pending);
}

SIM_BITS SIM_SFL_NODE::execute(const SIM_BITS& frame)
{
    const std::vector<uint8_t>& bytes = frame_bytes(frame);
    if (bytes.empty())
        return SIM_BITS(frame.size() + 1);
    SIM_SERIAL_FLASH* target = this->target();
    ++m_frames_run;
    const READ_COMMAND* read = find_read(bytes[0]);
    // Commands outside k_reads go out whole, since all their bytes are command or data, and get no
    // answer buffer.
    if (!read) {
        if (target)
            target->as_command(bytes.data(), unsigned(bytes.size() * 8), nullptr, 0);
        return SIM_BITS(frame.size());
    }
    unsigned command_bytes = read->command_bytes;
    if (read->addressed)
        command_bytes += target && target->four_byte_mode() ? 4 : 3;
    // A frame cut short of its full command would make the subtraction below wrap around; with
    // this cap it sends the bytes it has and expects no answer.
    command_bytes = std::min<unsigned>(command_bytes, unsigned(bytes.size()));
    std::vector<uint8_t> answer(bytes.size() - command_bytes, 0xFF);
    if (target)
        target->as_command(bytes.data(), command_bytes * 8, answer.data(), unsigned(answer.size() * 8));
    // The extra bit makes room for the answer's one-bit delay. A 40-bit 0x9F frame has one command
    // byte and four answer bytes, which take bits 9 to 40 of 41.
    SIM_BITS out(frame.size() + 1);
    put_answer(out, command_bytes * 8 + 1, std::move(answer));
    return out;
}

void SIM_SFL_NODE::latch(const SIM_BITS& frame, unsigned expected_length)
{
    // Zero comes from an execute that had nothing pending; its scan does not load a frame.
    if (expected_length == 0)
        return;
    // A scan of the wrong length also discards the older frame, so a later execute cannot run a
    // stale command.
    if (frame.size() != expected_length) {
        m_pending.clear();
        return;
    }
    m_pending = frame;
}

void SIM_SFL_NODE::write_control(uint8_t value)
{
    m_pending.clear();
    // The two gate values leave the chip select as it is, so 0x00 closes the gate and does not
    // deselect.
    if (value == GATE_OPEN || value == GATE_CLOSED) {
        m_gate = value == GATE_OPEN;
        return;
    }
    // Exactly one set bit selects: 0x04 picks chip select 2, while 0x06 matches none and leaves no
    // flash selected.
    m_selected = -1;
    for (unsigned cs = 0; cs < MAX_CHIP_SELECTS; ++cs)
        if (value == 1u << cs)
            m_selected = int(cs);
}

namespace {
SIM_HUB_NODE_REGISTRAR s_sfl("sfl", sim_make_hub_node<SIM_SFL_NODE>);
}

void SIM_SFL_NODE::visit_state(SIM_STATE_VISITOR& state)
{
    for (std::size_t f = 0; f < m_flashes.size(); ++f) {
        // The scope keeps the flashes' states apart under cs0, cs1 and so on; it must last until
        // the flash has been visited.
        SIM_STATE_SCOPE flash(state, "cs" + std::to_string(f));
        m_flashes[f]->visit_state(state);
    }
}
