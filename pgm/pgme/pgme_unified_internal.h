// What the sources of PGME_UNIFIED_ALGORITHM share: its debug channel and the name its internal errors go by.
#pragma once

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"

#include <string>

namespace pgme_unified {

constexpr int FLASH_FAMILY_QSPI = 10;
constexpr int FLASH_FAMILY_SDMMC = 60;

inline void debug(const std::string& text) { pgme_debug_print(2, "%s", text.c_str()); }

// The start of the library's operation keys for a device: its family's name, or GENERIC.
std::string key_prefix(const ZOZ_EZIICE& device);

// The name its sources report a broken invariant under (pgme_internal_error).
constexpr const char* UNIFIED_ALGORITHM_SOURCE = "pgm/pgme/pgme_unified_algorithm";

// 21837: a user's file that a run cannot use.
inline void post_corrupted_file(const FIO_PATH& path)
{
    MSG_E* message = new_epgme_corrupted_file(path.fullpath());
    message->post();
    delete message;
}

} // namespace pgme_unified
