/*
 * Loads a partial reconfiguration bitstream into a PR IP that sits as a node on a device's debug
 * hub. Control runs init, program, end: init selects devices, opens their hubs and locks the node,
 * program reads the bitstream file into 16-bit words and shifts them through the node, and end
 * unlocks and closes what init opened. Node traffic consists of an instruction followed by a data
 * scan, and m_current_node_instruction remembers the last instruction, so a status read in
 * mid-transfer means that the data instruction must be loaded again. Status words drive the
 * decisions: whether the IP is idle, ready, in error or done.
 */
#include "pgm/pgme/pgme_pr_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <array>
#include <limits>

using namespace pgme_msg;

namespace
{
// The PR IP's place on the debug hub.
constexpr unsigned PR_IP_MANUFACTURER = 110;
// A node must match both the manufacturer and this type to be taken as the PR IP.
constexpr unsigned PR_IP_NODE_TYPE = 'q';

// Node instructions.
constexpr int NODE_BEGIN = 1;
constexpr int NODE_DOUBLE_CYCLE = 2;
constexpr int NODE_REQUEST = 3;
constexpr int NODE_RESET = 4;
constexpr int PR_NODE_DATA = 5;
constexpr int NODE_END_OF_DATA = 6;
constexpr int PR_NODE_STATUS = 7;
constexpr int NODE_FIRST_STATUS = 8;
constexpr int PR_NODE_RELEASE = 9;

constexpr unsigned DATA_BITS = 16;
constexpr unsigned long RESET_CLOCKS = 5000;
constexpr unsigned long READY_POLL_CLOCKS = 5000;
constexpr unsigned long BACK_TO_BACK_CLOCKS = 5000;
constexpr unsigned long POLL_CLOCKS = 1000;
constexpr unsigned long END_CLOCKS = 1000;
// 10,000,000 microseconds, that is ten seconds, measured from the start of one get_pr_status call.
constexpr unsigned long long ACCESS_TIMEOUT_US = 10ull * 1000 * 1000;
constexpr unsigned RESET_ATTEMPTS = 8;
constexpr unsigned PR_STATUS_POLLS = 100;
constexpr std::size_t FIFO_WAIT_WORDS = 32;
constexpr std::size_t TRACED_WORDS = 20;

// Windows of the PR_DONE search; the compressed form is matched on its first seven words.
constexpr std::size_t PR_DONE_WINDOW = 14;
constexpr std::size_t PR_DONE_PADDING = 15;
constexpr std::array<uint16_t, 14> PLAIN_PR_DONE = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint16_t, 7> COMPRESSED_PR_DONE = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E};
// Where the second cycle starts, from the first PR_DONE's start.
constexpr int PLAIN_SECOND_CYCLE = 15;
constexpr int COMPRESSED_SECOND_CYCLE = 8;

// The index in this table is the bit number in the status word, so the order must follow the
// register layout. The 17 names match the longest status scan; for a 15-bit scan the last two bits
// have been masked off and are traced as 0.
constexpr const char* STATUS_BIT_NAMES[] = {
    "CRC_ERROR",      "PR_ERROR",          "PR_DONE",
    "PR_READY",       "FREEZE",            "READY_FOR_PR_DATA",
    "JTAG_STATE_IDLE", "JTAG_STATE_BIT0",  "JTAG_STATE_BIT1",
    "JTAG_STATE_BIT2", "CRC_ERROR_REG",    "PR_ERROR_REG",
    "PR_DONE_REG",    "INFO_INTERNAL_HOST", "INFO_BITSTREAM_INCOMPATIBLE_REG",
    "INFO_ENHANCED_DECOMPRESSION_IS_ENABLED", "INFO_FIFO_IS_EMPTY",
};

