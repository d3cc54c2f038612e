// What the algorithms that reach loader or reconfiguration nodes through the debug-hub client share.
#pragma once

#include "platform/debughub/debughub_api.h"

#include <vector>

// Closes every hub still open in the list (with the nodes left open on them) and zeroes its slot.
void pgme_close_hubs(std::vector<DHUB_HUB>& hubs);
