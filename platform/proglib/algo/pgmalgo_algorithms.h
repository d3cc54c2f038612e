#pragma once
// Factories of the library's algorithm classes, one source each; PGMALGO::create_algo_object picks
// one by engine type.

#include "platform/proglib/algo/pgmalgo.h"

PGMALGO* pgmalgo_new_config_algorithm(const PGMALGO_CREATE_ARGS& args);       // 0, 1, 19
PGMALGO* pgmalgo_new_qspi_algorithm(const PGMALGO_CREATE_ARGS& args);         // 2, 8, 24
PGMALGO* pgmalgo_new_sdmmc_algorithm(const PGMALGO_CREATE_ARGS& args);        // 10
PGMALGO* pgmalgo_new_internal_config_algorithm(const PGMALGO_CREATE_ARGS& args); // 20
PGMALGO* pgmalgo_new_trace_algorithm(const PGMALGO_CREATE_ARGS& args);        // 18
PGMALGO* pgmalgo_new_security_algorithm(const PGMALGO_CREATE_ARGS& args);     // 3..7, 9, 11..17, 23
