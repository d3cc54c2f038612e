// The headers most test programs read, compiled once for all of them when PGM_PCH is on
// (clang builds). Only headers that stand on their own belong here: every test source still
// includes what it uses, and the g++ build, without this file, checks that it does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_world.h"
#include "tests/support/message_recorder.h"
#include "tests/support/proglib_files.h"
#include "tests/support/sim_worlds.h"