// What the final status says, in the order it is checked.
struct RESULT_ROW
{
    uint32_t bit;
    bool success;
    const char* text;
};
// Error rows stand before the PR_DONE row because the first set bit decides. A status with both
// CRC_ERROR_REG and PR_DONE_REG set is therefore a failure.
constexpr RESULT_ROW k_results[] = {
    {pgme_pr_status::BITSTREAM_INCOMPATIBLE_REG, false, "Detected incompatible PR bitstream during operation"},
    {pgme_pr_status::CRC_ERROR_REG, false, "Detected CRC_ERROR goes high during operation"},
    {pgme_pr_status::PR_ERROR_REG, false, "Detected PR_ERROR goes high during operation"},
    {pgme_pr_status::PR_DONE_REG, true, "Detected PR_DONE goes high during operation"},
};

void post_pr_status(const std::string& text) { pgme_post_message(IPGME_PR_MESSAGE, text); }
void post_error(const std::string& text) { pgme_post_message(EPGME_PR_ERROR_MESSAGE, text); }

// Recognises the format from its first two words: 0x0200, then 0 or 1. The size test comes first,
// so an empty or one-word stream is simply not compressed, and callers may read words[1] once this
// has returned true.
bool is_enhanced_compressed(const std::vector<uint16_t>& words)
{
    return words.size() >= 2 && words[0] == 0x0200 && words[1] <= 1;
}

template <std::size_t N>
bool matches_at(const std::vector<uint16_t>& words, std::size_t start, const std::array<uint16_t, N>& pattern)
{
    // Past the data the window sees the padding words 0xFFFF.
    for (std::size_t i = 0; i < N; ++i)
    {
        const std::size_t at = start + i;
        // Neither pattern contains 0xFFFF, so a window that runs past the end cannot match. With
        // 10 words and start 0, the 14-word pattern fails at i = 10 at the latest.
        if ((at < words.size() ? words[at] : 0xFFFF) != pattern[i])
            return false;
    }
    return true;
}

void trace_status(uint32_t status)
{
    pgme_debug_print(2, "---- PR IP INFO is 0x%08X ----", status);
    for (unsigned bit = 0; bit < std::size(STATUS_BIT_NAMES); ++bit)
        pgme_debug_print(2, "PR IP INFO - %s : %d", STATUS_BIT_NAMES[bit], int((status >> bit) & 1u));
}
} // namespace

// Ready needs three bits together, PR_READY, FREEZE and READY_FOR_PR_DATA, and none of CRC_ERROR,
// PR_ERROR or PR_DONE. An IP that shows an error or a finished operation is thus not ready, even
// with the three bits set.
bool pgme_pr_status::is_ready(uint32_t status)
{
    return (status & (PR_READY | FREEZE | READY_FOR_PR_DATA)) == (PR_READY | FREEZE | READY_FOR_PR_DATA) &&
           (status & (CRC_ERROR | PR_ERROR | PR_DONE)) == 0;
}

// FREEZE must be clear as well as JTAG_STATE_IDLE set. A status that has JTAG_STATE_IDLE but is
// not idle by this test must therefore still have FREEZE set, which program_element relies on.
bool pgme_pr_status::is_idle(uint32_t status)
{
    return (status & JTAG_STATE_IDLE) != 0 && (status & FREEZE) == 0;
}

// Rounds up to whole bytes, adds one more byte if the bits don't fill whole words, then rounds up
// to words. 32 bits give 4 bytes and 2 words; 17 bits give 3 + 1 = 4 bytes and 2 words; 9 bits
// give 2 + 1 = 3 bytes and also 2 words. The result can thus reach beyond the data, which
// pgme_pr_data_word allows for.
std::size_t pgme_pr_word_count(std::uint64_t bits)
{
    std::uint64_t bytes = (bits + 7) / 8;
    if (bits % 16 != 0)
        ++bytes;
    return std::size_t((bytes + 1) / 2);
}

