#include "h/pgm_dorvex_ofstream.h"

#include "platform/corelib/corelib_fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file this stream opens is an output file as any other: a link, a FIFO or a device at the name is
// refused, and a new file is made private (mode 0600) before the stream opens it.
bool prepare_output_name(const std::string& path)
{
    if (!fio_may_write_at(path))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    return ::close(fd) == 0 && regular;
}

} // namespace

void dorvex_ofstream::open(const std::string& path, std::ios_base::openmode mode, int)
{
    if (rdbuf()->is_open())
        return;
    const std::string full_path = fio_get_unc_full_path(path);
    if (full_path.empty() || !prepare_output_name(full_path) || !rdbuf()->open(full_path, mode | std::ios_base::out))
        setstate(std::ios_base::failbit);
    else
        clear();
}
