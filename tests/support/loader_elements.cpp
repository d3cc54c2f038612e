/*
 * Builds chain elements with one flash child, and makes up flash devices of sizes chosen by the
 * caller. The element's child and its bitfield's block describe the same image: one holds the
 * device, operations and length, the other the bytes. The overload that takes a density name looks
 * the device up and passes it to the one that takes a device.
 */
#include "support/loader_elements.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <map>
#include <string>

const ZOZ_EZIICE* pgmtest_serial_flash_device(std::uint64_t bits)
{
    // The device keeps its row and the row's name: both live as long as the device.
    struct MADE_UP
    {
        std::string name;
        DEV_PART_RECORD row{};
        std::unique_ptr<ZOZ_EZIICE> device;
    };
    // A std::map does not move its entries, so the name pointer in the row and the device pointers
    // handed out stay valid as more sizes are added.
    static std::map<std::uint64_t, MADE_UP> devices;
    MADE_UP& made_up = devices[bits];
    if (!made_up.device)
    {
        // For 32768 bits the name is ksc_32768_bits.
        made_up.name = "ksc_" + std::to_string(bits) + "_bits";
        made_up.row.name = made_up.name.c_str();
        made_up.row.family = DEV_FAMILY_KSC;
        made_up.row.family_type = -1;
        made_up.row.config_bits = bits;
        made_up.device = std::make_unique<ZOZ_EZIICE>(made_up.row);
    }
    return made_up.device.get();
}

std::unique_ptr<PGM_CHAIN_ELEMENT> pgmtest_loader_element(const std::vector<std::uint8_t>& data, const char* density,
                                                          unsigned ops, unsigned loader_marks,
                                                          const char* display_name, const char* part)
{
    return pgmtest_loader_element(data, ZOZ_EZIICE_INDEX::lookup_device(std::string(density)), ops, loader_marks,
                                  display_name, part);
}

std::unique_ptr<PGM_CHAIN_ELEMENT> pgmtest_loader_element(const std::vector<std::uint8_t>& data, const ZOZ_EZIICE* flash,
                                                          unsigned ops, unsigned loader_marks,
                                                          const char* display_name, const char* part)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string(part)));
    if (loader_marks)
        element->set_loader_marks(loader_marks);
    PGM_CHILD child;
    child.sec_device = flash;
    child.operation_mask = ops;
    // Widened before the multiplication, so the bit count is computed in 64 bits: 4096 bytes give
    // 32768.
    child.bitstream_bits = std::uint64_t(data.size()) * 8;
    child.display_name = display_name;
    element->children().push_back(child);
    auto* bitfield = new PGMIO_BITFIELD("flash image");
    PGMIO_SEC_BLOCK block;
    // A null flash gives the block an empty device name.
    block.device_name = flash ? flash->get_name() : "";
    block.data.bytes.assign(data.begin(), data.end());
    block.data.n_bits = child.bitstream_bits;
    bitfield->sec_blocks().push_back(block);
    element->set_bitfield(bitfield);
    return element;
}
