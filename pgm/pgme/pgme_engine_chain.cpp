// Chain views with and without the dummy JTAG positions, and the legality of a chain and of a
// device for a programming mode.
#include "pgm/pgme/pgme_engine.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_loader_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "pgm/pgme/pgme_unified_flash_image.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/jtagapi/jtagapi_rudu_manual.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace pgme_msg;

namespace
{
constexpr const char* ENGINE_CHAIN_SOURCE = "pgm/pgme/pgme_engine_chain";
constexpr const char* DUMMY_PART = "PGM_DUMMY_PART";
// This number is how get_device_chain_without_dummy_jtag_bit spots a dummy; the other helpers here
// go through pgme_is_dummy_element, which compares the part name instead.
constexpr int DUMMY_FAMILY_TYPE = 56;
// The limit is inclusive: device_is_legal accepts family type 78 and reports an internal error
// from 79 up.
constexpr unsigned FAMILY_TYPE_LIMIT = 78;

bool has_second_sfl_mark(const PGM_CHAIN_ELEMENT* element)
{
    return element->test_flag(PGM_ELEMENT_FLAG_SFL_MARK_2);
}

// A flash behind a loader may be examined on its own, or take part in other operations without
// an examine.
bool single_flash_child_is_legal(const PGM_CHAIN_ELEMENT* element)
{
    // With exactly one flash child required, index 0 below is the whole set of children to look
    // at.
    if (element->get_n_children(PGM_POF_BLOCK_FLASH) != 1)
        return false;
    const unsigned child_mask = element->get_child_operation_mask(0);
    // An empty child mask passes, and so does examine as the sole bit; examine joined by another
    // bit fails.
    return !(child_mask & PGM_OP_EXAMINE) || child_mask == PGM_OP_EXAMINE;
}

bool examine_with_other_operations(unsigned mask)
{
    return (mask & PGM_OP_EXAMINE) && mask != PGM_OP_EXAMINE;
}

bool extension_is(const std::string& extension, int type)
{
    // A type without a known extension yields an empty string, which must match nothing, not even
    // an empty argument.
    const std::string expected = FIO_EXTENSION_TYPE_INFO::get_extension_string(type);
    return !expected.empty() && extension == expected;
}

const unsigned IN_SYSTEM_ONLY_FAMILIES[] = {25, 26, 48, 47, 73, 51, 49, 46, 45, 74};

// Gives every extension a leading dot so that extension_is can compare it directly. "sof" becomes
// ".sof", ".sof" is unchanged, and an empty string becomes ".", which device_is_legal later reads
// as no file named.
std::string normalised_extension(const std::string& extension)
{
    return !extension.empty() && extension[0] == '.' ? extension : "." + extension;
}

// One element of a chain for a mode, asking for the operations of mask (the rules of check_chain,
// first match).
bool element_is_legal(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element, unsigned mask)
{
    // An element without a device is illegal in every mode, and the family lookups below need the
    // device.
    const ZOZ_EZIICE* device = element->get_device();
    if (!device)
        return false;
    // The ignored bits go first so that the comparisons with zero or with a single operation below
    // are not upset by them. The mask is a local copy; the element keeps its own.
    mask &= ~PGM_OP_IGNORED;
    const unsigned family = pgme_user_family(device);
    const DEV_FAMILY_RECORD* record = device->get_family_record();

    if (family == DEV_FAMILY_ZEB10 || family == DEV_FAMILY_ZEB10_M)
    {
        // The key sequence clears the chip and programs the key, reading it back as it goes: any
        // other operation on a key file would do that too, so the key file takes program alone.
        if (element->is_ekp_frettle(nullptr))
            return mode == PGM_MODE_PASSIVE_SERIAL || (mode == PGM_MODE_JTAG && (mask & ~PGM_OP_PROGRAM) == 0);
        // For an SRAM file only bit 0 counts. Other files also count the operations asked of their
        // flash children, which are merged into the mask, and are held against the wider set 0xCF.
        unsigned legal = 1;
        if (!element->is_sram_frettle(nullptr) && !element->is_sram_drx())
        {
            const unsigned n = element->get_n_children(PGM_POF_BLOCK_FLASH);
            for (unsigned i = 0; i < n; ++i)
                mask |= element->get_child_operation_mask(i);
            legal = 0xCF;
        }
        // Passive serial accepts the element whatever operations are in the mask; the checks below
        // concern JTAG alone.
        if (mode == PGM_MODE_PASSIVE_SERIAL)
            return true;
        if (mode != PGM_MODE_JTAG)
            return false;
        // For a loader the operations of its flash child decide, so the merged mask is not
        // consulted.
        if (element->is_sfl() || has_second_sfl_mark(element))
            return single_flash_child_is_legal(element);
        // One permitted bit is enough, and so is asking for nothing. With legal 0xCF, a mask of
        // 0x30 shares no bit and fails, while 0x31 passes through bit 0.
        return (mask & legal) != 0 || mask == 0;
    }
    if (pgme_sdm_alone_operation(device, mask))
        return mode == PGM_MODE_JTAG;
    // Once the ignored bits are gone, a mask below 2 means either no operation or bit 0 alone.
    if (record && record->jtag_config_only_count != 0)
        return mode == PGM_MODE_PASSIVE_SERIAL || (mode == PGM_MODE_JTAG && mask < 2);
    if (std::find(std::begin(IN_SYSTEM_ONLY_FAMILIES), std::end(IN_SYSTEM_ONLY_FAMILIES), family) !=
        std::end(IN_SYSTEM_ONLY_FAMILIES))
    {
        if (mode != PGM_MODE_JTAG_SOCKET && mode != PGM_MODE_JTAG)
            return false;
        // A socket whose family offers no examine would read nothing and still report success.
        const PGME_FAMILY_OPERATIONS* offered = mode == PGM_MODE_JTAG_SOCKET ? pgme_family_operations(family) : nullptr;
        // The table row is fetched only for socket mode, so plain JTAG skips this test, as does a
        // family whose row lists no socket operations.
        if (offered && offered->socket && (mask & PGM_OP_EXAMINE) && !(offered->socket & PGM_OP_EXAMINE))
            return false;
        // Examine may be accompanied by bit 0x40 but by no other operation; a mask without examine
        // passes.
        return !((mask & PGM_OP_EXAMINE) && (mask & ~0x40u) != PGM_OP_EXAMINE);
    }
    if (family == DEV_FAMILY_KSC)
    {
        if (mode == PGM_MODE_JTAG_SOCKET || mode == PGM_MODE_ACTIVE_SERIAL)
            return !examine_with_other_operations(mask);
        // Over JTAG this family is reached through a loader, so the element must be one and its
        // single flash child must pass; the element's own mask is not examined.
        if (mode == PGM_MODE_JTAG)
            return element->is_sfl() && single_flash_child_is_legal(element);
        return false;
    }
    // What remains is legal in any mode when the family is within the limit and no operation is
    // asked for; otherwise the device has to be a byte-code device.
    if (family >= DEV_FAMILY_LIMIT || mask != 0)
        return pgme_is_byte_code_device(device);
    return true;
}
} // namespace

