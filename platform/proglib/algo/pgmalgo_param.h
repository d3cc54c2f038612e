#pragma once
// A parameter of a named library function (PGMALGO::do_func). Parameters belong to the object they
// were allocated for and go with it; a function fills the parameters it returns values in.

#include <cstdint>
#include <string>

class PGMALGO;

class PGMALGO_PARAM {
public:
    enum KIND { BOOL, DWORD };

    static PGMALGO_PARAM* alloc_bool(PGMALGO* owner, bool value, bool is_input, const char* name);
    static PGMALGO_PARAM* alloc_dword(PGMALGO* owner, uint32_t value, bool is_input, const char* name);

    KIND get_kind() const { return m_kind; }
    bool get_bool(unsigned index = 0) const { return index == 0 && m_value != 0; }
    uint32_t get_dword(unsigned index = 0) const { return index == 0 ? m_value : 0; }
    void set_bool(bool value) { m_value = value ? 1 : 0; }
    void set_dword(uint32_t value) { m_value = value; }
    const std::string& get_name() const { return m_name; }

private:
    PGMALGO_PARAM(KIND kind, uint32_t value, bool is_input, const char* name)
        : m_kind(kind), m_value(value), m_is_input(is_input), m_name(name ? name : "") {}
    static PGMALGO_PARAM* adopt(PGMALGO* owner, PGMALGO_PARAM* param);

    KIND m_kind;
    uint32_t m_value;
    [[maybe_unused]] bool m_is_input;
    std::string m_name;
};
