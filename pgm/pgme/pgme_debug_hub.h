// What the algorithms that reach loader or reconfiguration nodes through the debug-hub client share.
#pragma once

#include "platform/debughub/debughub_api.h"

#include <vector>

// Closes a hub (with the nodes left open on it); a failed close is tried once more, so that the
// device is not left held after a passing fault. The result is the first close's.
int pgme_close_hub(DHUB_HUB hub);
// Closes every hub still open in the list (with the nodes left open on them) and zeroes its slot.
void pgme_close_hubs(std::vector<DHUB_HUB>& hubs);

// The node calls of a scope as one batch of the debug-hub client (a loader's page or buffer, word by
// word): the client holds the chain once for them, not once per call.
class PGME_HUB_BATCH
{
public:
    PGME_HUB_BATCH() : m_open(dhub_batch_begin() == DHUB_OK) {}
    ~PGME_HUB_BATCH()
    {
        if (m_open)
            dhub_batch_end();
    }
    PGME_HUB_BATCH(const PGME_HUB_BATCH&) = delete;
    PGME_HUB_BATCH& operator=(const PGME_HUB_BATCH&) = delete;

private:
    bool m_open;
};
