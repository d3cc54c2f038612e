// Ordering parts of the device database: the part numbers a device is sold under, each with its
// family, device, ordering code, package, speed grade, temperature grade and traits.
#pragma once

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"

#include <string>
#include <vector>

enum DEV_PART_ENUM : int
{
    DEV_PART_NONE = 0,
};

// Part traits (bit numbers of DEV_PART_RECORD::traits).
enum DEV_PART_TRAIT : int
{
    DEV_PART_TRAIT_PRELIMINARY = 7,     // not offered unless the next trait is also set
    DEV_PART_TRAIT_OFFER_ANYWAY = 8,
};

struct DEV_PART_RECORD_ROW
{
    DEV_PART_ENUM part;
    const char* user_string;            // the ordering part number
    DEV_FAMILY_ENUM family;
    DEV_DEVICE_ENUM device;
    unsigned ordering_code;             // the device record's ordering code
    const char* package;
    const char* speed_grade;
    const char* temperature;            // "commercial", "industrial", ...
    unsigned traits;
};

class DEV_PART_MANAGER
{
public:
    // Appends to `parts` every part that matches all criteria, in table order. Texts compare
    // without regard to case; "ANY" matches everything. The three flags ask for parts that are
    // lead-free, low-power or automotive; false places no condition. True when some part matched.
    static bool filter_part_list(std::vector<DEV_PART_ENUM>* parts, const std::string& family,
                                 const std::string& device, const std::string& package, const std::string& ordering_code,
                                 const std::string& speed_grade, bool lead_free, bool low_power, bool automotive,
                                 const std::string& temperature);
    static bool test_part_trait_of(DEV_PART_ENUM part, int trait);
    static const DEV_PART_RECORD_ROW* get_part(DEV_PART_ENUM part);
};
