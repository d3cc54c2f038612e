// Models that take their sizes from the device database find their part by the name of their
// description line.
#pragma once

#include "platform/devdb/devdb_devices.h"

#include <string>

// Names compare without regard to case.
bool sim_same_name(const char* left, const std::string& right);
// The catalogue row of a part name; null when the database has none.
const DEV_PART_RECORD* sim_find_part(const std::string& name);
// Boundary-scan cells of a part (0 when the database describes none).
unsigned sim_boundary_cells(const std::string& name);
// The word address of a flash CPLD's silicon ID: 32 words past the end of its user flash (the
// part's user memory block); 0 for a part without one.
unsigned sim_flash_cpld_siid_address(const std::string& name);
