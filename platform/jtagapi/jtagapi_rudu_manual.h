// A manual probe of a cable's physical chain: every TAP, with a flag for the TAPs that are not
// devices of the chain description (dummy TAPs the JTAG server does not report as devices).
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

#include <string>
#include <vector>

struct RUDU_TAP_INFO
{
    uint32_t idcode;
    unsigned ir_length;
    bool is_dummy;
    const char* name;  // lives as long as the process
};

class RUDU_MANUAL
{
public:
    RUDU_MANUAL(const std::string& client_name, HWL_CHAIN* chain);
    ~RUDU_MANUAL();
    RUDU_MANUAL(const RUDU_MANUAL&) = delete;
    RUDU_MANUAL& operator=(const RUDU_MANUAL&) = delete;

    // Locks the chain, reads every TAP (scanning when needed), opens the whole chain and unlocks.
    bool open_chain(const std::string& client_name);
    // One record per TAP from TDI to TDO, allocated with new[] for the caller to delete[]; the counts
    // of TAPs and of devices (TAPs that are not dummies). Null when the chain is not open.
    RUDU_TAP_INFO* get_chain_info(unsigned long* tap_count, unsigned long* device_count) const;
    // Closes the whole-chain handle; harmless when nothing is open.
    void close_chain();
    HWL_OPEN* handle() const { return m_open; }

private:
    std::string m_client_name;
    HWL_CHAIN* m_chain;
    HWL_OPEN* m_open = nullptr;
    std::vector<RUDU_TAP_INFO> m_taps;
};
