# Builds a small tree whose table puts "low" under "high", with one include that follows the layers,
# one against them and one into a folder without a row, and expects the checker to fail naming the
# two faults by file, line and rule, and nothing else.
# Usage: cmake -DCHECKER=scripts/check_layers.sh -DWORK=<scratch folder> -P layer_fault_test.cmake
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/cmake/layers.txt "platform/low\nplatform/high  platform/low\n")
file(WRITE ${WORK}/platform/low/low.h "#pragma once\n\n#include \"platform/high/high.h\"\n")
file(WRITE ${WORK}/platform/low/low.cpp "#include \"platform/low/low.h\"\n#include <vector>\n")
file(WRITE ${WORK}/platform/high/high.h "#pragma once\n#include \"platform/low/low.h\"\n#include \"platform/side/side.h\"\n")
file(WRITE ${WORK}/platform/side/side.h "#pragma once\n")

include(${CMAKE_CURRENT_LIST_DIR}/expect_faults.cmake)
pgm_expect_faults("an include against the layers"
    "platform/low/low.h:3: includes platform/high/high.h: platform/low may not use platform/high (cmake/layers.txt)"
    "platform/high/high.h:3: includes platform/side/side.h, whose folder has no row in cmake/layers.txt"
    "platform/side/side.h: platform/side has no row in cmake/layers.txt")
