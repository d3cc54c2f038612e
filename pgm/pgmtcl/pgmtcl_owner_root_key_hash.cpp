/*
 * Turns a key file held in memory into one report row. The bytes go to a temporary file because
 * the reader takes a path; its hash is formatted as words and appended to items. Only a failure to
 * create or write the file makes the call return false; a failure of the reader becomes the row's
 * text.
 */
#include "pgm/pgmtcl/pgmtcl_owner_root_key_hash.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/proglib_common.h"

#include <cstdio>
#include <exception>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The private folder and the key file in it, removed when the scope ends whatever happens inside.
struct TEMP_KEY_FILE
{
    std::string folder;
    std::string path;

    ~TEMP_KEY_FILE()
    {
        // The file goes first, since rmdir removes only an empty folder.
        if (!path.empty())
            std::remove(path.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }

    bool create(std::string& failed)
    {
        std::string folder_template = gen_get_temp_path() + "/pgmakf.XXXXXX";
        if (!::mkdtemp(folder_template.data())) {
            failed = folder_template;
            return false;
        }
        // Set only once mkdtemp has made the folder, so the destructor never removes one that this
        // object did not create.
        folder = folder_template;
        path = gen_create_temp_file_with_extension(folder, "AKF", ".akf");
        if (path.empty()) {
            failed = folder + "/AKF*.akf";
            return false;
        }
        return true;
    }

    bool write(const std::vector<unsigned char>& bytes)
    {
        return fio_replace_file(FIO_PATH(path).fullpath(), bytes.data(), bytes.size());
    }
};

std::string hash_words(const unsigned char* hash, uint32_t count)
{
    if (!hash || count == 0 || count % 4 != 0)
        return "NA";
    std::string text;
    // Bytes 01 02 03 04 become "04030201 "; the trailing space stays after the last word.
    for (uint32_t offset = 0; offset < count; offset += 4)
        text += MEM_DETAIL::stl_raw_sprintf("%08X ", unsigned(DER_URARIV::get_dword(hash + offset)));
    return text;
}

} // namespace

bool pgmtcl_read_owner_root_key_hash(const std::vector<unsigned char>& key_file,
                                     std::vector<std::pair<std::string, std::string>>& items, std::string& temp_path,
                                     PGMTCL_AKF_FUSE_READER read_fuse_info)
{
    if (!read_fuse_info)
        read_fuse_info = &BITASM_MGR::get_akf_fuse_info;
    // Declared outside the try block, so the key file exists until the function returns, also
    // while the hash is being formatted.
    TEMP_KEY_FILE file;
    if (!file.create(temp_path))
        return false;
    if (!file.write(key_file)) {
        temp_path = file.path;
        return false;
    }

    std::string value;
    try {
        uint32_t count = 0;
        const unsigned char* hash = read_fuse_info(FIO_PATH(file.path).fullpath(), count, false);
        value = hash_words(hash, count);
    } catch (const std::exception& error) {
        value = MEM_DETAIL::stl_raw_sprintf("%s", error.what());
    } catch (...) {
        value = "NA";
    }
    items.emplace_back("Owner root key hash", value);
    return true;
}
