#include "h/pgm_dorvex_ofstream.h"

#include "platform/corelib/corelib_fileio.h"

void dorvex_ofstream::open(const std::string& path, std::ios_base::openmode mode, int)
{
    if (rdbuf()->is_open())
        return;
    const std::string full_path = fio_get_unc_full_path(path);
    if (full_path.empty() || !rdbuf()->open(full_path, mode | std::ios_base::out))
        setstate(std::ios_base::failbit);
    else
        clear();
}
