// libFuzzer target: the fuse-file reader reads whatever bytes it is given into an SDM device's fuse
// banks and either takes them or refuses them; the PUF and wrapped-key checks judge the same bytes.
#include "fuzz_input_file.h"
#include "platform/proglib/algo/pgmalgo_records.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_fuse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz_input_file(data, size, ".fuse");
    if (path.empty())
        return 0;
    static const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device("ts1s40");
    PGMIO_FUSE fuse;
    fuse.init(device);
    fuse.read_fuse_file(path, true);
    PGMALGO_PUF_INFO::check_puf_content(data, size);
    PGMALGO_PUF_INFO::check_wkey_content(data, size);
    return 0;
}
