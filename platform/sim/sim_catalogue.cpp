/*
 * Finds a part by name, then uses its device to reach the boundary-scan or user-memory records. A
 * miss at either step gives 0, so callers cannot tell an unknown part from one without that
 * record.
 */
#include "platform/sim/sim_catalogue.h"

#include "platform/devdb/devdb_bsr.h"

#include <algorithm>
#include <cctype>
#include <span>

bool sim_same_name(const char* left, const std::string& right)
{
    // The four-iterator form also compares lengths, so a mere prefix does not match.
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

unsigned sim_boundary_cells(const std::string& name)
{
    const DEV_PART_RECORD* part = sim_find_part(name);
    const DEV_BSR_RECORD* bsr = part ? devdb_get_bsr_record(part->device) : nullptr;
    return bsr ? bsr->cells : 0;
}

unsigned sim_flash_cpld_siid_address(const std::string& name)
{
    constexpr unsigned SIID_PAST_USER_FLASH = 32;
    const DEV_PART_RECORD* part = sim_find_part(name);
    const auto blocks = part ? devdb_get_user_memory_blocks(part->device) : std::span<const DEV_USER_MEMORY_BLOCK>{};
    if (blocks.empty())
        return 0;
    // Only the first block counts, in 16-bit words: 8192 bits at address 0 give 0 + 512 + 32 =
    // 544.
    return blocks.front().start_word_address + blocks.front().size_bits / 16 + SIID_PAST_USER_FLASH;
}
