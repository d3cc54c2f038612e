// Part numbers of the simulated parallel flash table, and the model options that choose one.
#pragma once

#include <map>
#include <string>

enum PFL_PART : unsigned
{
    VK16_128 = 0,
    AMD16_128 = 1,
    AMD16_128_TOP = 2,
    K27_512 = 3,
    VK8_16 = 4,
    VX32_64 = 5,
    VK16_256 = 6,
    VK16_DUAL_512 = 7,
    VK16_UNKNOWN = 8,
};

inline std::map<std::string, std::string> pfl_part(unsigned number)
{
    return {{"part", std::to_string(number)}};
}
