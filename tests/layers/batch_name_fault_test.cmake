# Builds a small tree whose sources break each rule of the batched build once (a file-scope
# `using namespace std`; a name that a namespace brought in by another source's `using namespace`
# declares too, by a using-declaration and in an anonymous namespace; a using-declaration whose name
# another source declares; a type two sources define in their anonymous namespaces; a name two
# namespaces declare that sources of one target bring in) beside what the rules allow, and expects the checker to fail naming exactly those faults by file, line and rule.
# Usage: cmake -DCHECKER=scripts/check_batch_names.sh -DWORK=<scratch folder> -P batch_name_fault_test.cmake
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/cmake/layers.txt "platform/low\nplatform/high  platform/low\n")
file(WRITE ${WORK}/platform/low/low_detail.h [=[
#pragma once
#include <string>
namespace low_detail {
[[noreturn]] inline void report(const char* text, int line) { throw line; }
inline int limit = 3;
}
namespace low_other {
inline void report(const std::string& text, int line) {}
inline void show(int) {}
}
]=])
# The project's own namespace, and a using-declaration of its own member: allowed.
file(WRITE ${WORK}/platform/low/a.cpp [=[
#include "platform/low/low_detail.h"
using namespace low_detail;
using low_detail::limit;
void run_a() { report("a", limit); }
]=])
file(WRITE ${WORK}/platform/low/b.cpp [=[
#include "platform/low/low_detail.h"
using low_other::report;
void run_b() { report("b", __LINE__); }
]=])
# The same entity brought in again is no clash of its own.
file(WRITE ${WORK}/platform/low/b2.cpp [=[
#include "platform/low/low_detail.h"
using low_other::report;
]=])
file(WRITE ${WORK}/platform/low/c.cpp [=[
#include <string>
namespace {
void report(const std::string& text) {}
int limit_of(int x) { return x; }
}
void low_other::show(int) {}
]=])
# A library's namespace at file scope; in a function, a comment or a text it is no fault.
file(WRITE ${WORK}/platform/low/d.cpp [=[
#include <chrono>
using namespace std;
void wait() { using namespace std::chrono; }
// using namespace fmt;
const char* text = "using namespace fmt;";
]=])
file(WRITE ${WORK}/platform/low/e.cpp [=[
#include "platform/low/low_detail.h"
using low_other::show;
]=])
file(WRITE ${WORK}/platform/low/f.cpp [=[
static void show(long) {}
]=])
# A type defined in two sources' anonymous namespaces; one in a named namespace or only declared
# meets neither.
file(WRITE ${WORK}/platform/low/g.cpp [=[
namespace {
struct ROW { int a; };
}
]=])
file(WRITE ${WORK}/platform/low/h.cpp [=[
namespace {
struct ROW { long b; };
}
namespace low_h { struct ROW { char c; }; }
struct ROW;
]=])
# Another target's file-scope names meet none of these.
file(WRITE ${WORK}/platform/high/x.cpp [=[
namespace {
void report(int) {}
void show(long) {}
struct ROW { short d; };
}
]=])
# Two namespaces that sources of one target bring in, with one name in common; a namespace brought
# in twice meets only itself.
file(WRITE ${WORK}/platform/high/high_detail.h [=[
#pragma once
namespace high_one {
inline void check(int) {}
inline void only_one() {}
}
namespace high_two {
inline void check(long) {}
inline void only_two() {}
}
]=])
file(WRITE ${WORK}/platform/high/i.cpp [=[
#include "platform/high/high_detail.h"
using namespace high_one;
]=])
file(WRITE ${WORK}/platform/high/j.cpp [=[
#include "platform/high/high_detail.h"
using namespace high_two;
]=])
file(WRITE ${WORK}/platform/high/k.cpp [=[
#include "platform/high/high_detail.h"
using namespace high_one;
]=])

include(${CMAKE_CURRENT_LIST_DIR}/expect_faults.cmake)
set(batch "in one batch either may take the other's calls (docs/developers.md, batched build)")
set(shared "and namespace low_detail declares it too (platform/low/low_detail.h:4), which platform/low/a.cpp:2 brings in at file scope: ${batch}")
pgm_expect_faults("names that break the rules of the batched build"
    "platform/low/b.cpp:2: declares report at file scope, ${shared}"
    "platform/low/b2.cpp:2: declares report at file scope, ${shared}"
    "platform/low/c.cpp:3: declares report at file scope, ${shared}"
    "platform/low/d.cpp:2: using namespace std at file scope names a namespace this project does not declare, and a batch carries it into the sources after this one (docs/developers.md, batched build)"
    "platform/low/b.cpp:2: brings low_other::report in at file scope, and platform/low/c.cpp:3 declares report at file scope: ${batch}"
    "platform/low/b2.cpp:2: brings low_other::report in at file scope, and platform/low/c.cpp:3 declares report at file scope: ${batch}"
    "platform/low/e.cpp:2: brings low_other::show in at file scope, and platform/low/f.cpp:1 declares show at file scope: ${batch}"
    "platform/high/high_detail.h:7: namespace high_two declares check, and namespace high_one declares it too (platform/high/high_detail.h:3); platform/high/i.cpp:2 brings in high_one and platform/high/j.cpp:2 high_two at file scope: in one batch the name is ambiguous (docs/developers.md, batched build)"
    "platform/low/g.cpp:2: defines ROW in its anonymous namespace, and platform/low/h.cpp:2 defines ROW at file scope too: in one batch the two definitions meet and the batch does not compile (docs/developers.md, batched build)")
