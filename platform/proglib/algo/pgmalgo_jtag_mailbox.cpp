/*
 * Exchanges command and response words with the SDM over JTAG. A caller opens the device and then
 * calls exchange as often as needed: it locks the device, drops stale responses if there may be
 * some, shifts out the header and the arguments, polls the status and reads the answer. m_unread
 * carries over from one exchange to the next and tells whether the mailbox may still hold an
 * answer nobody took. The static functions work on the chain alone and need no open mailbox.
 */
#include "platform/proglib/algo/pgmalgo_jtag_mailbox.h"

#include "platform/corelib/corelib_general.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

namespace {

constexpr unsigned long LOCK_TIMEOUT_MS = 10000;
constexpr unsigned long POLL_DELAY_US = 1000;
// More responses than the mailbox holds: dropping stops there.
constexpr unsigned MAX_UNREAD_RESPONSES = 16;

// Lowest byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
std::vector<unsigned char> to_bytes(const uint32_t* words, size_t n)
{
    std::vector<unsigned char> bytes(n * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
    return bytes;
}

std::vector<uint32_t> to_words(const std::vector<unsigned char>& bytes)
{
    std::vector<uint32_t> words(bytes.size() / 4, 0);
    for (size_t i = 0; i < words.size() * 4; ++i)
        words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    return words;
}

using namespace sdm_tap;

int write_register(HWL_OPEN* handle, unsigned long instruction, const uint32_t* words, size_t n)
{
    if (int error = hwl_access_ir(handle, instruction, nullptr, 0))
        return error;
    const std::vector<unsigned char> bytes = to_bytes(words, n);
    const unsigned bits = unsigned(n * 32);
    return hwl_access_dr(handle, bits, 0, 0, bits, bytes.data(), 0, 0, nullptr);
}

// Reads the register that the current instruction selects, so the caller loads the instruction
// first; exchange relies on this to poll the status without loading it again.
int read_register(HWL_OPEN* handle, size_t n_words, std::vector<uint32_t>& words)
{
    std::vector<unsigned char> bytes(n_words * 4, 0);
    const unsigned bits = unsigned(n_words * 32);
    if (int error = hwl_access_dr(handle, bits, 0, 0, 0, nullptr, 0, bits, bytes.data()))
        return error;
    words = to_words(bytes);
    return 0;
}

// A release that failed is tried once more, so that a passing fault leaves nothing held; the
// exchange's own outcome stands either way.
template <typename RELEASE>
void release_twice(RELEASE release)
{
    if (release() != 0)
        release();
}

} // namespace

PGMALGO_JTAG_MAILBOX::~PGMALGO_JTAG_MAILBOX() { close(); }

int PGMALGO_JTAG_MAILBOX::open()
{
    if (m_handle)
        return 0;
    m_unread = true;
    return hwl_open_device(m_chain, m_position, &m_handle, nullptr, 0, "PGMALGO");
}

// The device answers commands in order, so a response nobody read would be taken for the answer
// to the next command: it is read and dropped first.
int PGMALGO_JTAG_MAILBOX::drop_unread_responses()
{
    for (unsigned n = 0; n < MAX_UNREAD_RESPONSES; ++n) {
        if (int error = hwl_access_ir(m_handle, MBOX_STATUS, nullptr, 0))
            return error;
        std::vector<uint32_t> status;
        if (int error = read_register(m_handle, 1, status))
            return error;
        // Bit 0 tells that a response is ready and bits 16 to 27 give its length in words:
        // 0x00030001 means that three words wait.
        const size_t words = (status[0] >> 16) & 0xFFF;
        if (!(status[0] & 0x1) || words == 0)
            break;
        if (int error = hwl_access_ir(m_handle, MBOX_READ, nullptr, 0))
            return error;
        std::vector<uint32_t> dropped;
        if (int error = read_register(m_handle, words, dropped))
            return error;
    }
    // A failed scan returns before this line, so the flag stays set and the next exchange tries
    // the drop again.
    m_unread = false;
    return 0;
}

void PGMALGO_JTAG_MAILBOX::close()
{
    if (m_handle)
        release_twice([&] { return hwl_close_device(m_handle); });
    // Cleared even if both tries to close failed, so that a later open asks for a new handle.
    m_handle = nullptr;
}

int PGMALGO_JTAG_MAILBOX::exchange(const std::vector<uint32_t>& command, std::vector<uint32_t>& response,
                                   uint64_t timeout_us, bool* no_response)
{
    response.clear();
    if (no_response)
        *no_response = false;
    if (!m_handle || command.empty())
        return HWL_ERR_INVALID_HANDLE;
    if (int error = hwl_lock(m_handle, LOCK_TIMEOUT_MS, HWL_PACK_NONE))
        return error;
    // The lock is held from here on, so errors are carried in a variable down to the unlock
    // instead of returning early.
    int error = m_unread ? drop_unread_responses() : 0;
    if (!error) {
        // Set before the header goes out, because a failure in any later step may leave an answer
        // behind.
        m_unread = true;
        error = write_register(m_handle, MBOX_HEADER, command.data(), 1);
    }
    if (!error && command.size() > 1)
        error = write_register(m_handle, MBOX_ARGS, command.data() + 1, command.size() - 1);
    if (!error)
        error = hwl_access_ir(m_handle, MBOX_STATUS, nullptr, 0);

    // Poll the status until a response is ready or the time is up.
    size_t words_ready = 0;
    const unsigned long long deadline = gen_clock_now_us() + timeout_us;
    while (!error) {
        std::vector<uint32_t> status;
        error = read_register(m_handle, 1, status);
        if (error)
            break;
        if (status[0] & 0x1) {
            words_ready = (status[0] >> 16) & 0xFFF;
            break;
        }
        // The time is checked after a status read, so the status is read at least once even with a
        // timeout of 0.
        if (gen_clock_now_us() >= deadline) {
            // A timeout is not a client error: the function returns 0 with an empty response, and
            // this flag tells it from an answer of zero words.
            if (no_response)
                *no_response = true;
            break;
        }
        error = hwl_delay(m_handle, POLL_DELAY_US);
    }
    if (!error && words_ready > 0) {
        error = hwl_access_ir(m_handle, MBOX_READ, nullptr, 0);
        if (!error)
            error = read_register(m_handle, words_ready, response);
    }
    // Stays set unless a response was read without error; after a timeout the late answer may
    // still arrive, and the next exchange has to drop it.
    m_unread = error != 0 || words_ready == 0;
    release_twice([&] { return hwl_unlock(m_handle); });
    return error;
}

int PGMALGO_JTAG_MAILBOX::scan(HWL_CHAIN* chain, std::vector<PGMALGO_SCANNED_DEVICE>& devices)
{
    devices.clear();
    if (int error = hwl_scan_device_chain(chain))
        return error;
    return read_devices(chain, devices);
}

int PGMALGO_JTAG_MAILBOX::scanned_device(HWL_CHAIN* chain, unsigned position, PGMALGO_SCANNED_DEVICE& device)
{
    std::vector<PGMALGO_SCANNED_DEVICE> devices;
    if (int error = read_devices(chain, devices))
        return error;
    // Positions count from 0: with three devices listed, position 3 is past the end.
    if (position >= devices.size())
        return HWL_ERR_NO_DEVICE;
    device = devices[position];
    return 0;
}

int PGMALGO_JTAG_MAILBOX::read_devices(HWL_CHAIN* chain, std::vector<PGMALGO_SCANNED_DEVICE>& devices)
{
    devices.clear();
    unsigned long count = 0;
    // The call without a buffer asks for the count, so HWL_ERR_NEED_BUFFER is the expected outcome
    // for a chain with devices; an empty chain gives success and an empty list.
    int error = hwl_read_device_chain(chain, &count, nullptr, true);
    if (error == 0 && count == 0)
        return 0;
    if (error != HWL_ERR_NEED_BUFFER)
        return error;
    std::vector<HWL_DEVICE> records(count);
    if ((error = hwl_read_device_chain(chain, &count, records.data(), true)))
        return error;
    for (unsigned long i = 0; i < count; ++i)
        devices.push_back({records[i].idcode, records[i].ir_length});
    return 0;
}
