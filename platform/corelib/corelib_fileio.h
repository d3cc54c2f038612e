// The file service: paths, existence and removal of files, and the extension types by which the
// system chooses readers.
#pragma once

#include "platform/corelib/corelib_bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Extension types of programming files. The numbers are the service's; the system compares them.
enum FIO_EXTENSION_TYPE : int
{
    FIO_EXTENSION_NONE = 0,
    FIO_EXTENSION_BIN = 64,   // raw binary data (flash dumps)
    FIO_EXTENSION_SOF = 85,   // SRAM object file
    FIO_EXTENSION_POF = 86,   // programmer object file
    FIO_EXTENSION_JAM = 87,   // JEDEC STAPL text
    FIO_EXTENSION_JBC = 88,   // JEDEC STAPL byte code
    FIO_EXTENSION_RBF = 92,   // raw binary bitstream
    FIO_EXTENSION_PMSF = 95,  // partial-reconfiguration mask settings
    FIO_EXTENSION_RPD = 107,  // raw flash image
    FIO_EXTENSION_EKP = 108,  // key programming file (a flash FPGA's or a design-security key)
    FIO_EXTENSION_JIC = 109,  // JTAG indirect configuration file
    FIO_EXTENSION_CDF = 120,  // chain description
    FIO_EXTENSION_SVF = 121,  // serial vector format
    FIO_EXTENSION_AKF = 250,  // key file
    FIO_EXTENSION_CCERT = 258 // compact certificate
};

// The file kinds the report service names (a coarser grouping than the extension types), by the
// file service's numbers.
enum FIO_FILE_TYPE : int
{
    FIO_FILE_TYPE_SOF = 76,
    FIO_FILE_TYPE_POF = 77,
    FIO_FILE_TYPE_RBF = 83,
    FIO_FILE_TYPE_PMSF = 86,
    FIO_FILE_TYPE_RPD = 97,
    FIO_FILE_TYPE_JIC = 99,
    FIO_FILE_TYPE_AKF = 219,
    FIO_FILE_TYPE_CCERT = 227
};

class FIO_EXTENSION_TYPE_INFO
{
public:
    // The extension with its leading dot (".sof"), or "" for an unknown type.
    static std::string get_extension_string(int type);
};

// The extension type of an extension given with or without its dot, in any case; FIO_EXTENSION_NONE
// when unknown.
FIO_EXTENSION_TYPE fio_get_extension_type(const std::string& extension);

class FIO_PATH
{
public:
    FIO_PATH() = default;
    explicit FIO_PATH(const std::string& path) : m_path(path) {}

    // The path as given, or made absolute against the working folder when it is relative.
    std::string fullpath() const;
    // The extension without its dot ("sof"), "" when there is none.
    std::string extension() const;
    std::string lower_extension() const;
    // Replaces the extension ("akf"); the second text, when not empty, is appended to the base name.
    void extension(const std::string& new_extension, const std::string& suffix);
    // The file name without folder and extension.
    std::string base() const;
    // The file name with its extension.
    std::string filename() const;
    // The folder part, without a trailing slash ("" for a bare file name).
    std::string directory() const;
    const std::string& text() const { return m_path; }
    bool empty() const { return m_path.empty(); }

private:
    std::string m_path;
};

class FIO_FILE_SYSTEM
{
public:
    static bool exists(const std::string& path);
    static bool remove(const std::string& path);
    static bool is_directory(const std::string& path);
    // Size in bytes; -1 when the file cannot be read.
    static long long file_size(const std::string& path);
};

// The absolute form of a path (on this system: the absolute path; network forms are not used).
std::string fio_get_unc_full_path(const std::string& path);

// Whole-file reads take regular files of at most this many bytes: a folder, a device, a FIFO or a
// file too large for memory is refused before anything is read.
constexpr long long FIO_READ_FILE_LIMIT = 1LL << 30;

// Asks that a large buffer about to be filled be backed by huge pages (a hint; small buffers are
// left alone): its first touch then costs a fault per 2 MB instead of one per page.
void fio_ask_for_huge_pages(unsigned char* data, std::size_t size);
// For a buffer about to be filled whole: asks for huge pages as above, and makes its pages resident
// at once rather than one fault at a time (a hint, like the above).
void fio_prepare_to_fill(unsigned char* data, std::size_t size);

// Whether a whole-file read of the path would be allowed: a regular file, within the limit, that
// this process may open for reading; false with the reason otherwise. Nothing is read.
bool fio_can_read_file(const std::string& path, std::string* reason = nullptr);
// Reads a whole regular file; false (and the buffer untouched) when it cannot be read, with the
// reason ("it is a folder", "No such file or directory", ...) in `reason` when given.
bool fio_read_file(const std::string& path, MEM_BYTES* bytes, std::string* reason = nullptr);
// The same, each piece shown to `look` as it arrives, in order and while it is still in the
// processor's cache: a check of the whole file needs no second pass over it.
using FIO_PIECE_LOOK = std::function<void(const unsigned char* piece, std::size_t size)>;
bool fio_read_file(const std::string& path, MEM_BYTES* bytes, std::string* reason, const FIO_PIECE_LOOK& look);
// The same into a plain buffer of *size bytes (null on failure), for large files read only once.
std::unique_ptr<unsigned char[]> fio_read_file_buffer(const std::string& path, std::size_t* size,
                                                      std::string* reason = nullptr);
// A text file into a plain buffer, read piece by piece: the reading stops at the piece that holds
// the first NUL byte (a text holds none), so a binary file is refused without being read whole.
// *size counts the bytes before that NUL; *nul_at is its offset, or std::string::npos when there is
// none. Null (with the reason) when the file cannot be read.
std::unique_ptr<char[]> fio_read_text_buffer(const std::string& path, std::size_t* size, std::size_t* nul_at,
                                             std::string* reason = nullptr);

