// PGME_SFL_ALGORITHM: the images and devices a run takes, the loader's set-up on every hub and
// the release of the chain.
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm_common.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_asc_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "platform/debughub/debughub_api.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/proglib/proglib_instr.h"

#include <algorithm>

using namespace pgme_msg;
using namespace pgme_sfl;

namespace
{
// The chain is opened under the engine's client name and locked for as long as every other lock
// of the engine (PGME_CLIENT_NAME, PGME_LOCK_TIMEOUT_MS), one device's shifts at a time
// (HWL_PACK_SINGLE).
constexpr unsigned long JTAG_CHAIN = 1;
// The release instruction for loaders with m_enhanced set; the others get NODE_LEGACY_RELEASE.
// Both end() and read_flash_device_name() choose between the two this way.
constexpr std::uint32_t SFL_NODE_RELEASE = 0xF00;
constexpr std::uint32_t NODE_LEGACY_RELEASE = 1;
constexpr unsigned UNKNOWN_DEVICE_TYPE = 78;

// The first file information of a flash device: its bit count and page size.
const PGMIO_PCF_FILE_INFO* device_file_info(const ZOZ_EZIICE* flash)
{
    if (!flash)
        return nullptr;
    const std::vector<const PGMIO_PCF_FILE_INFO*> infos = flash->get_pcf_info()->get_pcf_file_info(flash->get_name());
    // The vector is a local copy but holds plain pointers, so the entry returned outlives it. Null
    // means that the programming file has no entry under this flash's name.
    return infos.empty() ? nullptr : infos.front();
}

// Yields 0 for a null flash or one without file information. set_active_device then never selects
// the position, since 0 bytes is at or below any minimum.
std::uint64_t flash_device_bits(const ZOZ_EZIICE* flash)
{
    const PGMIO_PCF_FILE_INFO* info = device_file_info(flash);
    return info ? info->get_device_bit_count(true) : 0;
}
} // namespace

