// What the sources of the NAND loader share: node modes, NAND commands and the message helpers.
#pragma once

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"

#include <cstdint>

namespace npfl_detail
{
constexpr unsigned MODE_IDLE = 0, MODE_INFO = 1, MODE_DATA_IN = 2, MODE_DATA_OUT = 3, MODE_COMMAND = 4,
                   MODE_ADDRESS = 5, MODE_HEADER = 6;

constexpr uint8_t CMD_READ = 0x00;
constexpr uint8_t CMD_READ_SECOND_HALF = 0x01;
constexpr uint8_t CMD_READ_SPARE = 0x50;
constexpr uint8_t CMD_PROGRAM = 0x80;
constexpr uint8_t CMD_PROGRAM_CONFIRM = 0x10;

// The table's copy in the same block when it fits one page.
constexpr uint32_t BBT_COPY_PAGE = 16;

// The name the loader's sources report a broken invariant under (pgme_internal_error).
constexpr const char* NPFL_ALGORITHM_SOURCE = "pgm/pgme/pgme_npfl_algorithm";

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    pgme_debug_print(2, "%s", safe_format(format, args...).c_str());
}

inline void post(MSG_POST* message)
{
    if (message != nullptr)
        message->post();
    delete message;
}

template <typename... ARGS>
void post_status(const char* format, const ARGS&... args)
{
    post(new_ipgme_jbi_message(safe_format(format, args...)));
}
} // namespace npfl_detail
