/*
 * Holds two constant tables keyed by device code and searches them linearly, one lookup for each
 * table. Devices 322, 323, 324 and 769 have a row in both, so a caller needs both lookups for
 * them; the other five have a programming record alone. The pointers returned refer to static
 * data: they stay valid for the whole run and must not be freed.
 */
#include "platform/devdb/devdb_kq1.h"

namespace
{
// Set in the flags of each record except that of device 402, which is also the one with a nonzero
// bulk erase value.
constexpr std::uint32_t TIMING_CODES_VALID = 0x40000;

// clang-format off
constexpr DEV_KQ1_RECORD k_kq1_records[] = {
    // device, B, G, rows, L, flags, polarity, bulk erase, silicon ID, revision
    {static_cast<DEV_DEVICE_ENUM>(400), 4,  5, 12, 16, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '1', 'A', '3', '2', ' ', ' '}, 1},
    {static_cast<DEV_DEVICE_ENUM>(401), 8,  4, 10, 16, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '1', 'B', '6', '4', ' ', ' '}, 2},
    {static_cast<DEV_DEVICE_ENUM>(402), 8,  6, 14, 16, 0,                  0, 12, {'K', 'Q', '1', 'C', '1', '2', '8', ' '}, 3},
    {static_cast<DEV_DEVICE_ENUM>(755), 16, 3, 20, 24, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '1', 'B', '1', '2', '8', ' '}, 4},
    {static_cast<DEV_DEVICE_ENUM>(756), 32, 7, 16, 20, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '1', 'C', '2', '5', '6', ' '}, 0x85},
    // In a socket adapter: eight blocks, so a column word goes out on eight data pins.
    {static_cast<DEV_DEVICE_ENUM>(322), 8,  0, 12, 16, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '2', 'A', '3', '2', ' ', ' '}, 1},
    {static_cast<DEV_DEVICE_ENUM>(323), 8,  0, 24, 16, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '2', 'A', '6', '4', ' ', ' '}, 3},
    {static_cast<DEV_DEVICE_ENUM>(324), 8,  0, 12, 16, TIMING_CODES_VALID, 0, 0,  {'K', 'Q', '2', 'B', '3', '2', ' ', ' '}, 4},
    {static_cast<DEV_DEVICE_ENUM>(769), 8,  0, 150, 16, TIMING_CODES_VALID, 0, 0, {'K', 'Q', '2', 'B', '6', '4', ' ', ' '}, 2},
};

// The second verify voltage applies from row 89. Of these four devices just 769, with 150 rows,
// gets that far.
constexpr DEV_KQ2_SUPPLY_RECORD k_kq2_supplies[] = {
    // device, Vcc, read, verify, blank-check, socket, programming-file entries
    {static_cast<DEV_DEVICE_ENUM>(322), 5000, 5000, {4500, 0}, {5000, 0}, {5000, 6200, 12500, 5000}, 2},
    {static_cast<DEV_DEVICE_ENUM>(323), 5000, 5000, {4500, 0}, {5000, 0}, {5000, 6200, 12500, 5000}, 2},
    {static_cast<DEV_DEVICE_ENUM>(324), 5000, 5000, {4500, 5500}, {5000, 4800}, {5000, 6200, 12500, 5000}, 1},
    {static_cast<DEV_DEVICE_ENUM>(769), 5000, 5000, {4500, 5500}, {5000, 4800}, {5000, 6200, 12500, 5000}, 1},
};
// clang-format on
} // namespace

const DEV_KQ2_SUPPLY_RECORD* devdb_get_kq2_supply_record(DEV_DEVICE_ENUM device)
{
    for (const DEV_KQ2_SUPPLY_RECORD& record : k_kq2_supplies)
        if (record.device == device)
            return &record;
    return nullptr;
}

// The record's silicon_id fills all eight characters without a terminator, so compare it by length
// and not as a C string.
const DEV_KQ1_RECORD* devdb_get_kq1_record(DEV_DEVICE_ENUM device)
{
    for (const DEV_KQ1_RECORD& record : k_kq1_records)
        if (record.device == device)
            return &record;
    return nullptr;
}
