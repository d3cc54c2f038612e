// User and debug texts of the device database's records.
#pragma once

#include "platform/devdb/devdb_families.h"

#include <string>

// The family's debug text ("ZEB10"); empty for an unknown family.
std::string dstr_get_debug_string(DEV_FAMILY_ENUM family);
// The family's user text ("Zeb 10"); empty for an unknown family.
std::string dstr_get_user_string(DEV_FAMILY_ENUM family);
