// The second road into engage: one device of a scanned chain, programmed from a file.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_pof_image_writer.h"

#include <memory>
#include <string>
#include <vector>

using namespace pgme_msg;

namespace
{
constexpr unsigned long FIND_TIMEOUT_MS = 10000;
constexpr unsigned long SCAN_LOCK_TIMEOUT_MS = 3000;

// The cable's chain as scanned; false when the cable, its lock or the scan fails. Posts the clock
// the scan settled on when the cable adjusted it.
bool scan_chain(unsigned long hardware_id, std::vector<HWL_DEVICE>& devices)
{
    HWL_HARDWARE cable{};
    if (hwl_find_hardware(hardware_id, &cable, FIND_TIMEOUT_MS) != 0 ||
        hwl_lock_chain(cable.chain, SCAN_LOCK_TIMEOUT_MS) != 0)
        return false;
    const bool auto_adjust = PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(cable.chain);
    const unsigned long clock_before = auto_adjust ? PGME_PROGRAMMER::get_jtagclk(cable.chain) : 0;

    unsigned long count = 0;
    int error = hwl_read_device_chain(cable.chain, &count, nullptr, true);
    if (error == HWL_ERR_NEED_BUFFER && count != 0)
    {
        devices.assign(count, HWL_DEVICE{});
        error = hwl_read_device_chain(cable.chain, &count, devices.data(), true);
    }
    devices.resize(error == 0 ? count : 0);

    if (auto_adjust)
    {
        const unsigned long clock_after = PGME_PROGRAMMER::get_jtagclk(cable.chain);
        if (clock_after != 0 && clock_after != clock_before)
            pgme_post_message(IPGME_HARDWARE_FREQUENCY_AUTO_ADJUSTED,
                              PGME_PROGRAMMER::convert_jtagclk_to_string(clock_after, false));
    }
    pgme_release_twice([&] { return hwl_unlock_chain(cable.chain); });
    return error == 0;
}

// The device index's device for a scanned device: by name, by the name's part before a '/', by
// IDCODE, else a user device made up for the IDCODE. *created tells whether this call made that
// user device (a user device that existed before is used, and left in the index).
const ZOZ_EZIICE* identify(const HWL_DEVICE& scanned, bool* created)
{
    *created = false;
    const std::string name = scanned.name ? scanned.name : "";
    bool found = false;
    const ZOZ_EZIICE* device = name.empty() ? nullptr : ZOZ_EZIICE_INDEX::lookup_device(name, &found);
    const std::size_t slash = name.find('/');
    if (!device && slash != std::string::npos && slash > 0)
        device = ZOZ_EZIICE_INDEX::lookup_device(name.substr(0, slash), &found);
    if (!device)
        device = ZOZ_EZIICE_INDEX::lookup_device(static_cast<int>(scanned.idcode), false);
    if (device)
        return device;
    bool is_user = false;
    device = ZOZ_EZIICE_INDEX::lookup_unknown_device(static_cast<int>(scanned.idcode), is_user, false);
    if (device)
        return device;
    const unsigned ir_length = scanned.ir_length != 0 ? scanned.ir_length : 10;
    device = ZOZ_EZIICE_INDEX::lookup_unknown_device(static_cast<int>(scanned.idcode), is_user, true, ir_length);
    *created = device != nullptr && is_user;
    return device;
}

// What one call builds and owns; everything goes when it ends, the POF image file included.
struct RUN_PARTS
{
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<const ZOZ_EZIICE*> created_devices;
    const char* pof_path = nullptr;

    ~RUN_PARTS()
    {
        owned.clear();
        for (const ZOZ_EZIICE* device : created_devices)
            ZOZ_EZIICE_INDEX::remove_user_device(device);
        if (pof_path)
        {
            if (FIO_FILE_SYSTEM::exists(pof_path))
                FIO_FILE_SYSTEM::remove(pof_path);
            PGMIO_POF_IMAGE_WRITER::release_path(pof_path);
        }
    }
};

// The target's element, from the file; null when the file cannot be read (it posts why).
PGM_CHAIN_ELEMENT* target_element(RUN_PARTS& parts, const char* file_path, int op_mask)
{
    const char* path = file_path;
    if (PGMIO_POF_IMAGE_WRITER::is_pof_image(path) && PGMIO_POF_IMAGE_WRITER::write_pof_image(&path))
        parts.pof_path = path;
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
    element->set_operation_mask(PGM_OP_PROGRAM);
    element->set_path(FIO_PATH(path));
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                 false, false))
        return nullptr;
    if (op_mask != -1)
    {
        unsigned mask = static_cast<unsigned>(op_mask);
        if (op_mask < 0)
        {
            element->set_operation_mask(0);
            mask &= 0x7FFFFFFFu;
        }
        for (PGM_CHILD& child : element->children())
            child.operation_mask = mask;
    }
    parts.owned.push_back(std::move(element));
    return parts.owned.back().get();
}
} // namespace

namespace
{
// The record of the last call's run on this thread, for a front end to tell what was done.
thread_local PGME_WORK_DONE t_last_work;
} // namespace

const PGME_WORK_DONE& pgme_program_device_work_done() { return t_last_work; }

bool pgme_program_device_in_chain(unsigned long hardware_id, unsigned device_index, const char* file_path,
                                  unsigned* meter, int op_mask, unsigned long* status)
{
    t_last_work = {};
    std::vector<HWL_DEVICE> scanned;
    if (!file_path || !scan_chain(hardware_id, scanned) || device_index >= scanned.size())
    {
        pgme_post_message(EPGME_TRACEWELL_OPEN_PROGRAMMER_FAILURE);
        return false;
    }

    RUN_PARTS parts;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    const PGM_CHAIN_ELEMENT* target_of_run = nullptr;
    for (unsigned position = 0; position < scanned.size(); ++position)
    {
        if (position == device_index)
        {
            PGM_CHAIN_ELEMENT* target = target_element(parts, file_path, op_mask);
            if (!target)
                return false;
            target_of_run = target;
            chain.push_back(target);
            continue;
        }
        bool created = false;
        const ZOZ_EZIICE* device = identify(scanned[position], &created);
        if (created)
            parts.created_devices.push_back(device);
        if (!device)
        {
            pgme_post_message(EPGME_TRACEWELL_OPEN_PROGRAMMER_FAILURE);
            return false;
        }
        parts.owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        parts.owned.back()->set_operation_mask(0);
        chain.push_back(parts.owned.back().get());
    }

    // The private programmer owns its cable record alone.
    PGME_PROGRAMMER programmer;
    programmer.set_external_progress_meter(meter);
    if (!programmer.set_hardware(hardware_id))
        return false;
    const bool ok = programmer.engage(PGM_MODE_JTAG, &chain, false, status);
    if (const PGME_WORK_DONE* done = programmer.work_done(target_of_run))
        t_last_work = *done;
    pgme_release_elements_out_of_chain(parts.owned, chain);
    return ok;
}

bool pgme_export_program_device_in_chain(unsigned long hardware_id, unsigned device_index, const char* file_path,
                                         unsigned* meter, bool* result)
{
    const bool ok = pgme_program_device_in_chain(hardware_id, device_index, file_path, meter, -1, nullptr);
    if (result)
        *result = ok;
    return ok;
}
