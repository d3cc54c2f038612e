// User and debug texts of the device database's records.
#pragma once

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/devdb/devdb_parts.h"

#include <string>

// The family's debug text ("ZEB10"); empty for an unknown family.
std::string dstr_get_debug_string(DEV_FAMILY_ENUM family);
// The family's user text ("Zeb 10"); empty for an unknown family.
std::string dstr_get_user_string(DEV_FAMILY_ENUM family);
// A device's name as users see it (upper case: "AR5C10"); empty for an unknown device code.
std::string dstr_get_user_string(DEV_DEVICE_ENUM device);
// An ordering part's number ("AR5C10F256C6"); empty for an unknown part.
std::string dstr_get_user_string(DEV_PART_ENUM part);
