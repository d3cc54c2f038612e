#include "platform/corelib/corelib_fileio.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <type_traits>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct EXTENSION_ROW
{
    FIO_EXTENSION_TYPE type;
    const char* extension;
};

const EXTENSION_ROW EXTENSIONS[] = {
    {FIO_EXTENSION_BIN, "bin"},  {FIO_EXTENSION_SOF, "sof"},    {FIO_EXTENSION_POF, "pof"},
    {FIO_EXTENSION_JAM, "jam"},  {FIO_EXTENSION_JBC, "jbc"},    {FIO_EXTENSION_RBF, "rbf"},
    {FIO_EXTENSION_PMSF, "pmsf"}, {FIO_EXTENSION_RPD, "rpd"},   {FIO_EXTENSION_JIC, "jic"},
    {FIO_EXTENSION_CDF, "cdf"},  {FIO_EXTENSION_SVF, "svf"},    {FIO_EXTENSION_AKF, "akf"},
    {FIO_EXTENSION_CCERT, "ccert"}, {FIO_EXTENSION_EKP, "ekp"},
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Position of the extension's dot in the file-name part, npos when there is none.
std::size_t extension_dot(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name_start)
        return std::string::npos;
    return dot;
}

} // namespace

std::string FIO_EXTENSION_TYPE_INFO::get_extension_string(int type)
{
    for (const EXTENSION_ROW& row : EXTENSIONS)
        if (row.type == type)
            return std::string(".") + row.extension;
    return {};
}

FIO_EXTENSION_TYPE fio_get_extension_type(const std::string& extension)
{
    std::string key = lower(extension);
    if (!key.empty() && key[0] == '.')
        key.erase(0, 1);
    for (const EXTENSION_ROW& row : EXTENSIONS)
        if (key == row.extension)
            return row.type;
    return FIO_EXTENSION_NONE;
}

std::string FIO_PATH::fullpath() const
{
    if (m_path.empty())
        return {};
    return fio_get_unc_full_path(m_path);
}

std::string FIO_PATH::extension() const
{
    std::size_t dot = extension_dot(m_path);
    return dot == std::string::npos ? std::string() : m_path.substr(dot + 1);
}

std::string FIO_PATH::lower_extension() const { return lower(extension()); }

void FIO_PATH::extension(const std::string& new_extension, const std::string& suffix)
{
    std::size_t dot = extension_dot(m_path);
    std::string stem = dot == std::string::npos ? m_path : m_path.substr(0, dot);
    stem += suffix;
    std::string ext = new_extension;
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    m_path = ext.empty() ? stem : stem + "." + ext;
}

