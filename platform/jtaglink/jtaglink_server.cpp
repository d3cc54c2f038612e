#include "platform/jtaglink/jtaglink_server.h"

#include "platform/sim/sim_bits.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

namespace {

// Limits of a scan: at most JTL_MAX_TAPS TAPs, each IR at most 32 bits.
constexpr std::size_t MAX_TAPS = JTL_MAX_TAPS;
constexpr std::size_t IDCODE_SCAN_BITS = MAX_TAPS * 32 + 32;
constexpr std::size_t IR_FILL_BITS = MAX_TAPS * 32;

// Tokens are never reused, so a stale handle can never name a new object.
unsigned long g_next_token = 0x1000;
constexpr unsigned long TOKEN_STEP = 0x10;

// A session's token carries the slot of its cable's record beside a serial like any token's: a
// session holds nothing the server must keep, so a client may find its cable as often as it likes
// without the server's records growing. Session tokens are odd and every other token a multiple of
// TOKEN_STEP, so one is never taken for the other.
constexpr unsigned SESSION_SLOT_BITS = 16;
constexpr unsigned long SESSION_SLOT_MASK = (1ul << SESSION_SLOT_BITS) - 2;
constexpr unsigned long SESSION_MARK = 1;

// Buffers kept from one scan to the next. Every scan runs under the hardware mutex, so one set
// serves all threads (and costs no thread-local look-up per scan); never destroyed, as the server.
struct SCAN_SCRATCH
{
    SIM_BITS piece;
    SIM_BITS out;
};

SCAN_SCRATCH& scan_scratch()
{
    static auto* const scratch = new SCAN_SCRATCH;
    return *scratch;
}

uint64_t low_bits(std::size_t count) { return count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1; }

// count (at most 64) bits of a scan's words from bit offset: an instruction register's capture, a
// small read window.
uint64_t bits_of_words(const uint64_t* words, std::size_t offset, std::size_t count)
{
    const std::size_t skip = offset % 64;
    uint64_t value = words[offset / 64] >> skip;
    if (skip + count > 64)
        value |= words[offset / 64 + 1] << (64 - skip);
    return value & low_bits(count);
}

// Shifts a whole run in Shift-DR or Shift-IR, the last bit with TMS high.
void shift_bits(JTL_CABLE_BACKEND& cable, const SIM_BITS& in, SIM_BITS& out, bool exit)
{
    out.resize(in.size());
    cable.shift(in.words(), out.words(), in.size(), exit);
}

// The total instruction-register length of the chain, hidden TAPs included: every IR is filled with
// ones, then the bits are counted until the first 0 shifted in behind them comes out. Ones follow
// the 0, so every IR holds all ones (BYPASS) as the scan leaves Shift-IR, never a run of zeros
// (EXTEST on many parts). False when no 0 comes out within the scan (a broken chain).
bool shift_ir_length_marker(JTL_CABLE_BACKEND& cable, std::size_t& total)
{
    cable.goto_state(JTL_TAP_IRSHIFT);
    SIM_BITS pattern(IR_FILL_BITS * 2 + 1, true);
    pattern.set(IR_FILL_BITS, false);
    SIM_BITS out;
    shift_bits(cable, pattern, out, true);
    const std::size_t zero = out.find(false, IR_FILL_BITS);
    if (zero >= out.size())
        return false;
    total = zero - IR_FILL_BITS;
    return true;
}

} // namespace

const char* jtl_intern(const std::string& text)
{
    static auto* const mutex = new std::mutex;
    static auto* const texts = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    return texts->insert(text).first->c_str();
}

JTL_SERVER* JTL_SERVER::s_current = nullptr;

JTL_SERVER::JTL_SERVER(JTL_HARDWARE& hardware)
    : m_hardware(&hardware), m_hardware_serial(hardware.serial()), m_first_token(g_next_token)
{
}

JTL_SERVER& JTL_SERVER::replace(JTL_HARDWARE& hardware)
{
    delete std::exchange(s_current, nullptr);
    s_current = new JTL_SERVER(hardware);
    return *s_current;
}

unsigned long JTL_SERVER::new_token()
{
    g_next_token += TOKEN_STEP;
    return g_next_token;
}

unsigned long JTL_SERVER::add_session(JTL_CABLE_BACKEND& cable)
{
    std::size_t slot = 0;
    while (slot < m_session_cables.size() && m_session_cables[slot].cable_id != cable.id())
        ++slot;
    if (slot == m_session_cables.size())
        m_session_cables.push_back(JTL_SESSION{cable.id(), &cable, &state_of(cable.id())});
    return new_token() << SESSION_SLOT_BITS | slot << 1 | SESSION_MARK;
}

JTL_SESSION* JTL_SERVER::session(HWL_CHAIN* chain)
{
    const unsigned long token = reinterpret_cast<unsigned long>(chain);
    if (token == m_last_session.token)
        return m_last_session.record;
    const unsigned long serial = token >> SESSION_SLOT_BITS;
    const std::size_t slot = (token & SESSION_SLOT_MASK) >> 1;
    // A token of an earlier server's, or one no server gave, leads nowhere.
    if (!(token & SESSION_MARK) || serial <= m_first_token || serial > g_next_token || serial % TOKEN_STEP != 0 ||
        slot >= m_session_cables.size())
        return nullptr;
    m_last_session = {token, &m_session_cables[slot]};
    return m_last_session.record;
}