// Builds word t with the lower-addressed byte in the low half, reading 0 for bytes at or past
// n_bytes. The bytes 0x12, 0x34, 0x56 give 0x3412 for t = 0 and 0x0056 for t = 1.
std::uint16_t pgme_pr_data_word(const std::uint8_t* bytes, std::size_t n_bytes, std::size_t t)
{
    const std::size_t low = 2 * t;
    const unsigned lo = low < n_bytes ? bytes[low] : 0;
    const unsigned hi = low + 1 < n_bytes ? bytes[low + 1] : 0;
    return static_cast<std::uint16_t>(lo | hi << 8);
}

// ---- Object and device selection ----------------------------------------------------------------

PGME_PR_ALGORITHM::PGME_PR_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* chain, HWL_CHAIN* hwl_chain,
                                     int hardware_id)
    : PGME_JTAG_ALGORITHM(programmer, chain, hwl_chain, "PR", "PR programming algorithm", "1.0", false),
      m_hardware_id(hardware_id)
{
    cfg_read_ini_file();
    // Off by default. When on, program_element issues the double cycle instruction even if the
    // bitstream doesn't hold two PR_DONE instructions.
    m_double_cycle = cfg_is_on("pgme_pr_double_cycle", false);
}

PGME_PR_ALGORITHM::~PGME_PR_ALGORITHM() = default;

bool PGME_PR_ALGORITHM::is_pr_element(const PGM_CHAIN_ELEMENT* element) const
{
    return element->get_pr_ip_present() || !element->get_pr_path().filename().empty();
}

// Collects chain positions whose PR operation mask equals op_mask exactly, leaving out elements
// handled by the SDM. set_active_device is looser and accepts any shared bit: an element with mask
// 3 is not collected for op_mask 1, yet it can be made active for it.
int PGME_PR_ALGORITHM::collect_active_devices(int op_mask)
{
    m_positions.clear();
    for (const PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_pr_element(element) && !element->is_handled_by_sdm() &&
            element->get_pr_operation_mask() == unsigned(op_mask))
            m_positions.push_back(int(element->get_position()));
    return int(m_positions.size());
}

// Rebuilds the active flags from nothing, so an earlier selection never lingers. DEFAULT_STATE
// selects every fitting device, another value just the device at that position. Returns whether at
// least one device was made active.
bool PGME_PR_ALGORITHM::set_active_device(int device_index, unsigned op_mask)
{
    for (PGME_ALG_OP_MASK& flags : m_op_mask)
        flags.set_active(false);
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    bool any = false;
    for (const PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned mask = element->get_pr_operation_mask();
        const unsigned position = element->get_position();
        if (!is_pr_element(element) || mask == 0 || position >= m_op_mask.size())
            continue;
        // Counted before op_mask is tested, so m_n_active is the number of PR elements with some
        // operation set, not the number made active by this call. A call for a single device
        // leaves the count as it was.
        if (device_index == DEFAULT_STATE)
            ++m_n_active;
        if ((mask & op_mask) != 0 && (device_index == DEFAULT_STATE || device_index == int(position)))
        {
            m_op_mask[position].set_active(true);
            any = true;
        }
    }
    if (m_jtag_chain)
    {
        m_jtag_chain->set_padding(static_cast<unsigned>(device_index));
        m_jtag_chain->set_mask(m_op_mask.data());
    }
    m_current_device = device_index;
    return any;
}

// ---- Init: find, open and lock the PR IP ---------------------------------------------------------

bool PGME_PR_ALGORITHM::init(int device_index)
{
    // open_pr_ip sets this flag and find_pr_ip stops its node search on it, so it has to be
    // cleared before the search starts.
    m_pr_ip_found = false;
    const bool ok = set_active_device(device_index, unsigned(DEFAULT_STATE));
    // One zero handle for each chain element, so that hub i belongs to element i.
    m_hubs.assign(device_chain()->size(), 0);
    const char* hardware_name = nullptr;
    // Without the cable's name nothing can be reached: say why rather than succeed with no node.
    if (const int error = dhub_get_hardware_name(m_hardware_id, &hardware_name); error != 0 || !hardware_name)
    {
        report_hub_error(error != 0 ? error : DHUB_ERR_UNKNOWN_HARDWARE);
        return false;
    }
    return find_pr_ip(hardware_name, ok);
}

