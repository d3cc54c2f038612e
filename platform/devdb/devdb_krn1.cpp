#include "platform/devdb/devdb_krn1.h"

namespace
{
constexpr std::uint32_t FIRST_BLOCK_BIT = 0x2000;

// The silicon ID's characters, then its revision byte.
constexpr DEV_KRN1_SIGNATURE_READ k_krn1_signature[] = {{0x0900, 8}, {0x0901, 1}};

// clang-format off
constexpr DEV_KRN1_CANDIDATE k_krn1c4_candidates[] = {
    // silicon ID, revision, flags, program value, block header, polarity, z, group a
    {{'K', 'R', 'N', '1', 'C', '4', ' ', ' '}, 0x01, FIRST_BLOCK_BIT, 0x0C80, 0x00A5, 1, 0x0030, 0x0105},
    {{'K', 'R', 'N', '1', 'C', '4', 'B', ' '}, 0x03, FIRST_BLOCK_BIT, 0x0D48, 0x005A, 1, 0x0034, 0x0110},
};

constexpr DEV_KRN1_RECORD k_krn1_records[] = {
    // device, blocks, words per block, forced block, forced mask, signature, candidates
    {static_cast<DEV_DEVICE_ENUM>(320), 2048, 128, 2, 0xF000, k_krn1_signature, k_krn1c4_candidates},
};
// clang-format on
} // namespace

const DEV_KRN1_RECORD* devdb_get_krn1_record(DEV_DEVICE_ENUM device)
{
    for (const DEV_KRN1_RECORD& record : k_krn1_records)
        if (record.device == device)
            return &record;
    return nullptr;
}
