// The "Owner root key hash" row of the SOF and PMSF reports: the key file a programming file
// carries goes to a temporary file for the analyser to read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The analyser's reading of a key file's owner root key hash (BITASM_MGR::get_akf_fuse_info's form).
using PGMTCL_AKF_FUSE_READER = unsigned char* (*)(const std::string& path, uint32_t& count, bool new_buffer);

// Appends the row to items: the hash as little-endian words "%08X " each, "NA" when the analyser
// gives none or a count that is no whole number of words, or the text of what the analyser threw.
// The temporary key file lives in a private folder and is removed on every path. False (nothing
// appended, temp_path naming what could not be written) when it cannot be written.
bool pgmtcl_read_owner_root_key_hash(const std::vector<unsigned char>& key_file,
                                     std::vector<std::pair<std::string, std::string>>& items, std::string& temp_path,
                                     PGMTCL_AKF_FUSE_READER read_fuse_info = nullptr);