// Accepts a null element or one without a device and answers false, so callers can pass chain
// entries unchecked.
bool pgme_is_dummy_element(const PGM_CHAIN_ELEMENT* element)
{
    return element && element->get_device() && element->get_device()->get_name() == DUMMY_PART;
}

// ---- Views ----

unsigned long PGME_PROGRAMMER::get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (!chain)
        return 0;
    return static_cast<unsigned long>(std::count_if(chain->begin(), chain->end(), pgme_is_dummy_element));
}

// Appends the real elements to the caller's vector, which is not cleared first, and numbers each
// by its index there. The elements are shared rather than copied, so their positions change for
// every holder: A, dummy, B put into an empty vector leaves A at 0 and B at 1.
void PGME_PROGRAMMER::get_device_chain_without_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* out)
{
    if (!m_device_chain || !out)
        return;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const ZOZ_EZIICE* device = element->get_device();
        if (device && device->get_family_type() == DUMMY_FAMILY_TYPE)
            continue;
        element->set_position(static_cast<unsigned>(out->size()));
        out->push_back(element);
    }
}

// Builds a view in which each dummy TAP found on the cable has its own element, so that an index
// in the view is a TAP position. For two devices and taps real, dummy, real, the view is chain[0],
// a new dummy, chain[1]. The vector and the dummies are newly allocated, the real elements are
// borrowed; delete_device_chain_with_dummy_jtag_bit undoes this.
std::vector<PGM_CHAIN_ELEMENT*>* PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
    std::string client_name, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* cable_chain)
{
    if (!chain)
        pgme_internal_error(ENGINE_CHAIN_SOURCE, "Device chain cannot be null", __LINE__);

    std::vector<PGM_CHAIN_ELEMENT*>* view = nullptr;
    RUDU_MANUAL probe(client_name, cable_chain);
    if (probe.open_chain(client_name))
    {
        unsigned long tap_count = 0;
        unsigned long device_count = 0;
        const std::unique_ptr<RUDU_TAP_INFO[]> taps(probe.get_chain_info(&tap_count, &device_count));
        if (!taps)
            pgme_internal_error(ENGINE_CHAIN_SOURCE, "Rudu info cannot be null", __LINE__);
        const unsigned long size = chain->size();
        // The taps can be paired with the chain only if the cable shows as many devices as the
        // chain has; otherwise the view falls back to a plain copy below.
        if (device_count == size)
        {
            if (tap_count < size)
                pgme_internal_error(ENGINE_CHAIN_SOURCE,
                                    safe_format("Count must be greater than chain size \"%d\", but found \"%d\"",
                                                int(size), int(tap_count)),
                                    __LINE__);
            view = new std::vector<PGM_CHAIN_ELEMENT*>();
            unsigned long index = 0;
            for (unsigned long t = 0; t < tap_count; ++t)
            {
                if (!taps[t].is_dummy)
                {
                    // Checked before indexing, since the taps marked as real may outnumber the
                    // reported device count.
                    if (index >= size)
                        pgme_internal_error(ENGINE_CHAIN_SOURCE,
                                            safe_format("Maximum size is \"%d\", but found \"%d\"", int(size),
                                                        int(index)),
                                            __LINE__);
                    view->push_back((*chain)[index++]);
                    continue;
                }
                const ZOZ_EZIICE* dummy = ZOZ_EZIICE_INDEX::lookup_device(DUMMY_PART);
                if (!dummy)
                    pgme_internal_error(ENGINE_CHAIN_SOURCE, "Unable to find device \"PGM_DUMMY_PART\"", __LINE__);
                view->push_back(new PGM_CHAIN_ELEMENT(dummy));
            }
            // The opposite case: fewer real taps than devices would leave chain elements out of
            // the view.
            if (index != size)
                pgme_internal_error(ENGINE_CHAIN_SOURCE,
                                    safe_format("Expected index \"%d\", but found \"%d\"", int(size), int(index)),
                                    __LINE__);
        }
    }
    probe.close_chain();

    // Reached without a view when the cable chain could not be opened or its device count differs;
    // the caller still gets a separate vector to release.
    if (!view)
        view = new std::vector<PGM_CHAIN_ELEMENT*>(*chain);
    // Real elements are shared with the original chain, so they carry view positions until the
    // view is deleted.
    for (std::size_t i = 0; i < view->size(); ++i)
        (*view)[i]->set_position(static_cast<unsigned>(i));
    return view;
}

