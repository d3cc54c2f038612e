// PGME_SFL_ALGORITHM: the speed-mode program and read-back of version 2 and 3 loaders.
#include "pgm/pgme/pgme_sfl_algorithm.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"

using namespace pgme_msg;

// Not available yet: a run that needs them fails rather than reporting work it did not do.
bool PGME_SFL_ALGORITHM::program_speed_mode(int)
{
    pgme_debug_print(2, "%s", "Speed-mode program is not available");
    pgme_post_message(EPGME_OPERATION_FAILED);
    return false;
}

bool PGME_SFL_ALGORITHM::speed_mode_read_back(int, unsigned)
{
    pgme_debug_print(2, "%s", "Speed-mode read-back is not available");
    pgme_post_message(EPGME_OPERATION_FAILED);
    return false;
}
