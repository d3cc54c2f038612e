#include "platform/jtaglink/jtaglink_server.h"

#include <memory>
#include <mutex>
#include <set>

namespace {

// Limits of a scan: at most this many TAPs, each IR at most 32 bits.
constexpr std::size_t MAX_TAPS = SIM_CHAIN_MAX_DEVICES;
constexpr std::size_t IDCODE_SCAN_BITS = MAX_TAPS * 32 + 32;
constexpr std::size_t IR_FILL_BITS = MAX_TAPS * 32;

// Tokens are never reused, so a stale handle can never name a new object.
unsigned long g_next_token = 0x1000;

std::unique_ptr<JTL_SERVER>& server_slot()
{
    static std::unique_ptr<JTL_SERVER> server;
    return server;
}

unsigned long g_server_world_serial = 0;

} // namespace

const char* jtl_intern(const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> texts;
    std::lock_guard<std::mutex> lock(mutex);
    return texts.insert(text).first->c_str();
}

JTL_SERVER& JTL_SERVER::current()
{
    SIM_WORLD& world = sim_world();
    std::unique_ptr<JTL_SERVER>& server = server_slot();
    if (!server || g_server_world_serial != world.serial()) {
        server.reset(new JTL_SERVER(world));
        g_server_world_serial = world.serial();
    }
    return *server;
}

unsigned long JTL_SERVER::new_token()
{
    g_next_token += 0x10;
    return g_next_token;
}

unsigned long JTL_SERVER::add_session(unsigned long cable_id)
{
    unsigned long token = new_token();
    m_sessions[token] = JTL_SESSION{cable_id};
    return token;
}

JTL_SESSION* JTL_SERVER::session(HWL_CHAIN* chain)
{
    auto found = m_sessions.find(reinterpret_cast<unsigned long>(chain));
    if (found == m_sessions.end() || !m_world->find_cable(found->second.cable_id))
        return nullptr;
    return &found->second;
}

SIM_CABLE* JTL_SERVER::cable_of(const JTL_SESSION& session) { return m_world->find_cable(session.cable_id); }

unsigned long JTL_SERVER::add_open(JTL_OPEN open)
{
    unsigned long token = new_token();
    m_opens[token] = std::move(open);
    return token;
}

JTL_OPEN* JTL_SERVER::open_of(HWL_OPEN* handle, unsigned long* token)
{
    auto found = m_opens.find(reinterpret_cast<unsigned long>(handle));
    if (found == m_opens.end() || !found->second.open || !m_sessions.count(found->second.session) ||
        !m_world->find_cable(m_sessions[found->second.session].cable_id))
        return nullptr;
    if (token)
        *token = found->first;
    return &found->second;
}

std::size_t JTL_SERVER::tap_of_position(const JTL_CABLE_STATE& state, unsigned long position)
{
    unsigned long seen = 0;
    for (std::size_t tap = 0; tap < state.taps.size(); ++tap) {
        if (state.taps[tap].dummy)
            continue;
        if (seen++ == position)
            return tap;
    }
    return SIZE_MAX;
}

unsigned JTL_SERVER::total_ir_length(const JTL_CABLE_STATE& state)
{
    unsigned total = 0;
    for (const JTL_TAP& tap : state.taps) {
        if (tap.ir_length == 0)
            return 0;
        total += tap.ir_length;
    }
    return total;
}

bool JTL_SERVER::needs_scan(SIM_CABLE& cable, const JTL_CABLE_STATE& state)
{
    return !state.scanned || state.scanned_generation != cable.chain().generation();
}

HWL_ERROR JTL_SERVER::scan_if_needed(SIM_CABLE& cable, JTL_CABLE_STATE& state)
{
    return needs_scan(cable, state) ? scan(cable, state) : HWL_OK;
}

HWL_ERROR JTL_SERVER::require_feature(const SIM_CABLE& cable, unsigned long feature)
{
    return (cable.features() & feature) == feature ? HWL_OK : HWL_ERR_NOT_SUPPORTED;
}