// Must run while the real elements are still alive, because it writes their positions. For A,
// dummy, B it deletes the dummy and sets A to 0 and B to 1. The caller's pointer is cleared, so a
// second call does nothing.
void PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>*& view)
{
    if (!view)
        return;
    unsigned position = 0;
    for (PGM_CHAIN_ELEMENT* element : *view)
    {
        // Dummy elements were made for the view; the real ones get back their positions without them.
        if (pgme_is_dummy_element(element))
            delete element;
        else
            element->set_position(position++);
    }
    delete view;
    view = nullptr;
}

// Translates an index that counts real devices into an index in the view. With A, dummy, B, index
// 1 skips the dummy and returns 2. A null view or an index beyond the last real device ends in the
// internal error.
unsigned long PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* view,
                                                                            unsigned long index)
{
    unsigned long real = 0;
    if (view)
        for (std::size_t i = 0; i < view->size(); ++i)
        {
            if (pgme_is_dummy_element((*view)[i]))
                continue;
            if (real == index)
                return static_cast<unsigned long>(i);
            ++real;
        }
    pgme_internal_error(ENGINE_CHAIN_SOURCE, "Unable to find the tap position", __LINE__);
}

// ---- Legality ----

bool PGME_PROGRAMMER::check_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    for (std::size_t i = 0; i < chain->size(); ++i)
    {
        PGM_CHAIN_ELEMENT* element = (*chain)[i];
        const bool ok = element_is_legal(mode, element, element->get_operation_mask());
        // Set before the verdict is acted on, so a rejected element also has its position; the
        // elements after it keep their old ones.
        element->set_position(static_cast<unsigned>(i));
        if (!ok)
        {
            pgme_debug_print(2, "%s", "Illegal device chain");
            return false;
        }
    }
    // The flash child, one-image and card checks apply to JTAG alone, and run only after each
    // element has passed by itself.
    return mode != PGM_MODE_JTAG ||
           (pgme_flash_children_are_flashes(*chain) && pgme_one_image_files_are_usable(*chain) &&
            std::all_of(chain->begin(), chain->end(), [](const PGM_CHAIN_ELEMENT* element) {
                return PGME_UNIFIED_FLASH_IMAGE::card_operations_are_served(*element);
            }));
}