bool PGME_PR_ALGORITHM::find_pr_ip(const char* hardware_name, bool ok)
{
    unsigned count = 0;
    const char* const* names = nullptr;
    int error = dhub_refresh_device(hardware_name);
    if (error == 0)
        error = dhub_get_device(hardware_name, &count, &names);
    if (error != 0)
    {
        report_hub_error(error);
        return false;
    }
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    // Hub device names and chain elements are paired by index below. If the counts differ, the
    // pairing would point at the wrong device, so the search gives up.
    if (count != chain.size())
    {
        pgme_post_message(EPGME_PR_IP_NOT_IN_CHAIN);
        return false;
    }
    for (std::size_t i = 0; ok && i < chain.size(); ++i)
    {
        if (!m_op_mask[i].active())
            continue;
        unsigned nodes = 0;
        if (dhub_hub_open(hardware_name, names[i], &m_hubs[i]) != 0 ||
            dhub_hub_get_number_of_nodes(m_hubs[i], &nodes) != 0)
        {
            pgme_post_message(EPGME_PR_IP_NOT_IN_CHAIN);
            return false;
        }
        pgme_debug_print(2, "Detected hardware: %s node count->%d", hardware_name, int(nodes));
        for (unsigned j = 0; j < nodes && !m_pr_ip_found; ++j)
        {
            DHUB_NODE_INFO info{};
            // A node whose information can't be read is passed over like a node of another type,
            // so it doesn't end the search for the device.
            if (dhub_hub_get_node_info(m_hubs[i], j, &info) != 0 || info.manufacturer != PR_IP_MANUFACTURER ||
                info.node_type != PR_IP_NODE_TYPE)
                continue;
            chain[i]->set_pr_ip_present(true);
            ok = open_pr_ip(unsigned(i), j, info.version);
        }
        if (!m_pr_ip_found)
        {
            pgme_post_message(EPGME_PR_IP_NOT_IN_CHAIN);
            return false;
        }
    }
    return ok;
}

bool PGME_PR_ALGORITHM::open_pr_ip(unsigned position, unsigned node_index, unsigned version)
{
    // Set before the node is opened, so a node that is found but can't be opened or locked still
    // ends the search. The hub's own error is then the one reported, without the message that no
    // PR IP is in the chain.
    m_pr_ip_found = true;
    m_node_version = version;
    pgme_debug_print(2, "Device %d PR IP is version %d", int(position + 1), int(version));
    // A node that cannot be opened or locked is reported as the hub says, and the device fails:
    // another client owns the IP.
    int error = dhub_node_open(m_hubs[position], node_index, &m_node);
    if (error == 0)
        error = dhub_node_lock_manual(m_node, PGME_LOCK_TIMEOUT_MS);
    if (error != 0)
    {
        report_hub_error(error);
        return false;
    }
    // This first read also proves that the node answers: if it fails, so does init. No waiting is
    // asked for, since an IP with no request pending need not be ready.
    uint32_t status = 0;
    if (!get_pr_status(status, false))
        return false;
    post_pr_status((status & pgme_pr_status::INTERNAL_HOST) != 0 ? "Detected PR IP is configured as Internal Host"
                                                               : "Detected PR IP is configured as External Host");
    return true;
}

// ---- Node access ---------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::load_node_instruction(int instruction)
{
    if (instruction == m_current_node_instruction)
        return true;
    m_current_node_instruction = instruction;
    return dhub_node_access_ir(m_node, static_cast<unsigned long>(instruction), nullptr, 0) == 0;
}