// A regular file read at the offsets asked for, for a reader that needs only some pieces of a large
// file: nothing is read or kept but what is asked for, so neither time nor memory follows the
// file's size. The size is taken once, when the file is opened.
class FIO_FILE_READER
{
public:
    FIO_FILE_READER() = default;
    FIO_FILE_READER(const FIO_FILE_READER&) = delete;
    FIO_FILE_READER& operator=(const FIO_FILE_READER&) = delete;
    ~FIO_FILE_READER() { close(); }

    // Opens the file that fio_read_file would read; false, with the reason, when it would refuse it.
    // A file opened before is closed first.
    bool open(const std::string& path, std::string* reason = nullptr);
    void close();

    std::size_t size() const { return m_size; }

    // Reads up to length bytes at offset into dest and gives the count read: fewer than asked only
    // past the end of the file, or where the file has shrunk or failed since it was opened.
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t length) const;

    // Whether the file is no longer as it was opened: its size differs, or it was written since. What
    // was read from it may then mix its old bytes with new ones (or zeros, for a file that shrank).
    bool changed() const;

    // Reads the whole file as fio_read_file does, from its start and in order, each piece shown to
    // `look`; the bytes [apart_first, apart_first + apart_size) go to *apart and the others, in order,
    // to *bytes: a large part of a file lands in a buffer of its own, never moved there afterwards.
    // False, with the reason, when the file cannot be read or changed while it was read.
    bool read_all(MEM_BYTES* bytes, std::uint64_t apart_first, std::size_t apart_size, MEM_BYTES* apart,
                  std::string* reason, const FIO_PIECE_LOOK& look) const;

private:
    int m_fd = -1;
    std::size_t m_size = 0;
    std::int64_t m_modified_ns = 0; // the file's modification time when it was opened
};

// A regular file's bytes for reading in place, without reading the file whole: the file is mapped
// privately, so that only the pages touched are read, and a write changes this process's copy of a
// page, never the file. Where a file cannot be mapped it is read whole instead. The size is taken
// once, when the file is opened: should the file shrink while it is mapped, the bytes past its new
// end read as zeros rather than ending the process.
class FIO_MAPPED_FILE
{
public:
    FIO_MAPPED_FILE() = default;
    FIO_MAPPED_FILE(const FIO_MAPPED_FILE&) = delete;
    FIO_MAPPED_FILE& operator=(const FIO_MAPPED_FILE&) = delete;
    ~FIO_MAPPED_FILE() { close(); }

    // Opens the file that fio_read_file_buffer would read; false, with the reason, when it would
    // refuse it. A file opened before is closed first.
    bool open(const std::string& path, std::string* reason = nullptr);
    void close();

    unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped_size = 0; // 0 when the bytes were read into m_read
    std::unique_ptr<unsigned char[]> m_read;
};

// Whether an output file may be written at path: the name is absent or a regular file (a link, a
// folder, a device, a FIFO or a socket is refused, with the reason). Nothing is opened.
bool fio_may_write_at(const std::string& path, std::string* reason = nullptr);

// The one writer of output files. It writes to a new file beside path, created exclusively (mode
// 0600) so that nothing planted under a temporary name is followed, then renames it over path: a
// failed write never loses the old file, a reader sees the old file or the new one, never a part, and
// another hard link to the old file keeps its content. Only what fio_may_write_at allows is
// replaced: a link (even to a regular file), a FIFO or a device at path is refused without being
// opened. False with the reason ("it is a symbolic link ...", an errno text). DURABLE forces the new
// file to the disk before the rename (it outlives a crash of the machine); CACHED leaves that to the
// system, for a file rewritten often that only has to outlive its process.
enum class FIO_REPLACE
{
    DURABLE,
    CACHED,
};
bool fio_replace_file(const std::string& path, const void* data, std::size_t size, std::string* reason = nullptr,
                      FIO_REPLACE how = FIO_REPLACE::DURABLE);
bool fio_replace_file(const std::string& path, const std::string& text, std::string* reason = nullptr,
                      FIO_REPLACE how = FIO_REPLACE::DURABLE);
// The temporary that fio_replace_file writes beside path is this and mkstemp's six characters: a
// hidden, marked name no user picks, so what a killed writer left is told from the user's own files.
std::string fio_replacement_prefix(const std::string& path);

// The name a chain of symbolic links at path ends in (path itself when it is no link), whether or
// not that name exists: for a file the user made a link on purpose, such as the settings file.
std::string fio_link_target(const std::string& path);

// Writes all size bytes to fd, retrying interrupted and partial writes: 0, or the errno of the
// failure (EIO when the file takes no more bytes). A write past the process's file-size limit fails
// with EFBIG ("File too large"), as one on a full disk fails, and never ends the process by SIGXFSZ.
int fio_write_all(int fd, const void* data, std::size_t size);

// A lock that processes take on a file (an advisory lock, released when the holder closes it or
// ends). The holder writes who it is into the file, so that a process refused can name it.
class FIO_PROCESS_LOCK
{
public:
    FIO_PROCESS_LOCK() = default;
    FIO_PROCESS_LOCK(const FIO_PROCESS_LOCK&) = delete;
    FIO_PROCESS_LOCK& operator=(const FIO_PROCESS_LOCK&) = delete;
    ~FIO_PROCESS_LOCK() { release(); }

    // Takes the lock without waiting (creating the file, mode 0600, when there is none) and writes
    // holder into it. False when another process holds it (its holder text in *other_holder) or the
    // file cannot be opened (the reason in *other_holder, and *unusable set when given).
    bool try_take(const std::string& path, const std::string& holder, std::string* other_holder,
                  bool* unusable = nullptr);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};