unsigned long JTL_SERVER::add_open(JTL_OPEN open)
{
    unsigned long token = new_token();
    if (!open.whole_chain)
        if (const JTL_SESSION* owner = session(reinterpret_cast<HWL_CHAIN*>(open.session)))
            m_open_devices[owner->cable_id].insert(token);
    m_opens[token] = std::move(open);
    return token;
}

void JTL_SERVER::close_open(unsigned long token)
{
    auto found = m_opens.find(token);
    if (found == m_opens.end())
        return;
    if (const JTL_SESSION* owner = session(reinterpret_cast<HWL_CHAIN*>(found->second.session)))
        m_open_devices[owner->cable_id].erase(token);
    // A closed handle is forgotten, so that a client that opens and closes a device for every
    // command keeps the server's records as they were: its token is never given again, and it is
    // then no handle at all.
    if (m_last_handle.open_token == token)
        m_last_handle = {};
    m_opens.erase(found);
}

bool JTL_SERVER::remember_handle(HWL_OPEN* handle)
{
    const unsigned long key = reinterpret_cast<unsigned long>(handle);
    auto found = m_opens.find(key);
    if (found == m_opens.end())
        return false;
    JTL_SESSION* owner = session(reinterpret_cast<HWL_CHAIN*>(found->second.session));
    if (!owner)
        return false;
    m_last_handle.token = found->second.session;
    m_last_handle.session = owner;
    m_last_handle.cable = owner->cable;
    m_last_handle.state = owner->state;
    m_last_handle.open_token = key;
    m_last_handle.open = &found->second;
    return true;
}

void JTL_SERVER::index_devices(JTL_CABLE_STATE& state)
{
    ++state.held_version;
    ++state.taps_version;
    state.device_taps.clear();
    for (std::size_t tap = 0; tap < state.taps.size(); ++tap)
        if (!state.taps[tap].dummy)
            state.device_taps.push_back(tap);
}

// The layout of an instruction scan of the whole chain, worked out again when the TAPs changed.
const JTL_CABLE_STATE& JTL_SERVER::lay_out_instructions(const JTL_CABLE_STATE& state)
{
    if (state.ir_layout_version == state.taps_version)
        return state;
    state.ir_layout_version = state.taps_version;
    state.ir_at.assign(state.taps.size(), 0);
    std::size_t at = 0;
    bool known = true;
    for (std::size_t tap = state.taps.size(); tap-- > 0;) {
        state.ir_at[tap] = at;
        at += state.taps[tap].ir_length;
        known = known && state.taps[tap].ir_length > 0;
    }
    state.ir_total = known ? unsigned(at) : 0;
    state.ir_word_taps.assign((at + 63) / 64, {state.taps.size(), 0});
    for (std::size_t tap = 0; tap < state.taps.size(); ++tap)
        if (const unsigned length = state.taps[tap].ir_length; length > 0)
            for (std::size_t word = state.ir_at[tap] / 64; word <= (state.ir_at[tap] + length - 1) / 64; ++word) {
                state.ir_word_taps[word].first = std::min(state.ir_word_taps[word].first, tap);
                state.ir_word_taps[word].second = std::max(state.ir_word_taps[word].second, tap);
            }
    return state;
}

HWL_ERROR JTL_SERVER::scan_if_needed(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state)
{
    return needs_scan(cable, state) ? scan(cable, state) : HWL_OK;
}

HWL_ERROR JTL_SERVER::require_feature(const JTL_CABLE_BACKEND& cable, unsigned long feature)
{
    return (cable.features() & feature) == feature ? HWL_OK : HWL_ERR_NOT_SUPPORTED;
}

namespace {

// The number of a device's TAP as the chain's device positions count (from 1, the hidden TAPs left
// out).
std::string device_number(const std::vector<JTL_TAP>& taps, std::size_t tap)
{
    const auto before = std::count_if(taps.begin(), taps.begin() + std::ptrdiff_t(tap),
                                      [](const JTL_TAP& other) { return !other.dummy; });
    return std::to_string(before + 1);
}

std::string hex_idcode(uint32_t idcode)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", idcode);
    return text;
}

// The TAPs that answer with the IDCODE of TAP `first` when it is the first of several, else none.
std::vector<std::size_t> alike_taps(const std::vector<JTL_TAP>& taps, std::size_t first)
{
    const uint32_t idcode = taps[first].idcode;
    std::vector<std::size_t> alike;
    for (std::size_t tap = 0; tap < taps.size() && idcode != 0; ++tap)
        if (taps[tap].idcode == idcode) {
            if (tap < first)
                return {};
            alike.push_back(tap);
        }
    return alike.size() > 1 ? alike : std::vector<std::size_t>{};
}

