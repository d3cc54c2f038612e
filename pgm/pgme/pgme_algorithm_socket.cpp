// The adapter check that request_hardware runs on a cable with an in-socket programming adapter.
// The socket-adapter support (pgme_socket_adapter) is not built yet: until it is, no adapter can be
// recognised, so the request is refused with the adapter message rather than run unchecked.
#include "pgm/pgme/pgme_algorithm.h"

#include "pgm/pgme/pgme_messages.h"

bool PGME_ALGORITHM::check_socket_adapter()
{
    pgme_post_message(pgme_msg::EPGME_UNSUPPORTED_ADAPTER);
    return false;
}
