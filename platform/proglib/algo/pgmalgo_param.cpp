/*
 * Allocates parameters for named library functions and puts each in its owner's list; with a null
 * owner the caller alone holds the pointer and must release it.
 */
#include "platform/proglib/algo/pgmalgo.h"

PGMALGO_PARAM* PGMALGO_PARAM::adopt(PGMALGO* owner, PGMALGO_PARAM* param)
{
    if (owner)
        owner->m_params.emplace_back(param);
    return param;
}

PGMALGO_PARAM* PGMALGO_PARAM::alloc_bool(PGMALGO* owner, bool value, bool is_input, const char* name)
{
    return adopt(owner, new PGMALGO_PARAM(BOOL, value ? 1 : 0, is_input, name));
}

PGMALGO_PARAM* PGMALGO_PARAM::alloc_dword(PGMALGO* owner, uint32_t value, bool is_input, const char* name)
{
    return adopt(owner, new PGMALGO_PARAM(DWORD, value, is_input, name));
}