// Without wait, the first good scan is returned whatever it says. With wait, it polls until
// is_ready holds, running 5000 clocks between scans, and posts a timeout after ten seconds. The
// node is left on PR_NODE_STATUS, so a caller in the middle of sending must load PR_NODE_DATA
// again.
bool PGME_PR_ALGORITHM::get_pr_status(uint32_t& status, bool wait)
{
    const unsigned long long start = gen_clock_now_us();
    // Version 1 nodes have a 15-bit status, others 17 bits. The mask below, 0x7FFF or 0x1FFFF,
    // clears the unused top bits of the three bytes, so the enhanced decompression and FIFO bits
    // read as 0 on version 1.
    const unsigned bits = m_node_version == 1 ? 15 : 17;
    for (;;)
    {
        const bool loaded = load_node_instruction(PR_NODE_STATUS);
        if (loaded)
        {
            std::array<unsigned char, 3> tdo{};
            const std::array<unsigned char, 3> tdi{};
            // A failed scan leaves no status to judge.
            if (dhub_node_access_dr(m_node, bits, tdi.data(), tdo.data()) != 0)
                return false;
            status = uint32_t(tdo[0]) | uint32_t(tdo[1]) << 8 | uint32_t(tdo[2]) << 16;
            status &= (1u << bits) - 1;
            dhub_node_flush(m_node);
            trace_status(status);
            if (!wait || pgme_pr_status::is_ready(status))
                return true;
        }
        if (gen_clock_now_us() - start > ACCESS_TIMEOUT_US)
        {
            pgme_post_message(EPGME_PR_ACCESS_TIMEOUT);
            return false;
        }
        if (!loaded || dhub_node_rti(m_node, READY_POLL_CLOCKS) != 0)
            return false;
    }
}

bool PGME_PR_ALGORITHM::read_status_once(uint32_t& status)
{
    return get_pr_status(status, false);
}

// Resets until the IP reads as idle, at most eight times. The status read moves the node to
// PR_NODE_STATUS, so the next round really shifts NODE_RESET again instead of finding it already
// loaded. A failed access ends the loop early, while an IP that is merely not idle yet gets
// another try.
bool PGME_PR_ALGORITHM::reset_pr_ip()
{
    for (unsigned attempt = 1;; ++attempt)
    {
        if (user_stop())
            return false;
        uint32_t status = 0;
        bool ok = load_node_instruction(NODE_RESET);
        pgme_debug_print(2, "%s", "Resetting PR IP : Issue 5000 RTI");
        ok = ok && dhub_node_rti(m_node, RESET_CLOCKS) == 0 && read_status_once(status);
        if (ok && pgme_pr_status::is_idle(status))
            return true;
        if (attempt == RESET_ATTEMPTS)
        {
            post_error("Can't reset the PR IP. This issue occured because the design was corrupted by an incompatible "
                       "PR bitstream in the previous PR operation. You must reconfigure the device with a good design.");
            return false;
        }
        if (!ok)
            return false;
    }
}

// Polls up to 100 times with 1000 clocks after each miss, about 100,000 clocks in total. The text
// in what is posted only when the polls run out; a failed scan or clock run returns false without
// it.
bool PGME_PR_ALGORITHM::wait_status_bit(uint32_t bit, const char* what)
{
    for (unsigned poll = 0; poll < PR_STATUS_POLLS; ++poll)
    {
        uint32_t status = 0;
        if (!read_status_once(status))
            return false;
        if ((status & bit) != 0)
            return true;
        if (dhub_node_rti(m_node, POLL_CLOCKS) != 0)
            return false;
    }
    post_error(what);
    return false;
}

// ---- Bitstream checks ----------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::count_pr_done_instructions(const std::vector<uint16_t>& words, int& first, bool& compressed)
{
    static_assert(PR_DONE_WINDOW <= PR_DONE_PADDING);
    int found = 0;
    first = 0;
    for (std::size_t s = 0; s < words.size(); ++s)
    {
        const bool plain = matches_at(words, s, PLAIN_PR_DONE);
        const bool packed = !plain && matches_at(words, s, COMPRESSED_PR_DONE);
        if (!plain && !packed)
            continue;
        compressed = compressed || packed;
        pgme_debug_print(2, plain ? "Plain PR: Found PR_DONE instruction at word addressing 0x%08X or %d"
                                  : "Compressed PR: Found PR_DONE instruction at word addressing 0x%08X or %d",
                         unsigned(s), int(s));
        if (found++ == 0)
            first = int(s);
    }
    pgme_debug_print(2, "Found %d PR_DONE instruction in this PR bitstream (checking available for plain and "
                        "compressed bitstream)", found);
    if (found != 2)
        return false;
    post_pr_status("Found 2 PR_DONE instructions in the specified bitstream");
    return true;
}