bool PGME_PROGRAMMER::element_suits_mode(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element)
{
    return element && element_is_legal(mode, element, element->get_operation_mask());
}

// True only when examine is what makes the combination illegal here: the full mask fails while
// examine by itself passes in the same mode.
bool PGME_PROGRAMMER::examine_must_run_alone(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element)
{
    const unsigned mask = element->get_operation_mask() & ~PGM_OP_IGNORED;
    return examine_with_other_operations(mask) && !element_is_legal(mode, element, mask) &&
           element_is_legal(mode, element, PGM_OP_EXAMINE);
}

bool PGME_PROGRAMMER::device_is_legal(PGM_PROGRAMMING_MODE mode, const ZOZ_EZIICE* device, unsigned int* legal_mask,
                                      const std::string& extension, bool no_file_allowed, bool configure_only)
{
    if (!device)
        pgme_internal_error(ENGINE_CHAIN_SOURCE, "Device cannot be empty", __LINE__);
    if (!legal_mask)
        pgme_internal_error(ENGINE_CHAIN_SOURCE, "legal_mask cannot be empty", __LINE__);
    const std::string ext = normalised_extension(extension);
    const unsigned family = pgme_user_family(device);
    const auto family_type = static_cast<unsigned>(device->get_family_type());
    const PGME_FAMILY_OPERATIONS* row = pgme_family_operations(family);

    // The output mask is written only through this helper, so a false result leaves the caller's
    // value untouched.
    const auto legal = [legal_mask](unsigned mask) {
        *legal_mask = mask;
        return true;
    };
    // Returns normally for a family type within the limit, after which the caller gives its own
    // answer.
    const auto unsupported_family = [family_type]() {
        if (family_type > FAMILY_TYPE_LIMIT)
            pgme_internal_error(ENGINE_CHAIN_SOURCE, "Unsupported family", __LINE__);
    };

    switch (mode)
    {
    case PGM_MODE_PASSIVE_SERIAL:
        if (device->has_trait(DEV_TRAIT_PS_ANY_FILE))
            return legal(1);
        unsupported_family();
        return extension_is(ext, FIO_EXTENSION_RBF) && legal(1);
    case PGM_MODE_JTAG_SOCKET:
        if (row && row->socket)
            return legal(row->socket);
        unsupported_family();
        return false;
    case PGM_MODE_JTAG:
        // Tested ahead of the general rules for these families, so a key file gets program alone
        // instead of the wider table masks.
        if ((family == DEV_FAMILY_ZEB10 || family == DEV_FAMILY_ZEB10_M) && extension_is(ext, FIO_EXTENSION_EKP))
            return legal(PGM_OP_PROGRAM);
        // A flash FPGA's configuration file only configures it.
        if (family == DEV_FAMILY_ZEB10)
            return legal(extension_is(ext, FIO_EXTENSION_SOF) || extension_is(ext, FIO_EXTENSION_JIC) ||
                                 extension_is(ext, 114) || configure_only
                             ? row->jtag_narrow
                             : row->jtag);
        if (family == DEV_FAMILY_ZEB10_M)
            return legal(extension_is(ext, FIO_EXTENSION_SOF) ? row->jtag_narrow : row->jtag);
        // A serial flash or card is programmed from a flash image; named without a file it takes
        // what needs none.
        if (family == DEV_FAMILY_KSC || family == DEV_FAMILY_SDMMC)
        {
            if (extension_is(ext, FIO_EXTENSION_JIC))
                return legal(row->jtag);
            return ext == "." && !no_file_allowed && legal(row->jtag_narrow);
        }
        if (row && row->jtag)
            return legal(row->jtag);
        unsupported_family();
        // Family type 0 is refused unless the setting allows it; other types without a JTAG row
        // are legal with an empty operation mask.
        if (family_type == 0 && !cfg_is_on("PGME_ALLOW_INVALID_FAMILY", false))
            return false;
        return legal(0);
    case PGM_MODE_ACTIVE_SERIAL:
    {
        // The row is looked up by the device's own family type here, not by the user family that
        // the other modes use.
        const PGME_FAMILY_OPERATIONS* serial = pgme_family_operations(family_type);
        return serial && serial->active_serial && legal(serial->active_serial);
    }
    }
    pgme_internal_error(ENGINE_CHAIN_SOURCE, "Unsupported mode", __LINE__);
}

