// pgmrun cables: lists the attached cables and the devices on each chain, scanning every chain
// through the JTAG client as a user does to check a board.
#include "pgmrun_commands.h"

#include "platform/jtaglink/jtaglink_client.h"

#include <cstdio>
#include <vector>

namespace {

constexpr unsigned long CHAIN_LOCK_TIMEOUT_MS = 5000;

// Two calls: the count first, then the records; 0 or the client's error.
HWL_ERROR read_chain(HWL_CHAIN* chain, std::vector<HWL_DEVICE>& devices)
{
    unsigned long count = 0;
    HWL_ERROR result = hwl_read_device_chain(chain, &count, nullptr, true);
    if (result == HWL_ERR_NEED_BUFFER) {
        devices.assign(count, HWL_DEVICE{});
        result = hwl_read_device_chain(chain, &count, devices.data(), true);
    }
    devices.resize(result == HWL_OK ? count : 0);
    return result;
}

void list_cable(unsigned long id)
{
    HWL_HARDWARE cable{};
    if (HWL_ERROR result = hwl_find_hardware(id, &cable, 0)) {
        std::printf("%lu) Unable to find the cable (JTAG client error %d)\n", id, result);
        return;
    }
    std::printf("%lu) %s\n", id, cable.name);
    HWL_ERROR result = hwl_lock_chain(cable.chain, CHAIN_LOCK_TIMEOUT_MS);
    std::vector<HWL_DEVICE> devices;
    if (result == HWL_OK) {
        result = read_chain(cable.chain, devices);
        hwl_unlock_chain(cable.chain);
    }
    if (result != HWL_OK) {
        std::printf("  Unable to read the device chain (JTAG client error %d)\n", result);
        return;
    }
    if (devices.empty())
        std::printf("  No devices on the chain\n");
    for (const HWL_DEVICE& device : devices) {
        const char* name = (device.name && *device.name) ? device.name : "(unknown device)";
        if (device.ir_length == 0)
            std::printf("  %08X   %s, instruction register length unknown\n", device.idcode, name);
        else
            std::printf("  %08X   %s\n", device.idcode, name);
    }
}

int run_cables(const std::vector<std::string>& args)
{
    if (!args.empty()) {
        std::fprintf(stderr, "usage: pgmrun cables\n");
        return 1;
    }
    unsigned long count = 0;
    HWL_ERROR result = hwl_list_hardware(&count, nullptr);
    std::vector<unsigned long> ids(count);
    if (result == HWL_ERR_NEED_BUFFER)
        result = hwl_list_hardware(&count, ids.data());
    if (result != HWL_OK || count == 0) {
        std::printf("No JTAG hardware available\n");
        return 1;
    }
    ids.resize(count);
    for (unsigned long id : ids)
        list_cable(id);
    return 0;
}

const PGMRUN_COMMAND s_cables("cables", "cables", "list the cables and the devices on their chains", &run_cables);

} // namespace