PGME_SFL_ALGORITHM::PGME_SFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       HWL_CHAIN* hwl_chain, unsigned hardware_id)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, "SFL", "SFL programming algorithm", "1.0", false),
      m_flash_manager(std::make_unique<PGMDEV_FLASH_MANAGER>(true, unsigned(chain ? chain->size() : 0), false, false)),
      m_hardware_id(hardware_id)
{
    set_family(DEV_FAMILY_KSC);
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// PGMDEV_FLASH_MANAGER, which the header only forward-declares.
PGME_SFL_ALGORITHM::~PGME_SFL_ALGORITHM() = default;

// ---- Small helpers ----

HWL_OPEN* PGME_SFL_ALGORITHM::handle() const { return m_open_ids.empty() ? nullptr : m_open_ids[0]; }

// Answers 0 before the counts exist and again once free_arrays has cleared them, so a caller that
// needs the count must ask before the release.
unsigned PGME_SFL_ALGORITHM::flash_count(unsigned position) const
{
    return position < m_flash_count.size() ? m_flash_count[position] : 0;
}

std::uint64_t PGME_SFL_ALGORITHM::file_bits(unsigned position) const
{
    return flash_device_bits(chain()[position]->get_sec_device(0));
}

std::uint64_t PGME_SFL_ALGORITHM::data_bits(unsigned position) const
{
    return chain()[position]->get_child_bitstream_size(0);
}

unsigned PGME_SFL_ALGORITHM::page_size(unsigned position) const
{
    const PGMIO_PCF_FILE_INFO* info = device_file_info(chain()[position]->get_sec_device(0));
    return info ? info->page_size : 0;
}

// A position without an entry gets an image of length 0 whose every index reads as 0xFF.
PGME_SFL_IMAGE PGME_SFL_ALGORITHM::file_data(unsigned position) const
{
    return position < m_file_images.size() ? m_file_images[position] : PGME_SFL_IMAGE{};
}

// A view of the element's data, as long as the named device: a file that holds less is read as
// blank past its data, and nothing pads it (a short image costs what its data cost).
void PGME_SFL_ALGORITHM::keep_file_images()
{
    // Both vectors get one entry per position, dummies included, so that they can be indexed by
    // chain position. The positions skipped below keep an empty image.
    m_file_images.assign(size(), {});
    m_owned_images.assign(size(), {});
    for (unsigned position = 0; position < size(); ++position) {
        if (!pgme_is_sfl_loader(chain()[position]) || !chain()[position]->get_sec_device(0))
            continue;
        const std::uint64_t image_bytes = file_bits(position) / 8;
        const std::span<const std::uint8_t> bytes = element_bytes(position);
        // The span is cut to the device's size while length stays the full size. For a device of
        // 2,097,152 bytes and a file of 1,000, data holds 1,000 bytes and indexes 1,000 to
        // 2,097,151 read as 0xFF. The span points into the element's own memory, so it is valid
        // only while the element keeps that data.
        m_file_images[position] = {bytes.first(std::size_t(std::min<std::uint64_t>(bytes.size(), image_bytes))), image_bytes};
    }
}

// The element's own image bytes: as many as its child, its block and the block's bytes all hold.
std::span<const std::uint8_t> PGME_SFL_ALGORITHM::element_bytes(unsigned position) const
{
    const PGMIO_BITFIELD* bitfield = chain()[position]->get_bitfield();
    if (!bitfield || bitfield->sec_blocks().empty())
        return {};
    const MEM_BYTES& bytes = bitfield->sec_blocks()[0].data.bytes;
    // The smallest of the three keeps the span inside the stored bytes, and both bit counts drop a
    // partial last byte. With 1,000 stored bytes, 7,996 data bits and a block of 8,000 bits, the
    // candidates are 1,000, 999 and 1,000, so 999 bytes are used.
    const std::uint64_t n = std::min({std::uint64_t(bytes.size()), data_bits(position) / 8, bitfield->get_sec_bit_count(0) / 8});
    return std::span<const std::uint8_t>(bytes).first(std::size_t(n));
}

// An examine is about to hand what it read to the elements, which replaces their data: the images
// the later stages of the run program and verify become copies of their own first.
void PGME_SFL_ALGORITHM::own_file_images()
{
    for (unsigned position = 0; position < m_file_images.size(); ++position) {
        std::vector<std::uint8_t>& copy = m_owned_images[position];
        const std::span<const std::uint8_t> data = m_file_images[position].data;
        // On a second call the view already points at the copy. Assigning a vector from its own
        // elements is undefined, so that case must be passed over, which also makes repeated calls
        // cheap.
        if (data.empty() || data.data() == copy.data())
            continue;
        copy.assign(data.begin(), data.end());
        // Only the span moves to the copy; length stays, so the blank tail still reads as before.
        // The copy must not be resized or freed while the image is in use.
        m_file_images[position].data = copy;
    }
}

bool PGME_SFL_ALGORITHM::data_fit_device(unsigned device_number, const ZOZ_EZIICE* device, std::uint64_t data_bits,
                                         std::uint64_t device_bits)
{
    return pgme_data_fit_device(device_number, device ? device->get_name() : std::string(), data_bits, device_bits);
}

// Every image that takes part fits the device it names.
bool PGME_SFL_ALGORITHM::check_data_fit()
{
    // Reads the active flags, so set_active_device has to run first. The first image that does not
    // fit ends the check, and positions are numbered from 1 for the message.
    for (unsigned position = 0; position < size(); ++position)
        if (m_op_mask[position].active() &&
            !data_fit_device(position + 1, chain()[position]->get_sec_device(0), data_bits(position), file_bits(position)))
            return false;
    return true;
}

bool PGME_SFL_ALGORITHM::needs_four_byte(unsigned position) const
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    return record && record->four_byte_addressing;
}

