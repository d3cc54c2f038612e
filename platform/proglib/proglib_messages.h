// Messages of the programmer I/O library. Each is posted with the file or chain description it
// concerns, so a user can tell which input was refused.
#pragma once

#include "platform/corelib/corelib_messages.h"

#include <string>

enum PGMIO_MSG_ID : unsigned
{
    PGMIO_MSG_FILE_READ = 213001,
    PGMIO_MSG_FILE_FORMAT = 213002,
    PGMIO_MSG_UNKNOWN_DEVICE = 213003,
    PGMIO_MSG_DEVICE_MISMATCH = 213004,
    PGMIO_MSG_UNSUPPORTED_FILE = 213005,
    PGMIO_MSG_NO_DEVICE = 213006,
    PGMIO_MSG_CDF_SYNTAX = 213007,
    PGMIO_MSG_FILE_WRITE = 213008,
    PGMIO_MSG_NO_DATA = 213009,
    PGMIO_MSG_ELEMENT_NO_DEVICE = 213010,
    PGMIO_MSG_CDF_READ = 213011,
    PGMIO_MSG_IPS_SYNTAX = 213012,
    PGMIO_MSG_IPS_READ = 213013,
    PGMIO_MSG_FUSE_FILE = 213014,
};

// Message literals (text / identifier).
#define EPGMIO_FILE_READ "Can't read programming file %1!s!: %2!s!/EPGMIO_FILE_READ"
#define EPGMIO_FILE_FORMAT "Programming file %1!s! is corrupt or truncated: %2!s!/EPGMIO_FILE_FORMAT"
#define EPGMIO_UNKNOWN_DEVICE "Device %2!s! named in %1!s! is not a known device/EPGMIO_UNKNOWN_DEVICE"
#define EPGMIO_DEVICE_MISMATCH \
    "Programming file %1!s! is for device %2!s!, but the chain element holds device %3!s!/EPGMIO_DEVICE_MISMATCH"
#define EPGMIO_UNSUPPORTED_FILE "File %1!s! is not a supported programming file/EPGMIO_UNSUPPORTED_FILE"
#define EPGMIO_NO_DEVICE "No device is known for programming file %1!s!/EPGMIO_NO_DEVICE"
#define EPGMIO_CDF_SYNTAX "Error in chain description %1!s! line %2!d!: %3!s!/EPGMIO_CDF_SYNTAX"
#define EPGMIO_FILE_WRITE "Can't write file %1!s!/EPGMIO_FILE_WRITE"
#define EPGMIO_FILE_WRITE_REFUSED "Can't write file %1!s!: %2!s!/EPGMIO_FILE_WRITE"
#define EPGMIO_ELEMENT_NO_DEVICE "Device %1!d! of the chain has no device record; %2!s! not written/EPGMIO_ELEMENT_NO_DEVICE"
#define EPGMIO_CDF_READ "Can't read chain description %1!s!: %2!s!/EPGMIO_CDF_READ"
#define EPGMIO_IPS_SYNTAX "Error in I/O pin-state file %1!s! line %2!d!: %3!s!/EPGMIO_IPS_SYNTAX"
#define EPGMIO_IPS_READ "Can't read I/O pin-state file %1!s!: %2!s!/EPGMIO_IPS_READ"
#define EPGMIO_FUSE_FILE "Fuse file %1!s! is refused: %2!s!/EPGMIO_FUSE_FILE"
#define EPGMIO_NO_DATA "Device %1!d! has no programming data/EPGMIO_NO_DATA"

// Posts an error message of the library.
template <typename... ARGS>
void pgmio_post_error(unsigned id, const char* literal, const ARGS&... args)
{
    MSG_E message;
    message.fill_args(literal, args...);
    message.set_id(id);
    message.post();
}

// Posts that a file could not be written, with the writer's reason when it gave one.
inline void pgmio_post_write_error(const std::string& path, const std::string& reason)
{
    if (reason.empty())
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, path);
    else
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE_REFUSED, path, reason);
}
