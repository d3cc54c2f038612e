// What the algorithms that reach loader or reconfiguration nodes through the debug-hub client share.
#pragma once

#include "platform/debughub/debughub_api.h"

#include <vector>

// Closes a hub (with the nodes left open on it); a failed close is tried once more, so that the
// device is not left held after a passing fault. The result is the first close's.
int pgme_close_hub(DHUB_HUB hub);
// Closes every hub still open in the list (with the nodes left open on them) and zeroes its slot.
void pgme_close_hubs(std::vector<DHUB_HUB>& hubs);