// Leaving four-byte mode only where a flash would otherwise stay in it after a reset.
bool PGME_SFL_ALGORITHM::leaves_four_byte_mode(unsigned position) const
{
    // This test has to come first, because the record is used below without a null check.
    if (m_flash_manager->get_flash_mapping_index(position, true) == PGMDEV_FLASH_MANAGER::NO_RECORD)
        return false;
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    // The name is matched by its first eight characters only. A shorter name simply compares
    // unequal.
    return record->spansion_kind || m_flash_manager->sfl_get_manufacturer_name(position).compare(0, 8, "MACRONIX") == 0;
}

// There is one saved set, so calls must not nest: a second backup before the restore would save
// the flags this one has just cleared and lose the originals.
void PGME_SFL_ALGORITHM::backup_active_devices()
{
    m_backup_active_device.assign(size(), false);
    for (unsigned i = 0; i < size(); ++i) {
        m_backup_active_device[i] = m_op_mask[i].active();
        m_op_mask[i].set_active(false);
    }
}

void PGME_SFL_ALGORITHM::restore_active_devices()
{
    // A backup for this chain must exist. free_arrays empties the vector, so a restore after it
    // ends up here on any chain that is not empty.
    if (m_backup_active_device.size() != size())
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "m_backup_active_device != NULL", __LINE__);
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(m_backup_active_device[i]);
}

// ---- Which elements take part ----

bool PGME_SFL_ALGORITHM::set_active_device(unsigned minimum_bytes, int device_index, unsigned child_index,
                                           unsigned op_mask)
{
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    bool result = false;
    bool idle_sent = false;
    for (unsigned position = 0; position < size(); ++position) {
        PGM_CHAIN_ELEMENT* element = chain()[position];
        if (!pgme_is_sfl_loader(element))
            continue;
        const unsigned element_mask = element->get_child_operation_mask(child_index);
        const ZOZ_EZIICE* flash = element->get_sec_device(child_index);
        // An element skipped here or above keeps the flags it already has; only the positions that
        // pass are rewritten.
        if (element_mask == 0 || !flash || !has_family(pgme_user_family(flash)))
            continue;
        bool selected = device_index == DEFAULT_STATE || unsigned(device_index) == position;
        // Rounded up, so 12 bits count as 2 bytes.
        const std::uint64_t image_bytes = (flash_device_bits(flash) + 7) / 8;
        // The minimum is itself excluded: a 256-byte image is selected at a minimum of 255 and
        // dropped at 256. That suits a caller stepping through offsets, since an image of 256
        // bytes has nothing at offset 256. The node instruction below goes out at most once per
        // call, however many positions are dropped.
        if (selected && image_bytes <= minimum_bytes) {
            selected = false;
            if (!idle_sent)
                load_node_ir(m_enhanced ? NODE_LOAD_OPCODE : NODE_LEGACY_RELEASE);
            idle_sent = true;
        } else if (selected) {
            // The result tells whether some image was selected, even if op_mask leaves that
            // position no operation. The active flag below is stricter and needs both.
            result = true;
        }
        const unsigned m = element_mask & op_mask;
        PGME_ALG_OP_MASK& flags = m_op_mask[position];
        flags.set_active(selected && m != 0);
        flags.set(1, selected);
        flags.set(2, selected);
        // This must come before the blank-check and verify steps, which look at flags 4 and 7 to
        // tell a run that also programs from one that does not. For a selected position with those
        // flags clear beforehand, program with verify sets 4, 7, 8 and 10, while verify alone sets
        // 9 and 11.
        if (m & PGM_OP_PROGRAM) {
            flags.set(4, selected);
            flags.set(7, selected);
        }
        if (m & PGM_OP_BLANK_CHECK)
            flags.set(flags.get(4) ? 5 : 6, selected);
        if (m & PGM_OP_VERIFY) {
            flags.set(flags.get(7) ? 8 : 9, selected);
            flags.set(flags.get(7) ? 10 : 11, selected);
        }
        if (m & PGM_OP_EXAMINE)
            flags.set(12, selected);
        if (m & PGM_OP_SECURE)
            flags.set(13, selected);
        if (device_index == DEFAULT_STATE)
            ++m_n_active;
    }
    m_current_device = device_index;
    return result;
}

