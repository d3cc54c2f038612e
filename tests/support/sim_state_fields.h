// What a cable's device models hold, field by field, for tests that compare a run's words with the
// change the run made.
#pragma once

#include "platform/sim/sim_world.h"

#include <map>
#include <set>
#include <string>

// Each field and memory of the cable's state by name ("d2.qspi0.array"), with what the state text
// holds of it (a memory's runs follow its line).
std::map<std::string, std::string> sim_state_fields(SIM_CABLE& cable);
// The names of the fields that differ between two states of a cable.
std::set<std::string> sim_changed_fields(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after);
// The chain positions (from 0) whose fields are among `fields`.
std::set<unsigned> sim_changed_devices(const std::set<std::string>& fields);
