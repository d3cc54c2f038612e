// Lookups of the header values a programming file carries by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The integer stored under the name. found (when given) tells whether it was there; a missing name
// gives fallback when allow_missing is set and is an internal error otherwise, as is a name of 0 or
// more than 255 characters.
int lookup_named_int(const std::map<std::string, int32_t>& values, const std::string& name, bool* found,
                     bool allow_missing, int fallback);

// A copy of the bytes stored under the name; callers check first that the name is there (a missing
// name is an internal error).
std::vector<unsigned char> lookup_named_bytes(const std::map<std::string, std::vector<unsigned char>>& values,
                                              const std::string& name);
