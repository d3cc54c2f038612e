/*
 * Registers the listed message identifiers as errors through one static object, built during
 * static initialization.
 */
#include "platform/proglib/proglib_messages.h"

#include <iterator>

namespace
{
// Every message of the library is an error.
constexpr unsigned k_ids[] = {
    PGMIO_MSG_FILE_READ,      PGMIO_MSG_FILE_FORMAT, PGMIO_MSG_UNKNOWN_DEVICE, PGMIO_MSG_DEVICE_MISMATCH,
    PGMIO_MSG_UNSUPPORTED_FILE, PGMIO_MSG_NO_DEVICE, PGMIO_MSG_CDF_SYNTAX,     PGMIO_MSG_FILE_WRITE,
    PGMIO_MSG_NO_DATA,        PGMIO_MSG_ELEMENT_NO_DEVICE, PGMIO_MSG_CDF_READ,
    PGMIO_MSG_IPS_SYNTAX,     PGMIO_MSG_IPS_READ,
};

struct REGISTRATION
{
    MSG_POST_TYPE kinds[std::size(k_ids)];
    MSG_ID_REGISTRAR registrar;

    // Members are initialized in declaration order, so kinds must stay declared before registrar:
    // fill() writes into it while the registrar's arguments are evaluated. kinds[i] belongs to
    // k_ids[i].
    REGISTRATION() : kinds{}, registrar(k_ids, fill(kinds), std::size(k_ids)) {}

    static const MSG_POST_TYPE* fill(MSG_POST_TYPE* out)
    {
        for (std::size_t i = 0; i < std::size(k_ids); ++i)
            out[i] = MSG_ERROR;
        return out;
    }
};

const REGISTRATION s_registration;
}
