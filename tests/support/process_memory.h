// The memory of this process as the kernel reports it (/proc/self/status), for the tests and
// benches that watch it grow.
#pragma once

#include <fstream>
#include <string>

// A field of /proc/self/status in KB ("VmRSS" resident now, "VmHWM" the peak); -1 when absent.
inline long pgmtest_status_kb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    const std::string head = field + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(head, 0) == 0)
            return std::stol(line.substr(head.size()));
    return -1;
}