// Why a chain whose every TAP has a known length measures otherwise: the two totals and each IDCODE
// that several TAPs answer with (the server knows one length an IDCODE); with one such IDCODE, the
// bits the chain leaves those TAPs together.
std::string length_fault(const std::vector<JTL_TAP>& taps, std::size_t measured, unsigned known_total)
{
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t first = 0; first < taps.size(); ++first)
        if (std::vector<std::size_t> alike = alike_taps(taps, first); !alike.empty())
            groups.push_back(std::move(alike));
    std::string fault = "its instruction registers are " + std::to_string(measured) +
                        " bits long in all, where the lengths the JTAG server knows for its TAPs add up to " +
                        std::to_string(known_total);
    for (const std::vector<std::size_t>& alike : groups) {
        const JTL_TAP& first = taps[alike.front()];
        // "devices 1 and 3", or "device 1 and a hidden TAP"
        const bool all_devices =
            std::none_of(alike.begin(), alike.end(), [&taps](std::size_t tap) { return taps[tap].dummy; });
        std::string which = all_devices ? "devices " : "";
        for (std::size_t i = 0; i < alike.size(); ++i)
            which += std::string(i == 0 ? "" : i + 1 == alike.size() ? " and " : ", ") +
                     (all_devices           ? device_number(taps, alike[i])
                      : taps[alike[i]].dummy ? "a hidden TAP"
                                             : "device " + device_number(taps, alike[i]));
        const std::size_t taken = alike.size() * first.ir_length;
        const std::size_t others = known_total - taken;
        const std::string left = groups.size() == 1 && measured > others
                                     ? " where the chain leaves them " + std::to_string(measured - others)
                                     : "";
        fault += "; " + which + " answer with one IDCODE, " + hex_idcode(first.idcode) +
                 ", which it knows as " + std::to_string(first.ir_length) + " bits long, so it takes them as " +
                 std::to_string(taken) + " bits together" + left +
                 ": TAPs of one IDCODE with different lengths cannot be scanned";
    }
    return fault;
}

} // namespace

HWL_ERROR JTL_SERVER::scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state)
{
    state.scan_fault.clear();
    if (HWL_ERROR refused = require_feature(cable, HWL_FEATURE_JTAG))
        return refused;
    state.scanned = false;
    state.taps.clear();
    state.device_taps.clear();
    state.instructions.clear();
    ++state.held_version;
    ++state.taps_version;

    // IDCODEs: after Test-Logic-Reset every TAP holds its IDCODE (first bit 1) or BYPASS (one 0 bit);
    // ones shifted in behind them read back as an IDCODE of all ones that ends the chain.
    cable.test_logic_reset();
    // A device may change the chain as the reset returns; the scan reads the chain from here on, and
    // a change during its shifts leaves a generation behind that scans again.
    const unsigned long generation = cable.chain_generation();
    cable.goto_state(JTL_TAP_DRSHIFT);
    SIM_BITS out;
    shift_bits(cable, SIM_BITS(IDCODE_SCAN_BITS, true), out, true);
    cable.goto_state(JTL_TAP_IDLE);
    std::vector<JTL_TAP> from_tdo;
    bool ended = false;
    for (std::size_t bit = 0; bit < out.size() && !ended;) {
        JTL_TAP tap;
        if (!out.get(bit)) {
            ++bit;
        } else if (bit + 32 > out.size()) {
            break;
        } else {
            tap.idcode = uint32_t(out.get_bits(bit, 32));
            bit += 32;
            if (tap.idcode == 0xFFFFFFFFu) {
                ended = true;
                continue;
            }
        }
        if (from_tdo.size() == MAX_TAPS)
            break;
        from_tdo.push_back(tap);
    }
    if (!ended)
        return HWL_ERR_BAD_JTAG_CHAIN;

    state.taps.assign(from_tdo.rbegin(), from_tdo.rend());
    unsigned known_total = 0;
    bool all_known = true;
    unsigned long position = 0;
    for (JTL_TAP& tap : state.taps) {
        JTL_KNOWN_DEVICE known;
        if (m_hardware->known_device(tap.idcode, known)) {
            tap.ir_length = known.ir_length;
            tap.name = jtl_intern(known.name);
            tap.dummy = known.dummy;
        }
        if (!tap.dummy) {
            auto defined = state.definitions.find(position++);
            if (defined != state.definitions.end() && (tap.idcode == 0 || tap.ir_length == 0)) {
                uint32_t idcode = tap.idcode;
                tap = defined->second;
                tap.idcode = idcode;
            }
        }
        all_known = all_known && tap.ir_length > 0;
        known_total += tap.ir_length;
    }
    index_devices(state);

    // The total instruction-register length, then a reset: every TAP holds IDCODE or BYPASS again.
    std::size_t measured = 0;
    const bool found = shift_ir_length_marker(cable, measured);
    test_logic_reset(cable, state);
    cable.goto_state(JTL_TAP_IDLE);
    if (found && all_known && measured != known_total)
        state.scan_fault = length_fault(state.taps, measured, known_total);
    if (!found || (all_known && measured != known_total))
        return HWL_ERR_BAD_JTAG_CHAIN;

    state.scanned = true;
    state.scanned_generation = generation;
    // A cable that adjusts its clock settles on the clock the chain allows while it scans.
    unsigned long auto_adjust = 0, adjusted = 0;
    if (cable.get_parameter("JtagClockAutoAdjust", auto_adjust) && auto_adjust &&
        cable.get_parameter("JtagClockAdjusted", adjusted) && adjusted)
        cable.set_parameter("JtagClock", adjusted);
    return HWL_OK;
}

