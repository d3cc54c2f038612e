#include "pgm/pgme/pgme_debug_hub.h"

void pgme_close_hubs(std::vector<DHUB_HUB>& hubs)
{
    for (DHUB_HUB& hub : hubs)
        if (hub != 0)
        {
            dhub_hub_close(hub);
            hub = 0;
        }
}