// Takes the first row whose bit is set and posts its text. A status of 0 matches no row and fails
// with the last message, which is what program_element relies on when the final read fails.
bool PGME_PR_ALGORITHM::check_pr_result(uint32_t status)
{
    for (const RESULT_ROW& row : k_results)
    {
        if ((status & row.bit) == 0)
            continue;
        (row.success ? post_pr_status : post_error)(row.text);
        return row.success;
    }
    post_error("PR_DONE did not go high at the end of the PR operation");
    return false;
}

void PGME_PR_ALGORITHM::report_hub_error(int code)
{
    pgme_post_hub_error(code);
}

// ---- Program -------------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::read_bitstream(const PGM_CHAIN_ELEMENT& element, std::vector<uint16_t>& words)
{
    // The file is read like a programming file for the element's device, so that a raw bitstream,
    // which names no device, is taken too.
    PGM_CHAIN_ELEMENT pr_element(element.get_device());
    pr_element.set_path(FIO_PATH(element.get_pr_path().fullpath()));
    pr_element.set_operation_mask(PGM_OP_PROGRAM);
    const bool read = PGM_CHAIN_ELEMENT::create_chain_element(&pr_element, true, nullptr, true, PGMIO_CONFIG_SCHEME(0),
                                                              false, false, false);
    const PGMIO_BITFIELD* bitfield = pr_element.get_bitfield();
    const std::uint64_t bits = bitfield ? bitfield->get_bit_count() : 0;
    // A missing bitfield gives 0 bits, so the test on bits must come before the base address is
    // asked for.
    if (!read || bits == 0 || bitfield->get_base_address() == nullptr)
    {
        MSG_E* message = new_epgme_corrupted_file(element.get_pr_path().text());
        message->post();
        delete message;
        return false;
    }
    const std::size_t n_bytes = std::size_t((bits + 7) / 8);
    if (bits % 16 != 0)
        pgme_debug_print(2, "%s", "(databuf_bit_size % 16) != 0");
    const std::size_t m = pgme_pr_word_count(bits);
    pgme_debug_print(2, "PR bitstream size (bit) : %d", int(bits));
    pgme_debug_print(2, "PR bitstream size (byte) : %d", int(n_bytes + (bits % 16 != 0 ? 1 : 0)));
    pgme_debug_print(2, "PR bitstream size (word) : %d", int(m));
    // The count may include a last byte or word beyond n_bytes; those bytes become zeros.
    words.resize(m);
    for (std::size_t t = 0; t < m; ++t)
        words[t] = pgme_pr_data_word(bitfield->get_base_address(), n_bytes, t);
    return true;
}

// Returns the number of devices programmed, or 0 as soon as one fails or the user stops, even if
// earlier devices succeeded. If the second of three fails, the result is 0 and the third isn't
// tried.
unsigned PGME_PR_ALGORITHM::program(int device_index)
{
    pgme_debug_print(2, "%s", "Starting to configure PR bitstream...");
    set_percent_complete(0);
    set_active_device(DEFAULT_STATE, PGM_OP_PROGRAM);
    unsigned done = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const int position = int(element->get_position());
        if ((device_index != DEFAULT_STATE && position != device_index) || !is_active(element))
            continue;
        if (user_stop())
            return 0;
        pgme_post_message(IPGME_PARTIAL_RECONFIG_STARTED, position + 1);
        if (!program_element(*element))
        {
            post_error(safe_format("Failed to perform Partial Reconfiguration operation at device index %d", position + 1));
            return 0;
        }
        post_pr_status(safe_format("Successfully performed Partial Reconfiguration operation at device index %d", position + 1));
        ++done;
    }
    // send_words stays below 100 percent, so the last step is reported here, unless the programmer
    // already shows it.
    if (m_programmer && PGME_PROGRAMMER::get_last_percent() != 100)
        set_percent_complete(100);
    return done;
}