namespace {

// A fill ORs the TDI bits of piece [start, start + count) of a scan into the zeroed words of the piece:
// void fill(uint64_t* piece, std::size_t start, std::size_t count).

// Scans of up to this many words (register and loader accesses, the bulk of the scans) keep their
// pieces and captured bits on the stack.
constexpr std::size_t SMALL_SCAN_WORDS = 8;
// The callers' bits of a scan that is to keep no captured bits start a piece of their own from this
// many on (shift_scan).
constexpr std::size_t ALIGNED_PIECES_FROM_BITS = 4096;

std::size_t words_for(std::size_t bits) { return (bits + 63) / 64; }

// Shifts a scan of total bits in pieces built on demand, so that a long scan never holds its whole
// stream: only the captured bits are kept, and only when out (room for total bits) is given. A
// progress callback gets the running count of the caller's bits (those after the padding that leads
// the scan, at most the caller's register lengths) after each piece.
template <class FILL>
void shift_scan(JTL_CABLE_BACKEND& cable, std::size_t total, const FILL& fill, uint64_t* out,
                const JTL_PROGRESS& progress, std::size_t leading_padding, std::size_t caller_bits)
{
    constexpr std::size_t PIECE_BITS = 1 << 16;  // whole words: a piece starts on a word
    auto report = [&](std::size_t done) {
        std::size_t count = done > leading_padding ? std::min(done - leading_padding, caller_bits) : 0;
        progress.callback(progress.context, static_cast<unsigned long>(count));
    };
    // Where no captured bits are kept, the padding in front of a long run of the callers' bits is
    // shifted as a piece of its own: theirs then start each piece on a word, and they are copied in,
    // and taken by a device, whole words at a time, whatever the devices nearer TDO.
    const std::size_t padding_piece =
        !out && total - leading_padding >= ALIGNED_PIECES_FROM_BITS ? leading_padding : 0;
    uint64_t small[SMALL_SCAN_WORDS];
    for (std::size_t done = 0; done < total;) {
        const std::size_t count = std::min(PIECE_BITS, done < padding_piece ? padding_piece - done : total - done);
        const std::size_t words = words_for(count);
        // Reused: its content is dead once shifted, so a scan started from the progress callback may take it.
        uint64_t* piece = small;
        if (words > SMALL_SCAN_WORDS) {
            // It only grows: a long scan after a shorter one would otherwise zero its new part
            // once more than the memset below.
            SIM_BITS& scratch = scan_scratch().piece;
            if (scratch.size() < words * 64)
                scratch.resize(words * 64);
            piece = scratch.words();
        }
        std::memset(piece, 0, words * sizeof(uint64_t));
        fill(piece, done, count);
        cable.shift(piece, out ? out + done / 64 : nullptr, count, done + count == total);
        done += count;
        if (progress.callback && done > padding_piece)
            report(done);
    }
}

// A fill that copies from a stream built whole (instruction scans and raw scans).
auto from_stream(const SIM_BITS& stream)
{
    return [&stream](uint64_t* piece, std::size_t start, std::size_t count) {
        sim_copy_bits(piece, 0, stream.words(), start, count);
    };
}

// Room for the captured bits of a scan: on the stack for a small scan, else the buffer kept between
// scans (or a buffer of its own where a progress callback could start another scan meanwhile).
class CAPTURE
{
public:
    CAPTURE(std::size_t total, bool wanted, bool callback)
    {
        if (!wanted)
            return;
        if (words_for(total) <= SMALL_SCAN_WORDS) {
            m_words = m_small;
            return;
        }
        if (callback)
            m_own = std::make_unique<SIM_BITS>();
        SIM_BITS& buffer = callback ? *m_own : scan_scratch().out;
        buffer.resize(total);
        m_words = buffer.words();
    }
    CAPTURE(const CAPTURE&) = delete;
    CAPTURE& operator=(const CAPTURE&) = delete;
    uint64_t* words() const { return m_words; }

private:
    uint64_t* m_words = nullptr;
    uint64_t m_small[SMALL_SCAN_WORDS];
    // Made only for a large scan with a progress callback: a small scan builds no vector.
    std::unique_ptr<SIM_BITS> m_own;
};

// How a scan goes through the TAP states: which register, whether it continues a scan left in the
// Pause state, whether a later scan continues it (it ends in Pause, else in Run-Test/Idle).
struct SCAN_PATH
{
    bool instruction = false;
    bool continues = false;
    bool more = false;
};

template <class FILL>
void run_scan(JTL_CABLE_BACKEND& cable, const SCAN_PATH& path, std::size_t total, const FILL& fill,
              uint64_t* out, const JTL_PROGRESS& progress = {}, std::size_t leading_padding = 0,
              std::size_t caller_bits = 0)
{
    // A small scan that reports no progress is one request: the cable walks, shifts and walks on.
    if (!progress.callback && words_for(total) <= SMALL_SCAN_WORDS) {
        uint64_t piece[SMALL_SCAN_WORDS] = {};
        fill(piece, 0, total);
        const JTL_SCAN scan{path.instruction, path.continues, path.more, total, piece, out};
        cable.run(std::span(&scan, 1));
        return;
    }
    JTL_TAP_STATE shift_state = path.instruction ? JTL_TAP_IRSHIFT : JTL_TAP_DRSHIFT;
    JTL_TAP_STATE pause = path.instruction ? JTL_TAP_IRPAUSE : JTL_TAP_DRPAUSE;
    JTL_TAP_STATE at = cable.tap_state();
    if (!(path.continues && at == pause) && at != JTL_TAP_IDLE && at != JTL_TAP_RESET)
        cable.goto_state(JTL_TAP_IDLE);
    cable.goto_state(shift_state);
    shift_scan(cable, total, fill, out, progress, leading_padding, caller_bits);
    cable.goto_state(path.more ? pause : JTL_TAP_IDLE);
}

inline bool window_ok(const JTL_DR_TARGET& target)
{
    if (target.write_offset > target.length || target.write_length > target.length - target.write_offset)
        return false;
    if (target.read_offset > target.length || target.read_length > target.length - target.read_offset)
        return false;
    return (target.write_length == 0 || target.write_bits) && (target.read_length == 0 || target.read_bits);
}

// A register access moves a few bytes: a window of up to 56 bits from the start of the caller's bytes
// is one word, read or written a byte at a time, so it costs neither a library call nor a bit loop.
constexpr std::size_t WORD_WINDOW_BITS = 56;

// count bits of bytes (from bit from) into the words at bit offset, whose other bits stay.
inline void put_bits(uint64_t* words, std::size_t offset, const unsigned char* bytes, std::size_t from,
                     std::size_t count)
{
    if (from != 0 || count > WORD_WINDOW_BITS) {
        sim_copy_bits_from_bytes(words, offset, bytes, from, count);
        return;
    }
    uint64_t value = 0;
    for (std::size_t byte = 0; byte * 8 < count; ++byte)
        value |= uint64_t(bytes[byte]) << (8 * byte);
    value &= low_bits(count);
    const std::size_t skip = offset % 64;
    words[offset / 64] |= value << skip;
    if (skip + count > 64)
        words[offset / 64 + 1] |= value >> (64 - skip);
}

// The part of `length` bits of bytes that lies at bit `from` of a scan into the piece of it that
// starts at bit `start` and holds piece_bits, where the two meet.
inline void put_part(uint64_t* piece, std::size_t start, std::size_t piece_bits, std::size_t from,
                     const unsigned char* bytes, std::size_t length)
{
    const std::size_t first = std::max(from, start);
    const std::size_t last = std::min(from + length, start + piece_bits);
    if (first < last)
        put_bits(piece, first - start, bytes, first - from, last - first);
}

// count bits of the words from bit offset into bytes from their bit 0; the other bits of the last
// byte stay.
inline void take_bits(const uint64_t* words, std::size_t offset, std::size_t count, unsigned char* bytes)
{
    if (count > WORD_WINDOW_BITS) {
        sim_copy_bits_to_bytes(words, offset, count, bytes);
        return;
    }
    const uint64_t value = bits_of_words(words, offset, count);
    std::size_t byte = 0;
    for (; (byte + 1) * 8 <= count; ++byte)
        bytes[byte] = static_cast<unsigned char>(value >> (8 * byte));
    if (const std::size_t rest = count % 8) {
        const unsigned char mask = static_cast<unsigned char>((1u << rest) - 1);
        bytes[byte] = static_cast<unsigned char>((bytes[byte] & ~mask) | ((value >> (8 * byte)) & mask));
    }
}

uint32_t all_ones(unsigned length) { return length >= 32 ? 0xFFFFFFFFu : (1u << length) - 1; }

// Where each TAP's instruction lies in an instruction scan: the stream starts with the TAP nearest TDO.
// A fixed array (the chain holds at most JTL_MAX_TAPS TAPs): an instruction load allocates nothing.
using IR_OFFSETS = std::array<std::size_t, JTL_MAX_TAPS>;

IR_OFFSETS ir_offsets(const JTL_CABLE_STATE& state)
{
    IR_OFFSETS offset;
    std::size_t at = 0;
    for (std::size_t tap = state.taps.size(); tap-- > 0;) {
        offset[tap] = at;
        at += state.taps[tap].ir_length;
    }
    return offset;
}

JTL_HELD_INSTRUCTION held(const JTL_TAP& tap, JTL_HELD_INSTRUCTION::SOURCE source, uint32_t value = 0)
{
    unsigned padding = 0;
    if (source == JTL_HELD_INSTRUCTION::RESET)
        padding = tap.idcode ? 32 : 1;
    else if (source == JTL_HELD_INSTRUCTION::LOADED && value == all_ones(tap.ir_length))
        padding = 1;
    return {source, value, padding};
}

void hold_everywhere(JTL_CABLE_STATE& state, JTL_HELD_INSTRUCTION::SOURCE source)
{
    ++state.held_version;
    state.instructions.resize(state.taps.size());
    for (std::size_t tap = 0; tap < state.taps.size(); ++tap)
        state.instructions[tap] = held(state.taps[tap], source);
}

// Each TAP holds its part of an instruction scan of the whole chain. On a chain of more than a few
// TAPs, after another such scan that the TAPs hold, only the TAPs with bits in a word that changed
// are noted again: a loader that loads one device's instruction after another costs a few words,
// not a walk of the chain, per scan.
void hold_scanned(JTL_CABLE_STATE& state, const SIM_BITS& stream)
{
    constexpr std::size_t FEW_TAPS = 8;
    const bool many = state.taps.size() > FEW_TAPS;
    const std::size_t words = (stream.size() + 63) / 64;
    const bool follows = many && state.scanned_version == state.held_version && state.scanned_bits == stream.size() &&
                         state.instructions.size() == state.taps.size() &&
                         JTL_SERVER::total_ir_length(state) == stream.size();
    ++state.held_version;
    if (follows) {
        for (std::size_t word = 0; word < words; ++word)
            if (stream.words()[word] != state.scanned_words[word])
                for (std::size_t tap = state.ir_word_taps[word].first; tap <= state.ir_word_taps[word].second; ++tap)
                    state.instructions[tap] =
                        held(state.taps[tap], JTL_HELD_INSTRUCTION::LOADED,
                             uint32_t(stream.get_bits(state.ir_at[tap], state.taps[tap].ir_length)));
    } else {
        state.instructions.resize(state.taps.size());
        // In one walk from the TAP nearest TDO, whose part the stream starts with (as ir_offsets lays it).
        std::size_t at = 0;
        for (std::size_t tap = state.taps.size(); tap-- > 0;) {
            const unsigned length = state.taps[tap].ir_length;
            state.instructions[tap] = held(state.taps[tap], JTL_HELD_INSTRUCTION::LOADED, uint32_t(stream.get_bits(at, length)));
            at += length;
        }
    }
    if (!many)
        return;
    state.scanned_words.assign(stream.words(), stream.words() + words);
    state.scanned_bits = stream.size();
    state.scanned_version = state.held_version;
}

// A raw instruction scan of the whole chain that fits the scanned chain loads each TAP's part of it;
// any other leaves the server not knowing what the TAPs hold.
void note_raw_instructions(JTL_CABLE_STATE& state, bool partial, const SIM_BITS& stream)
{
    const unsigned total = JTL_SERVER::total_ir_length(state);
    if (partial || total == 0 || stream.size() != total || state.instructions.size() != state.taps.size()) {
        hold_everywhere(state, JTL_HELD_INSTRUCTION::UNKNOWN);
        return;
    }
    hold_scanned(state, stream);
}

} // namespace