// The family type and the name must both mark a device as unknown. Positions with no device, for
// which get_device() is null, pass.
bool PGME_SFL_ALGORITHM::check_known_chain()
{
    for (PGM_CHAIN_ELEMENT* element : chain()) {
        const ZOZ_EZIICE* device = element->get_device();
        if (device && device->get_family_type() == int(UNKNOWN_DEVICE_TYPE) &&
            device->get_name().find("UNKNOWN") != std::string::npos) {
            trace("Unknown device chain");
            return false;
        }
    }
    return true;
}

// ---- Initialisation and release ----

// Finds the loader node on every active device's hub and checks that the versions go together.
bool PGME_SFL_ALGORITHM::scan_debug_hub()
{
    m_sfl_version.assign(size(), 0);
    m_speed_mode_enhanced_sfl_data_reg_size.assign(size(), 0);
    const char* hardware = nullptr;
    // Without a hardware name the scan is skipped and not failed: the versions stay 0, and
    // m_enhanced and m_speed_mode keep their earlier values.
    if (dhub_get_hardware_name(int(m_hardware_id), &hardware) != DHUB_OK || !hardware)
        return true;
    unsigned count = 0;
    const char* const* names = nullptr;
    DHUB_ERROR error = dhub_get_device(hardware, &count, &names);
    // The hub's list is refreshed once when it disagrees with the chain view. Dummy positions also
    // cause a disagreement: with two listed devices and one dummy, 2 differs from 3 and the
    // refresh runs, after which the check below accepts 3 == 2 + 1 if the dummy count is 1. The
    // names are fetched again because a refresh may replace the list.
    if (error == DHUB_OK && count != size()) {
        error = dhub_refresh_device(hardware);
        if (error == DHUB_OK)
            error = dhub_get_device(hardware, &count, &names);
    }
    if (error != DHUB_OK || size() != count + PGME_PROGRAMMER::get_device_chain_dummy_bits(m_device_chain))
        return false;

    std::vector<DHUB_HUB> hubs(count, 0);
    bool ok = true;
    int reference = -1;
    unsigned hub_index = 0;
    for (unsigned position = 0; position < size() && ok; ++position) {
        PGM_CHAIN_ELEMENT* element = chain()[position];
        if (is_dummy(element))
            continue;
        // The hub's list has no dummy positions, so it needs an index of its own, which must
        // advance for inactive devices too. With a dummy at position 0 and devices at 1 and 2,
        // those use names[0] and names[1].
        const unsigned index = hub_index++;
        if (!m_op_mask[position].active())
            continue;
        unsigned nodes = 0;
        bool found = dhub_hub_open(hardware, names[index], &hubs[index]) == DHUB_OK &&
                     dhub_hub_get_number_of_nodes(hubs[index], &nodes) == DHUB_OK;
        DHUB_NODE_INFO info{};
        bool matched = false;
        // Stops at the first loader node, so info still describes that node when its version is
        // read below. A hub that would not open leaves found false and is reported as having no
        // loader.
        for (unsigned node = 0; found && node < nodes && !matched; ++node)
            matched = dhub_hub_get_node_info(hubs[index], node, &info) == DHUB_OK &&
                      info.manufacturer == SFL_LOADER_MANUFACTURER && info.node_type == LOADER_NODE_TYPE;
        if (!matched) {
            pgme_post_message(EPGME_SFL_NOT_FOUND, position + 1);
            // end() reads this flag and then neither takes the flashes out of four-byte mode nor
            // starts configuration.
            m_error_posted = true;
            ok = false;
            break;
        }
        element->set_loader_marks(std::uint8_t(element->get_loader_marks() | PGM_ELEMENT_FLAG_SFL_MARK_1));
        const int version = int(info.version);
        m_sfl_version[position] = version;
        m_speed_mode_enhanced_sfl_data_reg_size[position] = version == 2 ? 2100 : version == 3 ? 2108 : 0;
        // The first active device sets the reference. If it is a speed-mode version, the others
        // may be any speed-mode version; otherwise they must have exactly the same version.
        if (reference < 0)
            reference = version;
        else if (is_speed_version(reference) ? !is_speed_version(version) : version != reference) {
            pgme_post_message(EPGME_SFL_VERSION_INCONSISTENCE);
            m_error_posted = true;
            ok = false;
        }
        trace("Device %d SFL IP is version %d", position + 1, version);
        // These two members stand for the whole run, though each device overwrites them in turn.
        // That works only because the check above refuses versions that do not go together.
        m_enhanced = version >= 1 && version <= 3;
        m_speed_mode = is_speed_version(version);
    }
    // The loop is left with break, never return, so that every path reaches this and the hubs
    // opened so far are closed.
    pgme_close_hubs(hubs);
    return ok;
}

