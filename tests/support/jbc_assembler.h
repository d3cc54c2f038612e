// The byte-code assembler for tests: the platform's, under the name the tests use.
#pragma once

#include "platform/proglib/proglib_jbc_assembler.h"

namespace pgmtest_jbc = pgmio_jbc;