// Stops at the first loader whose single flash child has operations requested but no device
// resolved, posts one message and returns false. Elements handled by the SDM are passed over.
bool PGME_PROGRAMMER::check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    for (const PGM_CHAIN_ELEMENT* element : *chain)
    {
        if (element->is_handled_by_sdm())
            continue;
        if (!pgme_is_sfl_loader(element) || element->get_n_children(PGM_POF_BLOCK_FLASH) != 1 ||
            element->get_child_operation_mask(0) == 0 || element->get_sec_device(0))
            continue;
        // Positions count from 0 and messages from 1, so the positions must already match the
        // chain, as check_chain leaves them.
        const unsigned device_number = element->get_position() + 1;
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        const std::string name = bitfield ? bitfield->get_sec_device_name(0) : std::string();
        // If the file names a flash that was not resolved, the message quotes that name; otherwise
        // it can only say that the flash was not recognised.
        if (!name.empty())
            pgme_post_message(EPGME_INVALID_FLASH_DEVICE, name, device_number);
        else
        {
            std::unique_ptr<MSG_E> message(new_epgme_cant_recognize_flash_device(device_number));
            message->post();
        }
        return false;
    }
    return true;
}

// Performs no programming: it posts the end-of-life message and reports failure whatever the
// arguments.
bool PGME_PROGRAMMER::do_ufp(PGM_CHAIN_ELEMENT*, bool)
{
    pgme_debug_print(2, "%s", "Performing Korrin II Flash Programming...");
    pgme_post_message(EPGME_KORRINII_EOL);
    return false;
}

// Gives up ownership, without destroying, of each element that is not in the chain; those in the
// chain stay owned by the vector. Released entries remain as null pointers, so the vector keeps
// its size.
void pgme_release_elements_out_of_chain(std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& owned,
                                         const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (std::unique_ptr<PGM_CHAIN_ELEMENT>& element : owned)
        if (std::find(chain.begin(), chain.end(), element.get()) == chain.end())
            static_cast<void>(element.release());
}