HWL_ERROR JTL_SERVER::measure_ir_length(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, unsigned long& total)
{
    if (HWL_ERROR refused = require_feature(cable, HWL_FEATURE_JTAG))
        return refused;
    std::size_t measured = 0;
    const bool found = shift_ir_length_marker(cable, measured);
    cable.goto_state(JTL_TAP_IDLE);
    // Each TAP holds all ones where the scanned chain accounts for every bit measured; else the
    // server no longer knows what the TAPs hold.
    note_raw_instructions(state, !found, SIM_BITS(found ? measured : 0, true));
    if (!found)
        return HWL_ERR_BAD_JTAG_CHAIN;
    total = static_cast<unsigned long>(measured);
    return HWL_OK;
}

void JTL_SERVER::test_logic_reset(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state)
{
    cable.test_logic_reset();
    hold_everywhere(state, JTL_HELD_INSTRUCTION::RESET);
}

void JTL_SERVER::redefine_tap(JTL_CABLE_STATE& state, std::size_t tap, const JTL_TAP& defined)
{
    state.taps[tap] = defined;
    index_devices(state);
    if (tap < state.instructions.size())
        state.instructions[tap] = held(defined, state.instructions[tap].source, state.instructions[tap].value);
}

void JTL_SERVER::clock_raw(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const uint64_t* tms, const uint64_t* tdi,
                           uint64_t* tdo, std::size_t cycles)
{
    cable.clock(tms, tdi, tdo, cycles);
    // Raw cycles may load any instruction; the server no longer knows what the TAPs hold.
    hold_everywhere(state, JTL_HELD_INSTRUCTION::UNKNOWN);
}

