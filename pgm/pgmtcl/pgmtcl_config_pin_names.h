// Names of configuration schemes and of the functions of a device's SDM pins, read by the reports.
#pragma once

#include <array>
#include <map>
#include <string>

// Indexed by the configuration-scheme index; readers bound the index themselves.
extern const std::array<std::string, 26> config_scheme_names;
// Pin-function code to name.
extern const std::map<int, std::string> sdm_pin_function_names;
// Pin names of the x8 streaming interface and of active serial x4, indexed by SDM pin number.
extern const std::array<std::string, 16> tlst_x8_pin_names;
extern const std::array<std::string, 16> as_x4_pin_names;
