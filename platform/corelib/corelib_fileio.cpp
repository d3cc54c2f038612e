#include "platform/corelib/corelib_fileio.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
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

std::int64_t modification_ns(const struct stat& status)
{
    return std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

struct FD_GUARD
{
    int fd;
    ~FD_GUARD()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

namespace {

// A regular file opened for a whole read, of at most FIO_READ_FILE_LIMIT bytes; fd is -1 (with the
// reason set) when it is none.
struct REGULAR_FILE
{
    int fd = -1;
    std::size_t size = 0;
    std::int64_t modified_ns = 0;

    REGULAR_FILE(const std::string& path, std::string* reason)
    {
        // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
        const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (opened < 0) {
            refuse(reason, std::strerror(errno));
            return;
        }
        FD_GUARD guard{opened};
        struct stat status {};
        if (::fstat(opened, &status) != 0)
            refuse(reason, std::strerror(errno));
        else if (!S_ISREG(status.st_mode))
            refuse(reason, kind_of(status.st_mode));
        else if (status.st_size > FIO_READ_FILE_LIMIT)
            refuse(reason, "it is larger than " + std::to_string(FIO_READ_FILE_LIMIT) + " bytes");
        else {
            size = static_cast<std::size_t>(status.st_size);
            modified_ns = modification_ns(status);
            fd = opened;
            guard.fd = -1;
        }
    }
    ~REGULAR_FILE()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads into data[done, room) until the file ends or the room is full; false on a read error. Given
// `from`, the bytes are those from that offset of the file on (data[0] is the byte at `from`), and the
// file's own offset is left alone.
bool read_into(int fd, unsigned char* data, std::size_t room, std::size_t& done, std::string* reason,
               std::optional<std::uint64_t> from = std::nullopt)
{
    while (done < room) {
        const ssize_t n = from ? ::pread(fd, data + done, room - done, static_cast<off_t>(*from + done))
                               : ::read(fd, data + done, room - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(reason, std::strerror(errno));
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to `size` bytes of the file from offset `from` into dest, a piece at a time, each piece
// shown to `look` as it arrives, while it is still in the processor's cache: a check of the whole
// file needs no second pass over it. *done counts the bytes read: fewer than asked only at the end
// of the file. A piece is as large as stays in a core's own cache, with few calls for a large file.
bool read_pieces(int fd, std::uint64_t from, unsigned char* dest, std::size_t size, std::size_t& done,
                 std::string* reason, const FIO_PIECE_LOOK& look)
{
    constexpr std::size_t PIECE = std::size_t(1) << 18;
    done = 0;
    while (done < size) {
        const std::size_t start = done;
        const std::size_t wanted = std::min(PIECE, size - start);
        if (!read_into(fd, dest, start + wanted, done, reason, from))
            return false;
        if (look && done > start)
            look(dest + start, done - start);
        if (done < start + wanted)
            break;
    }
    return true;
}

// One byte more than its size, or fewer than it: the file changed while it was read.
bool read_whole(std::size_t done, std::size_t size, std::string* reason)
{
    return done == size || refuse(reason, "it changed while it was read");
}

} // namespace

bool fio_read_file(const std::string& path, MEM_BYTES* bytes, std::string* reason)
{
    return fio_read_file(path, bytes, reason, {});
}

bool fio_read_file(const std::string& path, MEM_BYTES* bytes, std::string* reason, const FIO_PIECE_LOOK& look)
{
    const REGULAR_FILE file(path, reason);
    if (file.fd < 0)
        return false;
    // Read straight into the buffer, which is not zero-filled first; one byte more than the file, so
    // that a file that grew while it was read is noticed.
    MEM_BYTES data(file.size + 1);
    fio_prepare_to_fill(data.data(), file.size);
    std::size_t done = 0;
    if (!read_pieces(file.fd, 0, data.data(), data.size(), done, reason, look) || !read_whole(done, file.size, reason))
        return false;
    data.resize(done);
    *bytes = std::move(data);
    return true;
}

bool fio_can_read_file(const std::string& path, std::string* reason)
{
    return REGULAR_FILE(path, reason).fd >= 0;
}

std::unique_ptr<char[]> fio_read_text_buffer(const std::string& path, std::size_t* size, std::size_t* nul_at,
                                             std::string* reason)
{
    *size = 0;
    *nul_at = std::string::npos;
    const REGULAR_FILE file(path, reason);
    if (file.fd < 0)
        return nullptr;
    // Left uninitialised, as below: only the pieces read are ever touched. Read a piece at a time and
    // looked at as it arrives, so that nothing after a NUL byte is read.
    constexpr std::size_t PIECE = std::size_t(1) << 20;
    const std::size_t room = file.size + 1;
    std::unique_ptr<char[]> data(new char[room]);
    auto* bytes = reinterpret_cast<unsigned char*>(data.get());
    std::size_t done = 0;
    for (;;) {
        const std::size_t start = done;
        if (!read_into(file.fd, bytes, std::min(room, start + PIECE), done, reason))
            return nullptr;
        if (const void* nul = std::memchr(bytes + start, 0, done - start)) {
            *nul_at = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
            *size = *nul_at;
            return data;
        }
        if (done == start || done == room)
            break;
    }
    if (!read_whole(done, file.size, reason))
        return nullptr;
    *size = done;
    return data;
}

std::unique_ptr<unsigned char[]> fio_read_file_buffer(const std::string& path, std::size_t* size, std::string* reason)
{
    *size = 0;
    const REGULAR_FILE file(path, reason);
    if (file.fd < 0)
        return nullptr;
    // Left uninitialised: the read fills it, and a large file is not touched twice. One byte more than
    // the file, so that a file that grew while it was read is noticed.
    const std::size_t room = file.size + 1;
    std::unique_ptr<unsigned char[]> data(new unsigned char[room]);
    fio_prepare_to_fill(data.get(), room);
    std::size_t done = 0;
    if (!read_into(file.fd, data.get(), room, done, reason) || !read_whole(done, file.size, reason))
        return nullptr;
    *size = done;
    return data;
}

bool FIO_FILE_READER::open(const std::string& path, std::string* reason)
{
    close();
    REGULAR_FILE file(path, reason);
    if (file.fd < 0)
        return false;
    std::swap(m_fd, file.fd);
    m_size = file.size;
    m_modified_ns = file.modified_ns;
    return true;
}

void FIO_FILE_READER::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    m_modified_ns = 0;
}

std::size_t FIO_FILE_READER::read_at(std::uint64_t offset, void* dest, std::size_t length) const
{
    auto* bytes = static_cast<unsigned char*>(dest);
    std::size_t done = 0;
    while (m_fd >= 0 && done < length) {
        const ssize_t n = ::pread(m_fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool FIO_FILE_READER::read_all(MEM_BYTES* bytes, std::uint64_t apart_first, std::size_t apart_size, MEM_BYTES* apart,
                               std::string* reason, const FIO_PIECE_LOOK& look) const
{
    if (m_fd < 0)
        return refuse(reason, "the file is not open");
    const std::uint64_t first = apart_size != 0 ? std::min<std::uint64_t>(apart_first, m_size) : m_size;
    const std::uint64_t end = std::min<std::uint64_t>(first + apart_size, m_size);
    const auto apart_bytes = static_cast<std::size_t>(end - first);
    const std::size_t kept_bytes = m_size - apart_bytes;
    // Each byte is read straight into the buffer it stays in, neither zero-filled first; the one
    // byte more of the kept buffer notices a file that grew while it was read.
    MEM_BYTES kept(kept_bytes + 1);
    MEM_BYTES kept_apart(apart_bytes);
    fio_prepare_to_fill(kept.data(), kept_bytes);
    fio_prepare_to_fill(kept_apart.data(), apart_bytes);
    // The file in order: the bytes before the part apart, the part, the bytes after it.
    struct STRETCH
    {
        std::uint64_t from;
        unsigned char* to;
        std::size_t size;
    };
    const auto before = static_cast<std::size_t>(first);
    const STRETCH stretches[] = {{0, kept.data(), before},
                                 {first, kept_apart.data(), apart_bytes},
                                 {end, kept.data() + before, kept.size() - before}};
    std::size_t read = 0;
    for (const STRETCH& stretch : stretches) {
        std::size_t done = 0;
        if (!read_pieces(m_fd, stretch.from, stretch.to, stretch.size, done, reason, look))
            return false;
        read += done;
        if (done < stretch.size)
            break;
    }
    if (!read_whole(read, m_size, reason))
        return false;
    kept.resize(kept_bytes);
    *bytes = std::move(kept);
    *apart = std::move(kept_apart);
    return true;
}

bool FIO_FILE_READER::changed() const
{
    struct stat status {};
    if (m_fd < 0 || ::fstat(m_fd, &status) != 0)
        return false;
    return static_cast<std::uint64_t>(status.st_size) != m_size || modification_ns(status) != m_modified_ns;
}

namespace {

// The mapped files alive, for the SIGBUS handler: a page of a mapped file that shrank has nothing
// behind it, and a read there raises SIGBUS. The handler puts a page of zeros in its place, and the
// read goes on. The slots are lock-free, as a signal handler may read them at any moment.
struct MAPPED_RANGE
{
    std::atomic<std::uintptr_t> begin{0}; // 0: a free slot
    std::atomic<std::uintptr_t> end{0};
};

constexpr std::size_t MAPPED_RANGE_SLOTS = 64;
MAPPED_RANGE s_mapped_ranges[MAPPED_RANGE_SLOTS];
struct sigaction s_previous_sigbus {};
std::uintptr_t s_page_bytes = 0; // read before the handler is installed: sysconf is no call for a handler

bool is_mapped_by_us(std::uintptr_t address)
{
    for (const MAPPED_RANGE& range : s_mapped_ranges) {
        const std::uintptr_t begin = range.begin.load();
        if (begin != 0 && address >= begin && address < range.end.load())
            return true;
    }
    return false;
}

void on_sigbus(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (is_mapped_by_us(address)) {
        void* const start = reinterpret_cast<void*>(address / s_page_bytes * s_page_bytes);
        if (::mmap(start, s_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
    }
    // Not ours: whoever handled SIGBUS before handles it, or the process ends as it would have.
    if ((s_previous_sigbus.sa_flags & SA_SIGINFO) != 0 && s_previous_sigbus.sa_sigaction != nullptr) {
        s_previous_sigbus.sa_sigaction(signal, info, context);
        return;
    }
    if (s_previous_sigbus.sa_handler != SIG_DFL && s_previous_sigbus.sa_handler != SIG_IGN) {
        s_previous_sigbus.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL); // the fault comes again on return, now ending the process
}

void install_sigbus_handler()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        s_page_bytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &s_previous_sigbus);
    });
}

// Enters a mapping into a free slot; false when every slot is taken.
bool register_mapping(const unsigned char* data, std::size_t size)
{
    install_sigbus_handler();
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    for (MAPPED_RANGE& range : s_mapped_ranges) {
        std::uintptr_t free_slot = 0;
        // Taken with its end still 0, so that the handler never sees a half-written range.
        if (range.begin.compare_exchange_strong(free_slot, begin)) {
            range.end.store(begin + size);
            return true;
        }
    }
    return false;
}

void unregister_mapping(const unsigned char* data)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    for (MAPPED_RANGE& range : s_mapped_ranges)
        if (range.begin.load() == begin) {
            range.end.store(0);
            range.begin.store(0);
            return;
        }
}

} // namespace

bool FIO_MAPPED_FILE::open(const std::string& path, std::string* reason)
{
    close();
    const REGULAR_FILE file(path, reason);
    if (file.fd < 0)
        return false;
    if (file.size > 0) {
        void* const mapped = ::mmap(nullptr, file.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd, 0);
        if (mapped != MAP_FAILED && register_mapping(static_cast<unsigned char*>(mapped), file.size)) {
            m_data = static_cast<unsigned char*>(mapped);
            m_size = m_mapped_size = file.size;
            return true;
        }
        if (mapped != MAP_FAILED)
            ::munmap(mapped, file.size);
    }
    // An empty file, or one that cannot be mapped: read whole.
    std::size_t size = 0;
    m_read = fio_read_file_buffer(path, &size, reason);
    if (!m_read)
        return false;
    m_data = m_read.get();
    m_size = size;
    return true;
}

void FIO_MAPPED_FILE::close()
{
    if (m_mapped_size > 0) {
        unregister_mapping(m_data);
        ::munmap(m_data, m_mapped_size);
    }
    m_read.reset();
    m_data = nullptr;
    m_size = m_mapped_size = 0;
}

bool fio_may_write_at(const std::string& path, std::string* reason)
{
    // lstat opens nothing, so a FIFO or a device there is never waited on nor touched.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT || refuse(reason, std::strerror(errno));
    if (S_ISLNK(status.st_mode))
        return refuse(reason, "it is a symbolic link, and no output file is written through one");
    return S_ISREG(status.st_mode) || refuse(reason, kind_of(status.st_mode));
}

std::string fio_replacement_prefix(const std::string& path)
{
    const fs::path name(path);
    return (name.parent_path() / ("." + name.filename().string() + ".partial-")).string();
}

bool fio_replace_file(const std::string& path, const void* data, std::size_t size, std::string* reason,
                      FIO_REPLACE how)
{
    if (!fio_may_write_at(path, reason))
        return false;
    std::string temporary = fio_replacement_prefix(path) + "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return refuse(reason, std::strerror(errno));
    int fault = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    if (fault == 0)
        fault = fio_write_all(fd, data, size);
    if (how == FIO_REPLACE::DURABLE && ::fsync(fd) != 0 && fault == 0)
        fault = errno;
    if (::close(fd) != 0 && fault == 0)
        fault = errno;
    if (fault == 0 && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    if (fault == 0)
        fault = errno;
    ::unlink(temporary.c_str());
    return refuse(reason, std::strerror(fault));
}

bool fio_replace_file(const std::string& path, const std::string& text, std::string* reason, FIO_REPLACE how)
{
    return fio_replace_file(path, text.data(), text.size(), reason, how);
}

std::string fio_link_target(const std::string& path)
{
    // As the kernel does: at most 40 links in a row, so a loop of links ends.
    std::string target = path;
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(target, error)))
            return target;
        const fs::path next = fs::read_symlink(target, error);
        if (error)
            return target;
        target = next.is_absolute() ? next.string() : (fs::path(target).parent_path() / next).string();
    }
    return target;
}

namespace {

// While it lives, a write past the process's file-size limit (ulimit -f) fails on this thread with
// EFBIG, as a write to a full disk fails, instead of ending the process by SIGXFSZ: the signal is
// held, and the one such a write raised is taken off before the signal is let through again.
class FILE_SIZE_SIGNAL_HELD
{
public:
    FILE_SIZE_SIGNAL_HELD()
    {
        sigemptyset(&m_signal);
        sigaddset(&m_signal, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &m_signal, &m_before);
    }
    ~FILE_SIZE_SIGNAL_HELD()
    {
        const timespec no_wait{};
        if (m_raised && !sigismember(&m_before, SIGXFSZ))
            (void)sigtimedwait(&m_signal, nullptr, &no_wait);
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    FILE_SIZE_SIGNAL_HELD(const FILE_SIZE_SIGNAL_HELD&) = delete;
    FILE_SIZE_SIGNAL_HELD& operator=(const FILE_SIZE_SIGNAL_HELD&) = delete;

    void raised() { m_raised = true; }

private:
    sigset_t m_signal{};
    sigset_t m_before{};
    bool m_raised = false;
};

} // namespace

int fio_write_all(int fd, const void* data, std::size_t size)
{
    FILE_SIZE_SIGNAL_HELD held;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EFBIG)
            held.raised();
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool FIO_PROCESS_LOCK::try_take(const std::string& path, const std::string& holder, std::string* other_holder,
                                bool* unusable)
{
    release();
    // Opened without waiting, so a FIFO planted at path is refused below instead of blocking.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR);
    std::string fault = fd < 0 ? std::strerror(errno) : "";
    // Only a regular file holds a lock and its holder's name: a FIFO or a device would take the
    // holder's text as input, and every process would "hold" its own.
    if (struct stat status{}; fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        fault = "the lock file " + path + " is no regular file";
        ::close(fd);
        fd = -1;
    }
    if (unusable)
        *unusable = fd < 0;
    if (fd < 0) {
        if (other_holder)
            *other_holder = fault;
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

namespace {
// Applies the advice to the whole pages of the buffer (a hint: failure is harmless).
void advise_whole_pages(unsigned char* data, std::size_t size, int advice)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, advice);
}
} // namespace

void fio_ask_for_huge_pages(unsigned char* data, std::size_t size)
{
    // Large buffers are first touched a 2 MB page at a time: on machines that give fresh memory
    // slowly, the first touch is most of what filling a large buffer costs.
    constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;
    if (size >= 2 * HUGE_PAGE_BYTES)
        advise_whole_pages(data, size, MADV_HUGEPAGE);
}

void fio_prepare_to_fill(unsigned char* data, std::size_t size)
{
    fio_ask_for_huge_pages(data, size);
    // The buffer's mapping rarely starts on a huge page: the small pages before its first one (up to
    // 2 MB of them) would each cost a fault, which on machines that give fresh memory slowly costs
    // more than filling the page. One call makes the whole buffer resident instead. Kernels without
    // it refuse the advice, and the pages are then faulted in as they are filled.
    advise_whole_pages(data, size, MADV_POPULATE_WRITE);
}
