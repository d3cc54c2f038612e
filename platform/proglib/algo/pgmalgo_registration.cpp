// Operation keys of registered algorithms, their data-base flags, and the library's flags for an
// element's operation mask.
#include "platform/proglib/algo/pgmalgo.h"

#include "platform/devdb/devdb_families.h"
#include "platform/devdb/devdb_strings.h"

#include <algorithm>
#include <iterator>

namespace {

// Operations a key can name: the element operation-mask bit it answers and the library flags it
// carries into a run.
struct OPERATION_ROW {
    const char* name;
    uint32_t mask_bit;
    uint32_t flags;
};

constexpr OPERATION_ROW OPERATIONS[] = {
    {"PROGRAM", 0x1, PGMALGO_FLAG_PROGRAM | PGMALGO_FLAG_INPUT},
    {"VERIFY", 0x2, PGMALGO_FLAG_VERIFY | PGMALGO_FLAG_INPUT},
    {"BLANK_CHECK", 0x4, PGMALGO_FLAG_BLANK_CHECK},
    {"EXAMINE", 0x8, PGMALGO_FLAG_EXAMINE | PGMALGO_FLAG_READ_BACK},
    {"SECURE", 0x10, PGMALGO_FLAG_SECURE},
    {"ISP_CLAMP", 0x40, PGMALGO_FLAG_ISP_CLAMP},
    {"ERASE", 0x80, PGMALGO_FLAG_ERASE},
    {"RUN", 0x800, 0},
    {"TRACE", 0x1000, 0},
    // Attestation flows, inserted by the engine with their full keys.
    {"CREATE_RELOAD", 0, 0},
    {"GENERATE_VPCS_URL", 0, PGMALGO_FLAG_READ_BACK},
};

// Which operations each engine type serves, and which of them share one combined run.
struct ENGINE_ROW {
    PGMALGO_ENGINE_TYPE type;
    uint32_t served_mask;
    uint32_t combined_mask;
};

constexpr uint32_t FLASH_OPS = 0x1 | 0x2 | 0x4 | 0x8 | 0x80;
constexpr ENGINE_ROW ENGINES[] = {
    {PGMALGO_ENGINE_CONFIG, 0x1, 0},
    {PGMALGO_ENGINE_PR, 0x1, 0},
    {PGMALGO_ENGINE_QSPI, FLASH_OPS, 0x1 | 0x2 | 0x4 | 0x80},
    {PGMALGO_ENGINE_SPECIAL_OP, 0x800, 0},
    {PGMALGO_ENGINE_AKF_VOLATILE, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_AKF, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_FUSE_VOLATILE, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_FUSE, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_GENERIC_FLASH, FLASH_OPS, 0x1 | 0x2 | 0x4 | 0x80},
    {PGMALGO_ENGINE_CERT, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_SDMMC, FLASH_OPS, 0x1 | 0x2 | 0x4 | 0x80},
    {PGMALGO_ENGINE_CCERT, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_PUF, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_WKEY, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_DEVICE_INFO, 0x8, 0},
    {PGMALGO_ENGINE_CCERT_FIPS, 0x1 | 0x8, 0},
    {PGMALGO_ENGINE_VOLATILE_PROGRAM, 0x1, 0},
    {PGMALGO_ENGINE_DEBUG_TRACE, 0x1000, 0},
    {PGMALGO_ENGINE_SOF_CONFIG, 0x1, 0},
    {PGMALGO_ENGINE_INTERNAL_CONFIG, FLASH_OPS | 0x40, 0x1 | 0x2 | 0x4 | 0x80 | 0x40},
    {PGMALGO_ENGINE_TEST_DEVICE, 0x1, 0},
    {PGMALGO_ENGINE_OTHER_FLASH, FLASH_OPS, 0x1 | 0x2 | 0x4 | 0x80},
};

const ENGINE_ROW* engine_row(PGMALGO_ENGINE_TYPE type)
{
    const auto row = std::find_if(std::begin(ENGINES), std::end(ENGINES),
                                  [type](const ENGINE_ROW& r) { return r.type == type; });
    return row == std::end(ENGINES) ? nullptr : row;
}

const OPERATION_ROW* operation_row(const std::string& name)
{
    const auto row = std::find_if(std::begin(OPERATIONS), std::end(OPERATIONS),
                                  [&name](const OPERATION_ROW& r) { return name == r.name; });
    return row == std::end(OPERATIONS) ? nullptr : row;
}

PGMALGO_ENGINE_TYPE engine_type_of_name(const std::string& name)
{
    for (int t = 0; t < PGMALGO_ENGINE_COUNT; ++t)
        if (PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TYPE(t)) == name)
            return PGMALGO_ENGINE_TYPE(t);
    return PGMALGO_ENGINE_RESERVED;
}

