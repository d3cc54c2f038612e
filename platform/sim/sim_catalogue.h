// Models that take their sizes from the device database find their part by the name of their
// description line.
#pragma once

#include "platform/devdb/devdb_devices.h"

#include <string>

// Names compare without regard to case.
bool sim_same_name(const char* left, const std::string& right);
// The catalogue row of a part name; null when the database has none.
const DEV_PART_RECORD* sim_find_part(const std::string& name);
