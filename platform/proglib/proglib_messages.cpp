#include "platform/proglib/proglib_messages.h"

#include <iterator>

namespace
{
const unsigned k_ids[] = {PGMIO_MSG_FILE_READ,     PGMIO_MSG_FILE_FORMAT,    PGMIO_MSG_UNKNOWN_DEVICE,
                          PGMIO_MSG_DEVICE_MISMATCH, PGMIO_MSG_UNSUPPORTED_FILE, PGMIO_MSG_NO_DEVICE,
                          PGMIO_MSG_CDF_SYNTAX,    PGMIO_MSG_FILE_WRITE,     PGMIO_MSG_NO_DATA,        PGMIO_MSG_ELEMENT_NO_DEVICE};
const MSG_POST_TYPE k_kinds[] = {MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR,
                                 MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR};
static_assert(std::size(k_ids) == std::size(k_kinds));

const MSG_ID_REGISTRAR s_registrar(k_ids, k_kinds, std::size(k_ids));
}
