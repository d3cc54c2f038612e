// libFuzzer target: the key programming file reader takes whatever bytes it is given as an .ekp
// file for an element and either fills the element's key data or refuses them.
#include "fuzz_input_file.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz_input_file(data, size, ".ekp");
    if (path.empty())
        return 0;
    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("ls3e20"));
    element.set_path(FIO_PATH(path));
    element.set_operation_mask(PGM_OP_PROGRAM);
    PGM_CHAIN_ELEMENT::create_chain_element(&element, false, nullptr, true, PGMIO_SCHEME_DEFAULT, false, false, false);
    return 0;
}