std::string FIO_PATH::base() const
{
    std::string name = filename();
    std::size_t dot = extension_dot(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string FIO_PATH::filename() const
{
    std::size_t slash = m_path.find_last_of('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

std::string FIO_PATH::directory() const
{
    std::size_t slash = m_path.find_last_of('/');
    return slash == std::string::npos ? std::string() : m_path.substr(0, slash);
}

bool FIO_FILE_SYSTEM::exists(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fs::exists(path, error);
}

bool FIO_FILE_SYSTEM::remove(const std::string& path)
{
    std::error_code error;
    return fs::remove(path, error);
}

bool FIO_FILE_SYSTEM::is_directory(const std::string& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

long long FIO_FILE_SYSTEM::file_size(const std::string& path)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

std::string fio_get_unc_full_path(const std::string& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

namespace {

bool refuse(std::string* reason, const std::string& text)
{
    if (reason)
        *reason = text;
    return false;
}

// What a file that is not a regular one is, for the reason of a refusal.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "it is a folder";
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return "it is a pipe or socket, not a regular file";
    return "it is a device, not a regular file";
}

struct FD_GUARD
{
    int fd;
    ~FD_GUARD() { ::close(fd); }
};

} // namespace

namespace {

// Opens a file for a whole-file read: a regular file within the size limit. The descriptor, or -1
// with the reason.
int open_regular_file(const std::string& path, struct stat& status, std::string* reason)
{
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        refuse(reason, std::strerror(errno));
        return -1;
    }
    const char* fault = nullptr;
    std::string too_large;
    if (::fstat(fd, &status) != 0) {
        fault = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        fault = kind_of(status.st_mode);
    } else if (status.st_size > FIO_READ_FILE_LIMIT) {
        too_large = "it is larger than " + std::to_string(FIO_READ_FILE_LIMIT) + " bytes";
        fault = too_large.c_str();
    }
    if (!fault)
        return fd;
    refuse(reason, fault);
    ::close(fd);
    return -1;
}

// Bytes read at a time when each piece is looked at as it arrives.
constexpr std::size_t READ_PIECE = 1 << 20;

// Reads a whole regular file into the buffer that allocate(size) returns (room for size + 1 bytes, so
// that a file that grew while it was read is noticed); the number of bytes read, or false. With a
// `take`, the file is read piece by piece and each piece handed to take(piece, n) as it arrives; a
// false answer ends the reading there (done counts the bytes read so far, the result is true).
template <class ALLOCATE, class TAKE = std::nullptr_t>
bool read_regular_file(const std::string& path, ALLOCATE allocate, std::size_t& done, std::string* reason,
                       TAKE take = nullptr)
{
    struct stat status {};
    const int fd = open_regular_file(path, status, reason);
    if (fd < 0)
        return false;
    FD_GUARD guard{fd};
    const std::size_t room = static_cast<std::size_t>(status.st_size) + 1;
    unsigned char* data = allocate(room);
    done = 0;
    constexpr bool by_pieces = !std::is_same_v<TAKE, std::nullptr_t>;
    while (done < room) {
        const std::size_t want = by_pieces ? std::min(room - done, READ_PIECE) : room - done;
        const ssize_t n = ::read(fd, data + done, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(reason, std::strerror(errno));
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
        if constexpr (by_pieces) {
            if (!take(data + done - n, static_cast<std::size_t>(n))) {
                done -= static_cast<std::size_t>(n);
                return true;
            }
        }
    }
    // One byte more than its size, or fewer than it: the file changed while it was read.
    if (done != static_cast<std::size_t>(status.st_size))
        return refuse(reason, "it changed while it was read");
    return true;
}

} // namespace

bool fio_read_file(const std::string& path, std::vector<unsigned char>* bytes, std::string* reason)
{
    std::vector<unsigned char> data;
    std::size_t size = 0;
    const auto allocate = [&data](std::size_t room) {
        data.resize(room);
        return data.data();
    };
    if (!read_regular_file(path, allocate, size, reason))
        return false;
    data.resize(size);
    *bytes = std::move(data);
    return true;
}

bool fio_can_read_file(const std::string& path, std::string* reason)
{
    struct stat status {};
    const int fd = open_regular_file(path, status, reason);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::unique_ptr<char[]> fio_read_text_buffer(const std::string& path, std::size_t* size, std::size_t* nul_at,
                                             std::string* reason)
{
    // Left uninitialised, as below: only the pieces read are ever touched.
    std::unique_ptr<char[]> data;
    const auto allocate = [&data](std::size_t room) {
        data.reset(new char[room]);
        return reinterpret_cast<unsigned char*>(data.get());
    };
    *nul_at = std::string::npos;
    std::size_t piece_end = 0;
    // Returns false at the piece that holds a NUL byte, so nothing after it is read.
    const auto take = [&](const unsigned char* piece, std::size_t n) {
        const void* nul = std::memchr(piece, 0, n);
        if (nul)
            *nul_at = piece_end + static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - piece);
        piece_end += n;
        return nul == nullptr;
    };
    *size = 0;
    std::size_t done = 0;
    if (!read_regular_file(path, allocate, done, reason, take))
        return nullptr;
    *size = *nul_at == std::string::npos ? done : *nul_at;
    return data;
}

std::unique_ptr<unsigned char[]> fio_read_file_buffer(const std::string& path, std::size_t* size, std::string* reason)
{
    // Left uninitialised: the read fills it, and a large file is not touched twice.
    std::unique_ptr<unsigned char[]> data;
    const auto allocate = [&data](std::size_t room) {
        data.reset(new unsigned char[room]);
        return data.get();
    };
    *size = 0;
    if (!read_regular_file(path, allocate, *size, reason))
        return nullptr;
    return data;
}
