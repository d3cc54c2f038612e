// Chain-description, SVF and STAPL wrappers and device lookup of PGME_PROGRAMMER: each fixes which
// call of the programmer I/O library is made, with which fixed arguments.
#include "pgm/pgme/pgme_engine.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_file_reader.h"
#include "platform/proglib/proglib_jam.h"
#include "platform/proglib/proglib_svf.h"

#include <memory>

namespace
{
constexpr unsigned long k_svf_tck_hz = 10000000;
}

bool PGME_PROGRAMMER::read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                               std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long& value,
                               PGM_UPDATE_DEVICE_CODE (*update)(std::string*, std::string*, std::string*), bool flag)
{
    return PGMIO_CDF::read(path, mode, chain, value, update, flag);
}

bool PGME_PROGRAMMER::write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                                const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long value)
{
    return PGMIO_CDF::write(path, mode, chain, value);
}

bool PGME_PROGRAMMER::old_read_cdf(const FIO_PATH&, PGM_PROGRAMMING_MODE&, std::vector<PGM_CHAIN_ELEMENT*>&)
{
    MSG_INTERNAL_ERROR::report("obsolete function", "PGME", "pgm/pgme/pgme_engine", __LINE__);
}

bool PGME_PROGRAMMER::generate_jam_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path)
{
    const PGMIO_JAM writer;
    return writer.create_output_file(chain, path, false);
}

bool PGME_PROGRAMMER::generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, int a, bool b,
                                         std::string text, int c)
{
    const auto writer = std::make_unique<PGMIO_SVF>(a, b, k_svf_tck_hz, c, false);
    return writer->create_output_file(chain, text, path);
}

bool PGME_PROGRAMMER::lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool x, bool y, bool z)
{
    // The fourth argument goes second and the third goes fourth; the second file is always none.
    return PGM_CHAIN_ELEMENT::create_chain_element(element, y, nullptr, x, scheme, false, z, false);
}

bool PGME_PROGRAMMER::old_lookup_device(PGM_CHAIN_ELEMENT* element)
{
    if (element == nullptr)
        MSG_INTERNAL_ERROR::report("element cannot be null", "PGME", "pgm/pgme/pgme_engine", __LINE__);
    PGMIO_BITFIELD* bitfield = nullptr;
    const ZOZ_EZIICE* device = nullptr;
    const bool ok = PGMIO_DEVICE_FILE_READER::read_file(element->get_path(), &element->file().size, &bitfield, &device,
                                                        FIO_PATH("none"), std::string(), PGMIO_READ_EXTRAS{});
    if (ok)
    {
        element->set_bitfield(bitfield);
        // A raw file names no device; the element keeps the one it has.
        if (device != nullptr)
            element->set_device(device);
    }
    return ok;
}
