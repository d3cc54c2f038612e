#include "platform/proglib/proglib_security_files.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/algo/pgmalgo_records.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/bitstream/bitasm_key_file.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "platform/proglib/proglib_fuse.h"
#include "platform/proglib/proglib_raw_file_most.h"

#include <algorithm>
#include <cctype>

namespace
{
// What a kind's header tells against the file's size: "" or what is wrong. `head` holds the file's
// first `got` bytes.
using HEAD_FAULT = std::string (*)(const unsigned char* head, std::size_t got, std::uint64_t file_size);

std::string compact_cert_head_fault(const unsigned char* head, std::size_t got, std::uint64_t file_size)
{
    return PGMIO_COMPACT_CERT_READER::header_fault(head, static_cast<uint32_t>(got), file_size);
}

struct SECURITY_FILE_KIND
{
    const char* extension;
    std::uint64_t most;
    const char* why;
    HEAD_FAULT head_fault;  // null: the file is judged by its size (its header, if any, as it is read)
};

constexpr std::size_t HEAD_BYTES = 32;
const SECURITY_FILE_KIND KINDS[] = {
    {"akf", BITASM_KEY_FILE_MOST, "a key file of a keychain of the most keys holds", bitasm_key_file_header_fault},
    {"ccert", PGMIO_COMPACT_CERT_MOST, "one certificate command carries to a device, which takes a compact "
     "certificate in one", compact_cert_head_fault},
    {"cert", PGMIO_COMPACT_CERT_MOST, "one certificate command carries to a device, which takes an HPS debug "
     "certificate in one", nullptr},
    {"puf", PGMALGO_PUF_INFO::PUF_HEADER_SIZE + sdm_mbox::bytes_in_one_command(0),
     "a PUF file holds, its header and what one command carries to a device", nullptr},
    {"wkey", sdm_mbox::bytes_in_one_command(0), "one command carries to a device, which takes a wrapped key in one",
     nullptr},
    {"fuse", PGMIO_FUSE_FILE_MOST, "a fuse file holds, a line for each fuse row with comments", nullptr},
};

const SECURITY_FILE_KIND* kind_of(std::string extension)
{
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const SECURITY_FILE_KIND& kind : KINDS)
        if (extension == kind.extension)
            return &kind;
    return nullptr;
}

// The opened file's fault as its kind judges it: by its header's tag and the length it states (which
// is the file's, within the most), or, for a kind without a header, by its size. An empty file is
// left to its reader, which says what it lacks.
std::string judged(const SECURITY_FILE_KIND& kind, const FIO_FILE_READER& file)
{
    if (file.size() == 0)
        return "";
    if (!kind.head_fault)
        return pgmio_size_fault(file.size(), {kind.most, kind.why});
    unsigned char head[HEAD_BYTES] = {};
    const std::size_t got = file.read_at(0, head, sizeof head);
    return kind.head_fault(head, got, file.size());
}
} // namespace

std::vector<std::string> pgmio_security_file_extensions()
{
    std::vector<std::string> extensions;
    for (const SECURITY_FILE_KIND& kind : KINDS)
        extensions.emplace_back(kind.extension);
    return extensions;
}

std::optional<PGMIO_RAW_FILE_MOST> pgmio_security_file_most(const std::string& extension)
{
    const SECURITY_FILE_KIND* kind = kind_of(extension);
    if (!kind)
        return std::nullopt;
    return PGMIO_RAW_FILE_MOST{kind->most, kind->why};
}

std::string pgmio_security_file_fault(const std::string& path)
{
    const SECURITY_FILE_KIND* kind = kind_of(FIO_PATH(path).extension());
    FIO_FILE_READER file;
    if (!kind || !file.open(path))
        return "";
    return judged(*kind, file);
}

bool pgmio_read_security_file(const std::string& path, MEM_BYTES* bytes, std::string* reason,
                              const std::string& extension)
{
    const SECURITY_FILE_KIND* kind = kind_of(extension.empty() ? FIO_PATH(path).extension() : extension);
    if (!kind)
        return fio_read_file(path, bytes, reason);
    FIO_FILE_READER file;
    if (!file.open(path, reason))
        return false;
    if (std::string fault = judged(*kind, file); !fault.empty()) {
        if (reason)
            *reason = std::move(fault);
        return false;
    }
    MEM_BYTES read(file.size());
    if (file.read_at(0, read.data(), read.size()) != read.size() || file.changed()) {
        if (reason)
            *reason = "it changed while it was read";
        return false;
    }
    *bytes = std::move(read);
    return true;
}