// Runs one whole PR operation: check the bitstream against the IP, bring the IP to idle, request,
// send, wait for done, then read the verdict. Failures before the end do not return early but
// clear ok, which skips the remaining steps and still reaches the end-of-data and reset part.
bool PGME_PR_ALGORITHM::program_element(PGM_CHAIN_ELEMENT& element)
{
    std::vector<uint16_t> words;
    if (!read_bitstream(element, words))
        return false;
    using namespace pgme_pr_status;
    const bool compressed_stream = is_enhanced_compressed(words);
    uint32_t s = 0;
    bool ready = true;
    bool transfer_error = false;

    bool ok = load_node_instruction(NODE_FIRST_STATUS) && read_status_once(s);
    // Version 1 has no decompression bit in its 15-bit status, so the version alone rules out an
    // enhanced compressed stream. As a result send_words waits on the FIFO only with nodes that
    // have the longer status.
    if (ok && compressed_stream && (m_node_version == 1 || (s & ENHANCED_DECOMPRESSION) == 0))
    {
        post_error("This bitstream is enhanced compressed, but enhanced decompression isn't enabled in the PR IP.");
        ok = false;
    }
    if (ok && !is_idle(s))
    {
        // Not idle although JTAG_STATE_IDLE is set means the IP is still frozen; it gets
        // NODE_BEGIN before the reset.
        if ((s & JTAG_STATE_IDLE) != 0)
            ok = load_node_instruction(NODE_BEGIN);
        ok = ok && reset_pr_ip();
    }
    ok = ok && load_node_instruction(NODE_BEGIN);

    int first = 0;
    bool pattern_compressed = false;
    bool two_found = false;
    if (ok)
    {
        two_found = count_pr_done_instructions(words, first, pattern_compressed);
        // Moves first from the start of the first PR_DONE to the word after which send_words
        // pauses. A plain match at word 100 gives 115, a compressed one gives 108.
        if (two_found)
            first += pattern_compressed ? COMPRESSED_SECOND_CYCLE : PLAIN_SECOND_CYCLE;
        // Three independent reasons for a double cycle: two PR_DONE instructions, the setting, or
        // a second header word of 1. It must be issued before NODE_REQUEST, which starts the
        // operation.
        if (two_found || m_double_cycle || (compressed_stream && words[1] == 1))
        {
            post_pr_status("Configuring Partial Reconfiguration IP to handle double PR cycle");
            pgme_debug_print(2, "%s", "Issue double PR cycle instruction");
            ok = load_node_instruction(NODE_DOUBLE_CYCLE);
        }
    }
    // Only an IP that answered the request and never got ready is left alone at the end; one the
    // request never reached is reset like any other.
    ok = ok && load_node_instruction(NODE_REQUEST);
    if (ok)
    {
        ready = get_pr_status(s, true);
        ok = ready && load_node_instruction(PR_NODE_DATA);
    }
    if (ok)
        ok = send_words(words, compressed_stream, first, two_found || m_double_cycle, transfer_error);
    if (ok)
        ok = wait_pr_done();

    // End of data and the final status, whatever happened before.
    const bool ended = load_node_instruction(NODE_END_OF_DATA) && (!ok || dhub_node_rti(m_node, END_CLOCKS) == 0);
    const bool read_final = read_status_once(s);
    // A failed read may leave s holding an older status; 0 keeps that from being taken for the
    // result.
    if (!read_final)
        s = 0;
    // check_pr_result stands first so that its message is posted even when an earlier step has
    // already failed.
    ok = check_pr_result(s) && ended && read_final && ok;
    if (ready && !(ok && is_idle(s)))
    {
        if ((s & JTAG_STATE_IDLE) != 0 && !load_node_instruction(NODE_BEGIN))
            ok = false;
        // The reset is the left operand so that it runs even if ok is already false.
        ok = reset_pr_ip() && ok;
    }
    return ok && ready && !transfer_error;
}

