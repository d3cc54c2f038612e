#pragma once
// The SDM mailbox of one device reached through the JTAG client, by the TAP instructions of
// pgmalgo_sdm_protocol.h (sdm_tap).

#include <cstdint>
#include <vector>

struct HWL_CHAIN;
struct HWL_OPEN;

// Chain devices as the library sees them after a scan.
struct PGMALGO_SCANNED_DEVICE {
    uint32_t idcode = 0;
    uint32_t ir_length = 0;
};

class PGMALGO_JTAG_MAILBOX {
public:
    PGMALGO_JTAG_MAILBOX(HWL_CHAIN* chain, unsigned position) : m_chain(chain), m_position(position) {}
    ~PGMALGO_JTAG_MAILBOX();
    PGMALGO_JTAG_MAILBOX(const PGMALGO_JTAG_MAILBOX&) = delete;
    PGMALGO_JTAG_MAILBOX& operator=(const PGMALGO_JTAG_MAILBOX&) = delete;

    // Opens and locks the device; returns a JTAG-client error code (0 for success).
    int open();
    void close();
    bool is_open() const { return m_handle != nullptr; }
    // Sends one command and waits up to timeout_us on the platform clock for its response.
    // Returns a JTAG-client error code; *no_response is set when the SDM never got ready.
    int exchange(const std::vector<uint32_t>& command, std::vector<uint32_t>& response, uint64_t timeout_us,
                 bool* no_response);

    // Scans the chain again and lists its devices.
    static int scan(HWL_CHAIN* chain, std::vector<PGMALGO_SCANNED_DEVICE>& devices);
    // The device at a position as the chain's last scan shows it (the chain is scanned when it
    // never was); HWL_ERR_NO_DEVICE past the chain's end.
    static int scanned_device(HWL_CHAIN* chain, unsigned position, PGMALGO_SCANNED_DEVICE& device);

private:
    static int read_devices(HWL_CHAIN* chain, std::vector<PGMALGO_SCANNED_DEVICE>& devices);
    int drop_unread_responses();

    HWL_CHAIN* m_chain;
    unsigned m_position;
    HWL_OPEN* m_handle = nullptr;
    // Responses may wait in the mailbox unread: left by an earlier user of the device, or by an
    // exchange that failed after its command went out.
    bool m_unread = true;
};