// The library's algorithms serve SDM devices: a family that the device database knows to be
// configured another way (over JTAG into SRAM, ...) has none. Prefixes that name no family
// ("GENERIC") are served.
// The internal configuration flash is served only for families that have one.
bool family_served(const std::string& base_key, PGMALGO_ENGINE_TYPE engine_type)
{
    const std::string prefix = base_key.substr(0, base_key.find(':'));
    for (int code = DEV_FAMILY_NONE + 1; code < DEV_FAMILY_LIMIT; ++code) {
        const auto family = static_cast<DEV_FAMILY_ENUM>(code);
        if (!prefix.empty() && dstr_get_debug_string(family) == prefix)
            return DEV_FAMILY_MANAGER::test_trait_of(family, DEV_TRAIT_SDM) &&
                   (engine_type != PGMALGO_ENGINE_INTERNAL_CONFIG ||
                    DEV_FAMILY_MANAGER::test_trait_of(family, DEV_TRAIT_INTERNAL_CONFIG_FLASH));
    }
    return true;
}

} // namespace

void PGMALGO::gen_operation_keys(uint32_t flags, const std::string& base_key, PGMALGO_ENGINE_TYPE engine_type,
                                 std::map<std::string, PGMALGO_ENGINE_TYPE>* keys)
{
    const ENGINE_ROW* row = engine_row(engine_type);
    if (!keys || !row || !family_served(base_key, engine_type))
        return;
    // A device-information read has no operation of its own in the mask it is registered with.
    if (engine_type == PGMALGO_ENGINE_DEVICE_INFO && flags != 0)
        flags |= 0x8;
    for (const OPERATION_ROW& op : OPERATIONS)
        if (op.mask_bit && (flags & op.mask_bit) && (row->served_mask & op.mask_bit))
            keys->emplace(base_key + op.name, engine_type);
}

PGMALGO_DB_INFO PGMALGO::get_algo_db_info(const std::string& key)
{
    PGMALGO_DB_INFO info;
    const size_t last = key.rfind(':');
    if (last == std::string::npos)
        return info;
    const size_t before = key.rfind(':', last == 0 ? 0 : last - 1);
    const std::string type_name = before == std::string::npos ? "" : key.substr(before + 1, last - before - 1);
    info.operation = key.substr(last + 1);
    info.engine_type = engine_type_of_name(type_name);
    const OPERATION_ROW* op = operation_row(info.operation);
    if (!op)
        return info;
    info.mask_bit = op->mask_bit;
    uint32_t flags = op->flags;
    const ENGINE_ROW* row = engine_row(info.engine_type);
    if (row && (row->combined_mask & op->mask_bit))
        flags |= PGMALGO_FLAG_COMBINED;
    info.flags = static_cast<int>(flags);
    return info;
}

uint32_t PGMALGO::get_operation_flags(uint32_t operation_mask)
{
    uint32_t flags = 0;
    for (const OPERATION_ROW& op : OPERATIONS)
        if (op.mask_bit && op.mask_bit <= 0x80 && (operation_mask & op.mask_bit))
            flags |= op.flags & ~(PGMALGO_FLAG_INPUT | PGMALGO_FLAG_READ_BACK);
    return flags;
}

void PGMALGO::reverse_data_bytes(const uint8_t* source, uint8_t* destination, uint64_t n)
{
    if (!source || !destination)
        return;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b = source[i];
        b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
        destination[i] = b;
    }
}

void PGMALGO::create_emu_bitstream(unsigned char** data, unsigned long* size)
{
    if (data)
        *data = nullptr;
    if (size)
        *size = 0;
}