// A TAP that a scan does not address pads it with a register of known length: BYPASS, or IDCODE after
// a reset. The server keeps the instructions it loads; where it does not know one (after raw cycles)
// or a TAP holds another instruction, it loads BYPASS there, keeping the addressed devices'
// instructions. An addressed device whose instruction it does not know cannot be kept: the caller
// loads an instruction first.
HWL_ERROR JTL_SERVER::bypass_others(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const TAP_SET& addressed)
{
    if (needs_scan(cable, state) || state.instructions.size() != state.taps.size())
        return HWL_ERR_BAD_JTAG_CHAIN;
    bool reload = false;
    for (std::size_t tap = 0; tap < state.taps.size() && !reload; ++tap)
        reload = !addressed[tap] && state.instructions[tap].padding == 0;
    if (!reload)
        return HWL_OK;
    std::vector<std::size_t> taps;
    std::vector<unsigned long> values;
    for (std::size_t tap = 0; tap < state.taps.size(); ++tap)
        if (addressed[tap]) {
            if (state.instructions[tap].source != JTL_HELD_INSTRUCTION::LOADED)
                return HWL_ERR_INVALID_ARGUMENT;
            taps.push_back(tap);
            values.push_back(state.instructions[tap].value);
        }
    return ir_scan(cable, state, taps, values.data(), nullptr);
}