bool PGME_SFL_ALGORITHM::open_whole_chain()
{
    if (m_open_ids.empty())
        m_open_ids.assign(1, nullptr);
    const bool measured = read_tap_ir_lengths();
    const int opened = measured ? hwl_open_entire_device_chain(m_chain, &m_open_ids[0], JTAG_CHAIN, PGME_CLIENT_NAME) : 0;
    // Done before either result is looked at, so that the chain lock is given up on failure as
    // well as on success. From here on the handle's own lock, taken below, is the one that counts.
    pgme_release_twice([&] { return hwl_unlock_chain(m_chain); });
    if (!measured) {
        m_open_ids[0] = nullptr;
        return false;
    }
    if (opened != 0) {
        report_hwl_error(opened);
        m_open_ids[0] = nullptr;
        return false;
    }
    if (const int locked = hwl_lock(m_open_ids[0], PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE)) {
        hwl_unlock(m_open_ids[0]);
        report_hwl_error(locked);
        pgme_release_twice([&] { return hwl_close_device(m_open_ids[0]); });
        // handle() now returns null, which keeps end() from scanning through or closing a handle
        // that is already closed.
        m_open_ids[0] = nullptr;
        return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::init(int device_index)
{
    if (!check_known_chain()) {
        pgme_post_message(OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN);
        return false;
    }
    // Comes before the scan and the fit check, since both look only at active positions.
    set_active_device(0, device_index, 0, unsigned(DEFAULT_STATE));
    if (!scan_debug_hub() || !pgme_one_image_files_are_usable(chain()) || !check_data_fit())
        return false;
    // Taken before the chain is opened, while the elements still hold the file's data; a later
    // examine replaces it.
    keep_file_images();
    if (!request_hardware() || !open_whole_chain())
        return false;
    const unsigned identified = read_silicon_id(DEFAULT_STATE);
    // Both 0 and unsigned(-1) mean that identification failed. Only the lock is given up here: the
    // handle stays in m_open_ids, so end() still finds and closes it.
    if (identified == 0 || identified == unsigned(-1)) {
        hwl_unlock(handle());
        return false;
    }
    return true;
}

void PGME_SFL_ALGORITHM::free_arrays()
{
    m_hub_scanned = false;
    m_hub_address_bits.clear();
    m_node_address.clear();
    m_node_ir_bits.clear();
    m_sfl_version.clear();
    m_speed_mode_enhanced_sfl_data_reg_size.clear();
    m_try_multi_io_recovery.clear();
    m_backup_active_device.clear();
    m_asc_mode_info.clear();
    m_chip_select_count.clear();
    m_flash_count.clear();
    m_first_flash_mapping.clear();
    m_blank_sectors_told.clear();
    m_selected_flash.clear();
    // The views go together with the copies they may point into, so that none is left dangling.
    m_file_images.clear();
    m_owned_images.clear();
}

bool PGME_SFL_ALGORITHM::end()
{
    // Stages may have narrowed the active flags to one device or to none, so all participants are
    // selected again before the release.
    set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
    bool result = true;
    if (!m_versions_from_scan && handle() && m_hub_scanned) {
        bool leave = false;
        // One matching device is enough to stop the search. It must be active, have loader version
        // 3, and hold a flash that both needs four-byte addressing and would stay in it.
        for (unsigned i = 0; i < size() && !m_error_posted && !leave; ++i)
            leave = m_op_mask[i].active() && i < m_sfl_version.size() && m_sfl_version[i] == 3 &&
                    needs_four_byte(i) && leaves_four_byte_mode(i);
        // A flash left in four-byte mode, or a loader that keeps the flash, is not given back.
        if (leave) {
            result = set_four_byte_mode(false, true);
            set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
        }
        // The earlier result stands last in the expression so that short-circuiting cannot skip
        // the release: the loader is released even when leaving four-byte mode failed. The later
        // scans in this method follow the same pattern.
        result = load_chain_ir(PGM_INSTR_USER0, true) && load_node_ir(m_enhanced ? SFL_NODE_RELEASE : NODE_LEGACY_RELEASE) &&
                 result;
    }
    if (!m_error_posted && handle())
        for (unsigned i = 0; i < size(); ++i) {
            PGM_CHAIN_ELEMENT* element = chain()[i];
            // The mark is the one scan_debug_hub sets where it found a loader node. One chain scan
            // carries the instruction, so the loop ends at the first device that asks for
            // configuration.
            if (element->get_initiate_config() && m_op_mask[i].active() &&
                (element->get_loader_marks() & PGM_ELEMENT_FLAG_SFL_MARK_1)) {
                result = load_chain_ir(PGM_INSTR_INITIATE_CONFIG, true) && result;
                break;
            }
        }
    if (handle()) {
        result = load_chain_ir(PGM_INSTR_USER0, true) && result;
        // The order is unlock, close, then clear: both lambdas call handle() again on each try, so
        // the slot must keep the handle until they are done.
        pgme_release_twice([this] { return hwl_unlock(handle()); });
        pgme_release_twice([this] { return hwl_close_device(handle()); });
        m_open_ids[0] = nullptr;
    }
    // Must come last, because the steps above still read m_sfl_version and m_hub_scanned.
    free_arrays();
    return result;
}

// A self-contained alternative to init() and end(): it opens the chain, identifies the flash and
// releases everything itself, without a hub scan or any file image. Each early failure sets both
// ids to 0 and returns an empty name.
std::string PGME_SFL_ALGORITHM::read_flash_device_name(unsigned position, unsigned* silicon_id, unsigned* flash_id)
{
    if (!check_known_chain()) {
        *silicon_id = 0;
        *flash_id = 0;
        return "";
    }
    if (position >= size() || !request_hardware()) {
        *silicon_id = 0;
        *flash_id = 0;
        return "";
    }
    if (!open_whole_chain()) {
        *silicon_id = 0;
        *flash_id = 0;
        return "";
    }
    // set_active_device is not called on this path, so the position is made active by hand.
    m_op_mask[position].set_active(true);
    m_identify_only = true;
    m_versions_from_scan = true;
    std::string name;
    const unsigned identified = read_silicon_id(DEFAULT_STATE);
    // A failed identification does not return early, because the loader and the chain still have
    // to be released below. The name stays empty, while flash_id still receives the last id
    // recorded.
    if (identified == 0 || identified == unsigned(-1)) {
        *silicon_id = 0;
    } else {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
        *silicon_id = record ? record->silicon_id : 0;
        name = m_flash_manager->sfl_get_device_name(position);
        // With three cascaded flashes, a device name "ABC" becomes "ABC*3". The count has to be
        // read here, before free_arrays clears it.
        if (flash_count(position) >= 2)
            name = safe_format("%s*%d", name, flash_count(position));
    }
    *flash_id = m_last_flash_id;
    m_identify_only = false;
    m_op_mask[position].set_active(true);
    load_chain_ir(PGM_INSTR_USER0, true);
    load_node_ir(m_enhanced ? SFL_NODE_RELEASE : NODE_LEGACY_RELEASE);
    m_op_mask[position].set_active(false);
    hwl_unlock(handle());
    hwl_close_device(handle());
    m_open_ids[0] = nullptr;
    free_arrays();
    m_versions_from_scan = false;
    return name;
}
