// The work a chain element asks for that takes a programming file's data, and the refusal of such
// work on an element that names no file: without one an algorithm would program and verify nothing
// and report success, or stop at an internal error where it expects the file's records.
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_flash_image.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_messages.h"

namespace
{
// Operations that compare with or write the file's data, on every device.
constexpr unsigned DATA_OPERATIONS = PGM_OP_PROGRAM | PGM_OP_VERIFY;
// An SDM device's blank-check and examine read the flash whose layout the file's image gives, but
// for its own internal flash, whose layout the device gives.
constexpr unsigned SDM_LAYOUT_OPERATIONS = PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE;

unsigned operations_taking_file(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element, unsigned mask)
{
    const ZOZ_EZIICE* device = element.get_device();
    // Passive serial configures from the file whatever the mask asks; a byte-code element's every
    // action is in its file.
    if (mode == PGM_MODE_PASSIVE_SERIAL || pgme_is_byte_code_device(device))
        return mask;
    const bool layout_from_file =
        device && device->is_sdm() && !PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(*device);
    const unsigned layout = layout_from_file ? SDM_LAYOUT_OPERATIONS : 0u;
    return mask & (DATA_OPERATIONS | layout);
}
} // namespace

bool pgme_names_no_file(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_path().empty() && element.get_bitfield() == nullptr;
}

PGME_FILE_WORK pgme_work_without_file(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    if (!pgme_names_no_file(element))
        return {};
    const unsigned mask = element.get_operation_mask() & ~PGM_OP_IGNORED;
    // A child is one of the file's flash blocks: whatever is asked of it is asked of the file. So
    // is a detection-only run's: the loader's design that identifies the flash is the file's.
    return {operations_taking_file(mode, element, mask), element.get_children_operation_mask()};
}

bool PGME_PROGRAMMER::refuse_work_without_file(PGM_PROGRAMMING_MODE mode,
                                               const std::vector<PGM_CHAIN_ELEMENT*>& working)
{
    bool refused = false;
    for (std::size_t i = 0; i < working.size(); ++i)
    {
        const PGME_FILE_WORK work = pgme_work_without_file(mode, *working[i]);
        if (work.operations == 0 && work.children == 0)
            continue;
        pgmio_post_error(PGMIO_MSG_NO_DATA, EPGMIO_NO_DATA, static_cast<unsigned>(i + 1));
        refused = true;
    }
    if (refused)
        pgme_post_message(pgme_msg::EPGME_OPERATION_FAILED);
    return refused;
}