HWL_ERROR JTL_SERVER::ir_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, std::span<const std::size_t> taps,
                              const unsigned long* values, unsigned long* captured)
{
    unsigned total = total_ir_length(state);
    if (total == 0 || needs_scan(cable, state) || state.taps.size() > JTL_MAX_TAPS)
        return HWL_ERR_BAD_JTAG_CHAIN;
    // Every TAP not named gets BYPASS (all ones).
    SIM_BITS stream(total, true);
    const IR_OFFSETS offset = ir_offsets(state);
    for (std::size_t i = 0; i < taps.size(); ++i)
        stream.set_bits(offset[taps[i]], state.taps[taps[i]].ir_length, values[i]);
    const CAPTURE out(total, captured != nullptr, false);
    run_scan(cable, SCAN_PATH{true, false, false}, total, from_stream(stream), out.words());
    hold_scanned(state, stream);
    if (captured)
        for (std::size_t i = 0; i < taps.size(); ++i)
            captured[i] =
                static_cast<unsigned long>(bits_of_words(out.words(), offset[taps[i]], state.taps[taps[i]].ir_length));
    return HWL_OK;
}

bool JTL_SERVER::holds_loaded_only(JTL_CABLE_STATE& state, std::size_t tap, unsigned long value)
{
    if (state.instructions.size() != state.taps.size() || tap >= state.taps.size())
        return false;
    for (std::size_t other = 0; other < state.taps.size(); ++other) {
        const JTL_HELD_INSTRUCTION& held = state.instructions[other];
        const uint32_t wanted = other == tap ? uint32_t(value) : all_ones(state.taps[other].ir_length);
        if (held.source != JTL_HELD_INSTRUCTION::LOADED || held.value != wanted)
            return false;
    }
    state.held_alone_version = state.held_version;
    state.held_alone_tap = tap;
    state.held_alone_value = value;
    return true;
}

HWL_ERROR JTL_SERVER::dr_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state,
                              const std::vector<JTL_DR_TARGET>& targets, unsigned flags, const JTL_PROGRESS& progress)
{
    return dr_scan(cable, state, targets.data(), targets.size(), flags, progress);
}

// The layout of a scan of one device, when the last one's holds for it.
inline bool JTL_SERVER::keeps_layout(const JTL_CABLE_BACKEND& cable, const JTL_CABLE_STATE& state,
                              const JTL_DR_TARGET& target, bool continues, bool more)
{
    const JTL_ONE_DEVICE_LAYOUT& kept = state.one_device_layout;
    return kept.held_version == state.held_version && kept.tap == target.tap && kept.length == target.length &&
           kept.continues == continues && kept.more == more && window_ok(target) && !needs_scan(cable, state);
}

namespace {

// A scan of one device along a kept layout, small enough for one request: the register's bits go
// straight into the request's words and come straight out.
void scan_kept_layout(JTL_CABLE_BACKEND& cable, const JTL_ONE_DEVICE_LAYOUT& layout, const JTL_DR_TARGET& target)
{
    uint64_t in[SMALL_SCAN_WORDS] = {};
    uint64_t out[SMALL_SCAN_WORDS];
    if (target.write_length > 0)
        put_bits(in, layout.offset + target.write_offset, target.write_bits, 0, target.write_length);
    const JTL_SCAN scan{false, layout.continues, layout.more, layout.total, in, target.read_length > 0 ? out : nullptr};
    cable.run(std::span(&scan, 1));
    if (target.read_length > 0)
        take_bits(out, layout.offset + target.read_offset, target.read_length, target.read_bits);
}

} // namespace

