#include "platform/corelib/corelib_fileio.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

// Reads a whole regular file into the buffer that allocate(size) returns (room for size + 1 bytes, so
// that a file that grew while it was read is noticed); the number of bytes read, or false.
template <class ALLOCATE>
bool read_regular_file(const std::string& path, ALLOCATE allocate, std::size_t& done, std::string* reason)
{
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return refuse(reason, std::strerror(errno));
    FD_GUARD guard{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return refuse(reason, std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return refuse(reason, kind_of(status.st_mode));
    if (status.st_size > FIO_READ_FILE_LIMIT)
        return refuse(reason, "it is larger than " + std::to_string(FIO_READ_FILE_LIMIT) + " bytes");
    const std::size_t room = static_cast<std::size_t>(status.st_size) + 1;
    unsigned char* data = allocate(room);
    done = 0;
    while (done < room) {
        const ssize_t n = ::read(fd, data + done, room - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(reason, std::strerror(errno));
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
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

bool fio_replace_file(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool FIO_PROCESS_LOCK::try_take(const std::string& path, const std::string& holder, std::string* other_holder)
{
    release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (other_holder)
            *other_holder = std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (other_holder) {
            char text[256] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            *other_holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string("another process");
        }
        ::close(fd);
        return false;
    }
    // Who holds it, for the processes refused while it does; without the name the lock holds all the same.
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, holder.data(), holder.size(), 0);
    m_fd = fd;
    return true;
}

void FIO_PROCESS_LOCK::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
