#pragma once
// What the tests of the SDM utility do with it directly: send one command, the header built from its
// code and argument count, and take the message a failed call left pending.

#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"

#include <cstdint>
#include <string>
#include <vector>

// Sends code with args; the response words go to *response when one is given.
bool sdm_util_send(PGMALGO_DO_SDM_UTIL& util, uint32_t code, std::vector<uint32_t> args,
                   std::vector<uint32_t>* response = nullptr);
// The pending message's identifier ("" when none), the message released as the callers do.
std::string sdm_util_take_pending(PGMALGO_DO_SDM_UTIL& util);