HWL_ERROR JTL_SERVER::scan(SIM_CABLE& cable, JTL_CABLE_STATE& state)
{
    if (HWL_ERROR refused = require_feature(cable, HWL_FEATURE_JTAG))
        return refused;
    SIM_CHAIN& chain = cable.chain();
    state.scanned = false;
    state.taps.clear();

    // IDCODEs: after Test-Logic-Reset every TAP holds its IDCODE (first bit 1) or BYPASS (one 0 bit);
    // ones shifted in behind them read back as an IDCODE of all ones that ends the chain.
    chain.test_logic_reset();
    // A device may change the chain as the reset returns (SIM_CHAIN::defer); the scan reads the chain
    // from here on, and a change during its shifts leaves a generation behind that scans again.
    const unsigned long generation = chain.generation();
    chain.goto_state(SIM_TAP_DRSHIFT);
    SIM_BITS out;
    chain.shift(SIM_BITS(IDCODE_SCAN_BITS, true), &out, true);
    chain.goto_state(SIM_TAP_IDLE);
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
        SIM_KNOWN_DEVICE known;
        if (sim_lookup_known_device(*m_world, tap.idcode, known)) {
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

    // The total instruction-register length: fill every IR with ones, then count the bits until the
    // first 0 shifted in comes out; ones behind it leave every TAP in BYPASS.
    chain.goto_state(SIM_TAP_IRSHIFT);
    SIM_BITS pattern(IR_FILL_BITS * 2 + 1, true);
    pattern.set(IR_FILL_BITS, false);
    SIM_BITS ir_out;
    chain.shift(pattern, &ir_out, true);
    chain.test_logic_reset();
    chain.goto_state(SIM_TAP_IDLE);
    std::size_t zero = ir_out.find(false, IR_FILL_BITS);
    if (zero >= ir_out.size() || (all_known && zero - IR_FILL_BITS != known_total))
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

// Shifts a whole scan, in pieces when a progress callback wants the running count of the caller's
// bits (those after the padding that leads the scan, at most the caller's register lengths).
void shift_scan(SIM_CHAIN& chain, const SIM_BITS& stream, SIM_BITS& out, const JTL_PROGRESS& progress,
                std::size_t leading_padding, std::size_t caller_bits)
{
    constexpr std::size_t PIECE_BITS = 1 << 16;
    auto report = [&](std::size_t done) {
        std::size_t count = done > leading_padding ? std::min(done - leading_padding, caller_bits) : 0;
        progress.callback(progress.context, static_cast<unsigned long>(count));
    };
    if (!progress.callback || stream.size() <= PIECE_BITS) {
        chain.shift(stream, &out, true);
        if (progress.callback)
            report(stream.size());
        return;
    }
    out.resize(stream.size());
    SIM_BITS piece_out;
    for (std::size_t done = 0; done < stream.size();) {
        std::size_t piece = std::min(PIECE_BITS, stream.size() - done);
        chain.shift(stream.slice(done, piece), &piece_out, done + piece == stream.size());
        out.copy_from(done, piece_out, 0, piece);
        done += piece;
        report(done);
    }
}

// How a scan goes through the TAP states: which register, whether it continues a scan left in the
// Pause state, whether a later scan continues it (it ends in Pause, else in Run-Test/Idle).
struct SCAN_PATH
{
    bool instruction = false;
    bool continues = false;
    bool more = false;
};

void run_scan(SIM_CHAIN& chain, const SCAN_PATH& path, const SIM_BITS& stream, SIM_BITS& out,
              const JTL_PROGRESS& progress = {}, std::size_t leading_padding = 0, std::size_t caller_bits = 0)
{
    SIM_TAP_STATE shift_state = path.instruction ? SIM_TAP_IRSHIFT : SIM_TAP_DRSHIFT;
    SIM_TAP_STATE pause = path.instruction ? SIM_TAP_IRPAUSE : SIM_TAP_DRPAUSE;
    if (!(path.continues && chain.state() == pause) && chain.state() != SIM_TAP_IDLE && chain.state() != SIM_TAP_RESET)
        chain.goto_state(SIM_TAP_IDLE);
    chain.goto_state(shift_state);
    shift_scan(chain, stream, out, progress, leading_padding, caller_bits);
    chain.goto_state(path.more ? pause : SIM_TAP_IDLE);
}

bool window_ok(const JTL_DR_TARGET& target)
{
    if (target.write_offset > target.length || target.write_length > target.length - target.write_offset)
        return false;
    if (target.read_offset > target.length || target.read_length > target.length - target.read_offset)
        return false;
    return (target.write_length == 0 || target.write_bits) && (target.read_length == 0 || target.read_bits);
}

} // namespace

// A TAP that a scan does not address pads it with one bit only in BYPASS. The server follows the
// instructions it loads; raw sequences can change them behind its back, so it reads them from the chain
// before each scan and loads BYPASS where another instruction is in effect, keeping the addressed
// devices' instructions.
HWL_ERROR JTL_SERVER::bypass_others(SIM_CHAIN& chain, const JTL_CABLE_STATE& state, const std::vector<bool>& addressed)
{
    if (chain.size() != state.taps.size())
        return HWL_ERR_BAD_JTAG_CHAIN;
    bool reload = false;
    for (std::size_t tap = 0; tap < state.taps.size() && !reload; ++tap) {
        unsigned length = state.taps[tap].ir_length;
        uint32_t bypass = length >= 32 ? 0xFFFFFFFFu : (1u << length) - 1;
        reload = !addressed[tap] && chain.device(tap).instruction() != bypass;
    }
    if (!reload)
        return HWL_OK;
    std::vector<std::size_t> taps;
    std::vector<unsigned long> values;
    for (std::size_t tap = 0; tap < state.taps.size(); ++tap)
        if (addressed[tap]) {
            taps.push_back(tap);
            values.push_back(chain.device(tap).instruction());
        }
    return ir_scan(chain, state, taps, values.data(), nullptr);
}

HWL_ERROR JTL_SERVER::ir_scan(SIM_CHAIN& chain, const JTL_CABLE_STATE& state, const std::vector<std::size_t>& taps,
                              const unsigned long* values, unsigned long* captured)
{
    unsigned total = total_ir_length(state);
    if (total == 0 || chain.size() != state.taps.size())
        return HWL_ERR_BAD_JTAG_CHAIN;
    // The stream starts with the TAP nearest TDO; every TAP not named gets BYPASS (all ones).
    SIM_BITS stream(total, true);
    std::vector<std::size_t> offset(state.taps.size());
    std::size_t at = 0;
    for (std::size_t tap = state.taps.size(); tap-- > 0;) {
        offset[tap] = at;
        at += state.taps[tap].ir_length;
    }
    for (std::size_t i = 0; i < taps.size(); ++i)
        stream.set_bits(offset[taps[i]], state.taps[taps[i]].ir_length, values[i]);
    SIM_BITS out;
    run_scan(chain, SCAN_PATH{true, false, false}, stream, out);
    if (captured)
        for (std::size_t i = 0; i < taps.size(); ++i)
            captured[i] = static_cast<unsigned long>(out.get_bits(offset[taps[i]], state.taps[taps[i]].ir_length));
    return HWL_OK;
}

HWL_ERROR JTL_SERVER::dr_scan(SIM_CHAIN& chain, const JTL_CABLE_STATE& state, std::vector<JTL_DR_TARGET> targets,
                              unsigned flags, const JTL_PROGRESS& progress)
{
    for (const JTL_DR_TARGET& target : targets)
        if (!window_ok(target))
            return HWL_ERR_INVALID_ARGUMENT;
    std::vector<const JTL_DR_TARGET*> by_tap(state.taps.size(), nullptr);
    std::size_t lowest = state.taps.size(), highest = 0;
    for (const JTL_DR_TARGET& target : targets) {
        if (target.tap >= state.taps.size() || by_tap[target.tap])
            return HWL_ERR_INVALID_ARGUMENT;
        by_tap[target.tap] = &target;
        lowest = std::min(lowest, target.tap);
        highest = std::max(highest, target.tap);
    }
    bool continues = (flags & HWL_ACCESS_CONTINUES) != 0 && chain.state() == SIM_TAP_DRPAUSE;
    bool more = (flags & HWL_ACCESS_MORE_FOLLOWS) != 0;
    if (!continues) {
        std::vector<bool> addressed(state.taps.size(), false);
        for (const JTL_DR_TARGET& target : targets)
            addressed[target.tap] = true;
        if (HWL_ERROR failed = bypass_others(chain, state, addressed))
            return failed;
    }

    // Layout from the TDO end: a bypass bit per TAP not named, the named registers in full. A scan
    // that continues leaves out the bypass bits nearer TDO (already shifted); one that goes on later
    // leaves out those nearer TDI (shifted by its last piece).
    std::vector<std::size_t> offset(state.taps.size(), 0);
    std::size_t total = 0;
    for (std::size_t tap = state.taps.size(); tap-- > 0;) {
        if (!by_tap[tap] && ((continues && tap > highest) || (more && tap < lowest)))
            continue;
        offset[tap] = total;
        total += by_tap[tap] ? by_tap[tap]->length : 1;
    }
    if (total == 0)
        return HWL_OK;
    // Kept between scans: long scans reuse their buffers instead of allocating fresh pages.
    static thread_local SIM_BITS stream, out;
    stream.resize(total);
    stream.fill(false);
    for (const JTL_DR_TARGET& target : targets)
        if (target.write_length > 0)
            stream.copy_from_bytes(offset[target.tap] + target.write_offset, target.write_bits, 0, target.write_length);

    std::size_t leading = total, caller_bits = 0;
    for (const JTL_DR_TARGET& target : targets) {
        leading = std::min(leading, offset[target.tap]);
        caller_bits += target.length;
    }
    run_scan(chain, SCAN_PATH{false, continues, more}, stream, out, progress, leading, caller_bits);
    for (const JTL_DR_TARGET& target : targets)
        if (target.read_length > 0)
            out.copy_to_bytes(offset[target.tap] + target.read_offset, target.read_length, target.read_bits);
    return HWL_OK;
}

HWL_ERROR JTL_SERVER::raw_scan(SIM_CHAIN& chain, bool instruction, unsigned flags, const JTL_DR_TARGET& window,
                               const JTL_PROGRESS& progress)
{
    if (!window_ok(window))
        return HWL_ERR_INVALID_ARGUMENT;
    if (window.length == 0)
        return HWL_OK;
    SIM_BITS stream(window.length);
    if (window.write_length > 0)
        stream.copy_from_bytes(window.write_offset, window.write_bits, 0, window.write_length);
    SCAN_PATH path{instruction, (flags & HWL_ACCESS_CONTINUES) != 0, (flags & HWL_ACCESS_MORE_FOLLOWS) != 0};
    SIM_BITS out;
    run_scan(chain, path, stream, out, progress, 0, window.length);
    if (window.read_length > 0)
        out.copy_to_bytes(window.read_offset, window.read_length, window.read_bits);
    return HWL_OK;
}
