/*
 * Finds values by name in maps the caller owns, keeping no state of its own. Both lookups check
 * the name's length before searching, and a miss ends in the shared error report unless the
 * integer lookup may return its fallback.
 */
#include "h/pgm_ddb_struct_auto_export.h"

#include "h/pgm_safe_format.h"
#include "platform/corelib/corelib_messages.h"

namespace {

const char* const DDB_EXPORT_MODULE = "PGMTCL";
const char* const DDB_EXPORT_SOURCE = "pgm_ddb_struct_auto_export";

void check_name(const std::string& name)
{
    if (name.empty() || name.size() > 255)
        MSG_INTERNAL_ERROR::report("name.size() > 0 && name.size() < 256",
                                   DDB_EXPORT_MODULE, DDB_EXPORT_SOURCE, __LINE__);
}

[[noreturn]] void report_missing(const std::string& name)
{
    MSG_INTERNAL_ERROR::report(safe_format("Cannot locate name %s", name.c_str()),
                               DDB_EXPORT_MODULE, DDB_EXPORT_SOURCE, __LINE__);
}

} // namespace

int lookup_named_int(const std::map<std::string, int32_t>& values, const std::string& name, bool* found,
                     bool allow_missing, int fallback)
{
    check_name(name);
    // Cleared before the search, so a miss that returns the fallback cannot leave an earlier true
    // in the caller's flag.
    if (found)
        *found = false;
    const auto value = values.find(name);
    if (value != values.end()) {
        if (found)
            *found = true;
        return value->second;
    }
    if (!allow_missing)
        report_missing(name);
    return fallback;
}

std::vector<unsigned char> lookup_named_bytes(const std::map<std::string, std::vector<unsigned char>>& values,
                                              const std::string& name)
{
    check_name(name);
    const auto value = values.find(name);
    if (value == values.end())
        report_missing(name);
    // The iterator is valid here only because report_missing never returns; otherwise a miss would
    // dereference end().
    return value->second;
}
