#include "platform/proglib/algo/pgmalgo_jtag_mailbox.h"

// Reached only once the JTAG client is linked in; until then every access reports "not supported".
PGMALGO_JTAG_MAILBOX::~PGMALGO_JTAG_MAILBOX() { close(); }
int PGMALGO_JTAG_MAILBOX::open() { return 4; }
void PGMALGO_JTAG_MAILBOX::close() { m_handle = nullptr; }
int PGMALGO_JTAG_MAILBOX::exchange(const std::vector<uint32_t>&, std::vector<uint32_t>&, uint64_t, bool* no_response)
{
    if (no_response)
        *no_response = true;
    return 4;
}
int PGMALGO_JTAG_MAILBOX::scan(HWL_CHAIN*, std::vector<PGMALGO_SCANNED_DEVICE>&) { return 4; }