HWL_ERROR JTL_SERVER::dr_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const JTL_DR_TARGET* begin,
                              std::size_t count, unsigned flags, const JTL_PROGRESS& progress)
{
    const JTL_DR_TARGET* const end = begin + count;
    const bool continues = (flags & HWL_ACCESS_CONTINUES) != 0 && cable.tap_state() == JTL_TAP_DRPAUSE;
    const bool more = (flags & HWL_ACCESS_MORE_FOLLOWS) != 0;
    if (count == 1 && !progress.callback && keeps_layout(cable, state, *begin, continues, more) &&
        state.one_device_layout.total > 0 && words_for(state.one_device_layout.total) <= SMALL_SCAN_WORDS) {
        scan_kept_layout(cable, state.one_device_layout, *begin);
        return HWL_OK;
    }
    // Fixed arrays (the chain holds at most JTL_MAX_TAPS TAPs): a scan allocates nothing of its own.
    std::array<std::size_t, JTL_MAX_TAPS> offset;
    std::size_t total = 0, highest = 0, caller_bits = 0;
    bool reads = false;
    const std::size_t taps = state.taps.size();
    if (taps > JTL_MAX_TAPS)
        return HWL_ERR_BAD_JTAG_CHAIN;
    // by_tap is read only where addressed is set, so it is never cleared.
    std::array<const JTL_DR_TARGET*, JTL_MAX_TAPS> by_tap;
    TAP_SET addressed;
    std::size_t lowest = taps;
    for (const JTL_DR_TARGET* target = begin; target != end; ++target) {
        if (!window_ok(*target) || target->tap >= taps || addressed[target->tap])
            return HWL_ERR_INVALID_ARGUMENT;
        by_tap[target->tap] = target;
        addressed.set(target->tap);
        lowest = std::min(lowest, target->tap);
        highest = std::max(highest, target->tap);
        caller_bits += target->length;
        reads = reads || target->read_length > 0;
    }
    if (!continues)
        if (HWL_ERROR failed = bypass_others(cable, state, addressed))
            return failed;

    // Layout from the TDO end: the padding register of each TAP not named, the named registers in
    // full. A scan that continues leaves out the padding nearer TDO (already shifted); one that goes
    // on later leaves out the padding nearer TDI (shifted by its last piece).
    for (std::size_t tap = taps; tap-- > 0;) {
        if (!addressed[tap] && ((continues && tap > highest) || (more && tap < lowest)))
            continue;
        offset[tap] = total;
        total += addressed[tap] ? by_tap[tap]->length
                                : tap < state.instructions.size() ? std::max(state.instructions[tap].padding, 1u) : 1;
    }
    if (count == 1)
        state.one_device_layout = {state.held_version, begin->tap, begin->length, continues, more,
                                   offset[begin->tap], total};
    if (total == 0)
        return HWL_OK;
    // Each piece of the scan takes the parts of the callers' bits that fall in it; the rest is 0.
    const auto fill = [&](uint64_t* piece, std::size_t start, std::size_t piece_bits) {
        for (const JTL_DR_TARGET& target : std::span(begin, end))
            put_part(piece, start, piece_bits, offset[target.tap] + target.write_offset, target.write_bits,
                     target.write_length);
    };
    // The callers' registers start after the padding nearer TDO: the highest addressed TAP comes first.
    const std::size_t leading = count > 0 ? offset[highest] : total;
    const CAPTURE out(total, reads, progress.callback != nullptr);
    run_scan(cable, SCAN_PATH{false, continues, more}, total, fill, out.words(), progress, leading, caller_bits);
    for (const JTL_DR_TARGET& target : std::span(begin, end))
        if (target.read_length > 0)
            take_bits(out.words(), offset[target.tap] + target.read_offset, target.read_length, target.read_bits);
    return HWL_OK;
}

HWL_ERROR JTL_SERVER::raw_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, bool instruction, unsigned flags,
                               const JTL_DR_TARGET& window, const JTL_PROGRESS& progress)
{
    if (!window_ok(window))
        return HWL_ERR_INVALID_ARGUMENT;
    if (window.length == 0)
        return HWL_OK;
    SCAN_PATH path{instruction, (flags & HWL_ACCESS_CONTINUES) != 0, (flags & HWL_ACCESS_MORE_FOLLOWS) != 0};
    const CAPTURE out(window.length, window.read_length > 0, progress.callback != nullptr);
    if (instruction) {
        // The TAPs' parts of an instruction scan are noted from the stream.
        SIM_BITS stream(window.length);
        if (window.write_length > 0)
            stream.copy_from_bytes(window.write_offset, window.write_bits, 0, window.write_length);
        run_scan(cable, path, window.length, from_stream(stream), out.words(), progress, 0, window.length);
        note_raw_instructions(state, path.continues || path.more, stream);
    } else {
        // A data scan's pieces take the caller's bytes where they fall, with no stream between.
        const auto fill = [&window](uint64_t* piece, std::size_t start, std::size_t piece_bits) {
            put_part(piece, start, piece_bits, window.write_offset, window.write_bits, window.write_length);
        };
        run_scan(cable, path, window.length, fill, out.words(), progress, 0, window.length);
    }
    if (window.read_length > 0)
        sim_copy_bits_to_bytes(out.words(), window.read_offset, window.read_length, window.read_bits);
    return HWL_OK;
}
