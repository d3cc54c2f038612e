// What each operation bit does to a device's state, written once from what the operation means,
// and the device's state read in the form the expectation is stated in.
//
// program       the memory holds the file (where the road erases with its program, nothing of what
//               the device held before survives in the area the file reaches; a road that programs
//               without erasing, as a one-time device does, only clears bits: before AND file)
// erase         the asked area blank, and beyond it only what the road's erase unit takes
// blank-check,
// verify,
// examine,
// checksum      nothing changes (a blank-check or verify of other data fails, and changes nothing)
// secure        the security bits set and every programmed bit kept: bits only go from 1 to 0,
//               few of them, and some do
// pin hold      the pins held while the device is in ISP: nothing it keeps changes
// special op,
// debug trace   nothing the device keeps changes
//
// The stages run in the engine's fixed order (erase, examine, blank-check, program, verify,
// secure), so a read that fails leaves what the stages before it did.
#pragma once

#include "platform/sim/sim_world.h"

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

enum class PGMTEST_EFFECT
{
    WRITES_FILE,
    ERASES,
    READS,
    SECURES,
    HOLDS_PINS,
    RECORD_ONLY,
};

struct PGMTEST_OPERATION_ORACLE
{
    unsigned bit;
    PGMTEST_EFFECT effect;
    const char* done;   // how a run's line words it done (the device's own work)
};

// Every operation bit a description can ask, in the order the stages run.
std::span<const PGMTEST_OPERATION_ORACLE> pgmtest_operation_oracle();
// The bit's row; null for a bit the oracle does not know.
const PGMTEST_OPERATION_ORACLE* pgmtest_oracle_of(unsigned bit);

// One memory of a device: its size, erased value and the 4 KiB pages holding another byte.
struct PGMTEST_MEMORY
{
    static constexpr std::uint64_t PAGE = 4096;
    std::uint64_t size = 0;
    std::uint8_t erased = 0xFF;
    std::map<std::uint64_t, std::vector<std::uint8_t>> pages;   // by page number

    std::uint8_t at(std::uint64_t address) const;
    void set(std::uint64_t address, std::uint8_t value);
    std::vector<std::uint8_t> bytes(std::uint64_t address, std::size_t n) const;
    bool operator==(const PGMTEST_MEMORY& other) const;
};

// What one device (with its hub's nodes), the active-serial flash or the socket's device keeps:
// memories by name and every other field as its state text gives it, names without the scope's
// prefix ("node0.cs0.memory", "isp").
struct PGMTEST_DEVICE_STATE
{
    std::map<std::string, PGMTEST_MEMORY> memories;
    std::map<std::string, std::string> fields;
};
// The scope: "d<N>" for the chain's device N, "as" for the active-serial header, "socket".
PGMTEST_DEVICE_STATE pgmtest_device_state(SIM_CABLE& cable, const std::string& scope);

// A run of bytes of one of the device's memories: the area a road's erase and program reach (the
// asked flash block widened to the road's erase unit). No area at all: the whole device.
struct PGMTEST_AREA
{
    std::string memory;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// What the oracle expects of a run of `mask` on a device that held `before`, given what a program
// of the file leaves on a blank device (`programmed`) and the blank device (`blank`), over `area`.
// `erases` says whether the road's program erases first; the `ignored` fields are those the history
// of runs changes (counters), which no read compares.
struct PGMTEST_EXPECTATION
{
    PGMTEST_DEVICE_STATE state;
    bool secured = false;      // the state is before a secure, which programs a few further bits
    bool succeeds = true;      // false: a read finds other data and the run fails there
    // A program without erase that cannot take the file: each byte may also hold what it held
    // before the program (the run stopped part way).
    std::map<std::string, PGMTEST_MEMORY> partly_from;
};
PGMTEST_EXPECTATION pgmtest_expected_state(unsigned mask, const PGMTEST_DEVICE_STATE& before,
                                           const PGMTEST_DEVICE_STATE& programmed, const PGMTEST_DEVICE_STATE& blank,
                                           const std::vector<PGMTEST_AREA>& area, bool erases,
                                           const std::set<std::string>& ignored);

// Why the device's state after a run is not what was expected (empty when it is), fields named in
// `ignored` aside.
std::string pgmtest_state_fault(const PGMTEST_EXPECTATION& expected, const PGMTEST_DEVICE_STATE& after,
                                const std::set<std::string>& ignored);
