#include "platform/sim/sim_catalogue.h"

#include <algorithm>
#include <cctype>

bool sim_same_name(const char* left, const std::string& right)
{
    return std::equal(right.begin(), right.end(), left, left + std::char_traits<char>::length(left),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
}

const DEV_PART_RECORD* sim_find_part(const std::string& name)
{
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
        if (sim_same_name(part.name, name))
            return &part;
    return nullptr;
}
