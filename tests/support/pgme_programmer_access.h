// What tests reach of the programmer beyond its interface: the download progress callback, and the
// process-wide last percentage, which a test sets to start from a known value.
#pragma once

#include "pgm/pgme/pgme_engine.h"

#include <cstdint>

struct PGME_PROGRAMMER_TEST_ACCESS
{
    static void download_progress(PGME_PROGRAMMER& programmer, std::uint32_t total, unsigned long count)
    {
        PGME_PROGRAMMER::PROGRESS_CONTEXT context{&programmer, total};
        PGME_PROGRAMMER::progress_callback(&context, count);
    }
    static void set_last_percent(int percent) { PGME_PROGRAMMER::s_last_percent = percent; }
};
