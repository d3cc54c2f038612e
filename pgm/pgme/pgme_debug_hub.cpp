/*
 * Closes debug hubs, retrying a failed close, and zeroes closed list slots so repeated calls skip
 * them.
 */
#include "pgm/pgme/pgme_debug_hub.h"

#include "pgm/pgme/pgme_algorithm.h"

int pgme_close_hub(DHUB_HUB hub)
{
    return pgme_release_twice([hub] { return dhub_hub_close(hub); });
}

void pgme_close_hubs(std::vector<DHUB_HUB>& hubs)
{
    for (DHUB_HUB& hub : hubs)
        if (hub != 0)
        {
            pgme_close_hub(hub);
            hub = 0;
        }
}