// Shifts the words out low byte first. An error seen in a status read stops the loop through
// transfer_error, not through the return value, so the caller still goes on to wait for PR_DONE;
// the return value is false only for failed accesses or waits.
bool PGME_PR_ALGORITHM::send_words(const std::vector<uint16_t>& words, bool compressed_stream, int first,
                                   bool double_cycle, bool& transfer_error)
{
    const std::size_t m = words.size();
    const std::size_t status_step = m / 10;
    // Status is checked early, then about every tenth of the data. With 1000 words the reads come
    // at t = 11, 111, 211 and so on up to 911. With 5 words the step is 0, so there is one read at
    // t = 1 and next_status is then set out of reach.
    std::size_t next_status = m / 100 + 1;
    unsigned last_percent = std::numeric_limits<unsigned>::max();
    bool ok = true;
    for (std::size_t t = 0; ok && t < m && !transfer_error; ++t)
    {
        // Every 32 words, starting before the first, a compressed stream waits for the FIFO.
        // Loading the data instruction afterwards costs nothing if it is still the current one.
        if (compressed_stream && t % FIFO_WAIT_WORDS == 0)
            ok = wait_fifo_empty() && load_node_instruction(PR_NODE_DATA);
        const std::array<unsigned char, 2> tdi = {static_cast<unsigned char>(words[t]),
                                                  static_cast<unsigned char>(words[t] >> 8)};
        ok = ok && dhub_node_access_dr(m_node, DATA_BITS, tdi.data(), nullptr) == 0;
        if (!ok)
            break;
        if (t == next_status)
        {
            uint32_t status = 0;
            ok = read_status_once(status);
            transfer_error = ok && (status & pgme_pr_status::TRANSFER_ERROR) != 0;
            // The status read replaced the instruction; without this the next word would be
            // shifted into the status register.
            ok = ok && load_node_instruction(PR_NODE_DATA);
            next_status = status_step != 0 ? next_status + status_step : std::numeric_limits<std::size_t>::max();
        }
        // Tested after word first has been sent, so the pause falls between the two cycles and not
        // before that word.
        if (ok && double_cycle && t == std::size_t(first))
        {
            pgme_debug_print(2, "%s", "Double PR: just sent first PR_DONE instruction");
            pgme_debug_print(2, "%s", "Issue 5000 RTI to meet back-to-back PR_REQUEST spec");
            ok = dhub_node_rti(m_node, BACK_TO_BACK_CLOCKS) == 0;
        }
        if (t < TRACED_WORDS)
            pgme_debug_print(2, "The FIRST 20 PR data being programmed at data_word_count %d is 0x%04X", int(t), unsigned(words[t]));
        if (m - t <= TRACED_WORDS)
            pgme_debug_print(2, "The LAST 20 PR data being programmed at data_word_count %d is 0x%04X", int(t), unsigned(words[t]));
        // Dividing by m + 1 keeps this below 100: for the last of 1000 words it is 99900 / 1001 =
        // 99. last_percent starts at the largest value so that 0 is reported too, and later calls
        // happen only when the number changes.
        const unsigned percent = unsigned(t * 100 / (m + 1));
        if (percent != last_percent)
        {
            set_percent_complete(percent);
            last_percent = percent;
        }
    }
    return ok;
}

// ---- Release -------------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::end(int)
{
    bool released = false;
    if (m_node != 0)
    {
        if (load_node_instruction(PR_NODE_RELEASE))
        {
            const int error = dhub_node_unlock(m_node);
            report_hub_error(error);
            released = error == 0;
        }
        dhub_node_close(m_node);
        m_node = 0;
    }
    pgme_close_hubs(m_hubs);
    return released;
}
