/*
 * Runs the operations asked of a device chain through the PGMALGO library. Init builds one library
 * element per chain element and fills its map of operation keys from the element's files and
 * masks. Program then takes the keys of one engine type, position by position, loads the input a
 * run needs, executes it and records its success with the programmer. The chain and the library's
 * element list are parallel arrays joined by index, so when a run makes a TAP appear or vanish,
 * program must bring the chain back in step. Input data stays owned here until end or the next
 * init, because library elements are handed raw addresses.
 */
#include "pgm/pgme/pgme_unified_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_flash_image.h"
#include "pgm/pgme/pgme_unified_internal.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_families.h"
#include "platform/devdb/devdb_strings.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"
#include "platform/proglib/proglib_jtag_info.h"
#include "platform/proglib/proglib_partdb.h"

#include <algorithm>
#include <utility>

namespace {

using namespace pgme_msg;

constexpr int FAMILY_SOF_CONFIGURATION = 44;  // the family configured by engine type 19
constexpr unsigned OPERATION_MASK_SPECIAL = 0x800;
constexpr unsigned OPERATION_MASK_TRACE = 0x1000;
using pgme_unified::FLASH_FAMILY_QSPI;
using pgme_unified::FLASH_FAMILY_SDMMC;


// The library's JTAG view of a device: its IR length and IDCODEs.
PGMALGO_JTAG_INFO algo_jtag_info(const ZOZ_EZIICE* device)
{
    // A null device and a device without JTAG data end the same way, in an internal error. The
    // lines after the check use the pointer, so they rely on that call not coming back.
    PGMALGO_JTAG_INFO info;
    const PGM_JTAG_INFO* jtag = device ? device->get_jtag_info() : nullptr;
    if (!jtag)
        pgme_unified::internal_error("jtag_info", __LINE__);
    info.ir_length = jtag->get_ir_length();
    for (const PGM_IDCODE& id : jtag->get_idcodes())
        info.add_idcode(id.value, id.mask, false);
    return info;
}

// Every operation some flash block of the element asks for.
unsigned children_operation_mask(const PGM_CHAIN_ELEMENT& element)
{
    // Starting from zero lets callers OR the result into the device's own mask: an element without
    // flash blocks adds nothing. Blocks asking for 0x1 and 0x2 give 0x3, which no longer tells
    // which block asked for what.
    unsigned mask = 0;
    const unsigned n = element.get_n_children(PGM_POF_BLOCK_FLASH);
    for (unsigned i = 0; i < n; ++i)
        mask |= element.get_child_operation_mask(i);
    return mask;
}

// The part of an element each engine type works on, for the record of what a run did.
enum class SDM_PART
{
    DEVICE,        // the device itself (its configuration, internal flash, special operations)
    CONFIGURATION, // the device, by loading a design
    DEVICE_AND_BLOCKS, // the internal flash, asked for through the device and its blocks
    FLASH,         // the flash behind the device, by block
    REGION,
    FURTHER_FILES, // fuse, key, certificate and PUF files
};
// One row of the table that record_key searches by engine type.
struct ENGINE_PART
{
    PGMALGO_ENGINE_TYPE type;
    SDM_PART part;
};
// An engine type without a row, such as PGMALGO_ENGINE_VOLATILE_PROGRAM, leaves only its key in
// the record. A new engine type needs a row here before its operations count as done for some part
// of the element.
constexpr ENGINE_PART ENGINE_PARTS[] = {
    {PGMALGO_ENGINE_CONFIG, SDM_PART::CONFIGURATION},      {PGMALGO_ENGINE_SOF_CONFIG, SDM_PART::CONFIGURATION},
    {PGMALGO_ENGINE_INTERNAL_CONFIG, SDM_PART::DEVICE_AND_BLOCKS}, {PGMALGO_ENGINE_TEST_DEVICE, SDM_PART::DEVICE},
    {PGMALGO_ENGINE_SPECIAL_OP, SDM_PART::DEVICE},         {PGMALGO_ENGINE_DEBUG_TRACE, SDM_PART::DEVICE},
    {PGMALGO_ENGINE_QSPI, SDM_PART::FLASH},                {PGMALGO_ENGINE_SDMMC, SDM_PART::FLASH},
    {PGMALGO_ENGINE_OTHER_FLASH, SDM_PART::FLASH},         {PGMALGO_ENGINE_GENERIC_FLASH, SDM_PART::FLASH},
    {PGMALGO_ENGINE_PR, SDM_PART::REGION},                 {PGMALGO_ENGINE_AKF_VOLATILE, SDM_PART::FURTHER_FILES},
    {PGMALGO_ENGINE_AKF, SDM_PART::FURTHER_FILES},         {PGMALGO_ENGINE_FUSE_VOLATILE, SDM_PART::FURTHER_FILES},
    {PGMALGO_ENGINE_FUSE, SDM_PART::FURTHER_FILES},        {PGMALGO_ENGINE_CERT, SDM_PART::FURTHER_FILES},
    {PGMALGO_ENGINE_CCERT, SDM_PART::FURTHER_FILES},       {PGMALGO_ENGINE_PUF, SDM_PART::FURTHER_FILES},
    {PGMALGO_ENGINE_WKEY, SDM_PART::FURTHER_FILES},        {PGMALGO_ENGINE_DEVICE_INFO, SDM_PART::FURTHER_FILES},
    {PGMALGO_ENGINE_ATTESTATION, SDM_PART::FURTHER_FILES}, {PGMALGO_ENGINE_CCERT_FIPS, SDM_PART::FURTHER_FILES},
};

// Records with the programmer that the operation key ran on the element and succeeded: the key,
// and the bit of its operation in the record of the part its engine type works on, where the
// element asked for it there.
void record_key(PGME_PROGRAMMER& programmer, const PGM_CHAIN_ELEMENT& element, const std::string& key)
{
    // The record is taken by reference and added to with |= and push_back, so the keys of
    // successive runs on one element accumulate. The key is stored before the table lookup and is
    // therefore kept even when no row matches.
    PGME_WORK_DONE& done = programmer.record_of(&element);
    done.sdm_operations.push_back(key);
    const PGMALGO_DB_INFO info = PGMALGO::get_algo_db_info(key);
    const auto row = std::find_if(std::begin(ENGINE_PARTS), std::end(ENGINE_PARTS),
                                  [&info](const ENGINE_PART& r) { return r.type == info.engine_type; });
    if (row == std::end(ENGINE_PARTS))
        return;
    // The library's data base gives the key's operation as a mask bit. ANDing it with what the
    // element asked for keeps out operations that were run but not requested there: a bit of 0x2
    // against a mask of 0x5 records nothing.
    const unsigned bit = info.mask_bit;
    const bool device = row->part == SDM_PART::DEVICE || row->part == SDM_PART::CONFIGURATION ||
                        row->part == SDM_PART::DEVICE_AND_BLOCKS;
    // A blank-check or an examine the device asks of itself is one of the flash its file lays out.
    constexpr unsigned OWN_FLASH_OPERATIONS = PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE;
    if (device)
        done.operations |= bit & element.get_operation_mask();
    else if (row->part == SDM_PART::FLASH)
        done.operations |= bit & element.get_operation_mask() & OWN_FLASH_OPERATIONS;
    // Once set, this stays set for the record. The key's own bit decides, without the element's
    // mask, because a helper image is registered with a fixed flag rather than with that mask.
    done.configured = done.configured || (row->part == SDM_PART::CONFIGURATION && (bit & PGM_OP_PROGRAM));
    // DEVICE_AND_BLOCKS counts here as well as in the device branch above, since the internal
    // flash key is generated from the device's mask joined with the masks of its blocks.
    if (row->part == SDM_PART::FLASH || row->part == SDM_PART::DEVICE_AND_BLOCKS)
        done.record_blocks(bit);
    if (row->part == SDM_PART::REGION)
        done.region |= bit & element.get_pr_operation_mask();
    if (row->part == SDM_PART::FURTHER_FILES)
        done.further_files |= bit & element.get_fuse_operation_mask();
}

unsigned long family_code(const ZOZ_EZIICE* device) { return static_cast<unsigned long>(device->get_family()); }
unsigned long device_code(const ZOZ_EZIICE* device) { return static_cast<unsigned long>(device->get_device_enum()); }

} // namespace

std::string pgme_unified::key_prefix(const ZOZ_EZIICE& device)
{
    // Families 1 to 77 have a name of their own in the keys; any other number, such as 0 or 78,
    // falls back to GENERIC. The prefix is the first part of the keys looked up in the library, so
    // changing it changes which algorithms are found.
    const int family = device.get_family();
    return family >= 1 && family <= 77 ? dstr_get_debug_string(device.get_family()) : "GENERIC";
}

PGME_UNIFIED_ALGORITHM::PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                               HWL_CHAIN* hwl_chain)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, "Unified", "Collaboration between PGME engine and PGMALGO engine",
                     "1.0", false)
{
    // The methods below dereference the chain without testing it, so a null one has to be stopped
    // at construction.
    if (!chain)
        pgme_unified::internal_error("Device chain cannot be null", __LINE__);
}

PGME_UNIFIED_ALGORITHM::~PGME_UNIFIED_ALGORITHM()
{
    // Elements inserted for new TAPs are still owned here unless release_inserted_elements was
    // called. The chain vector holds the same pointers, so a caller that goes on using the chain
    // must take them over before this object goes.
    remove_pgmalgo_elements();
    for (PGM_CHAIN_ELEMENT* element : m_inserted_elements)
        delete element;
}

bool PGME_UNIFIED_ALGORITHM::init(int)
{
    // Clearing first makes init repeatable. The index is ignored: the whole chain is prepared, and
    // the fit check comes second because it reads the keys that creation registers.
    end(DEFAULT_STATE);
    return create_pgmalgo_elements() && flash_data_fit();
}

bool PGME_UNIFIED_ALGORITHM::flash_data_fit() const
{
    // Looks at the whole chain during init, before program runs anything, and stops at the first
    // operation whose data is refused. Indexing both lists with one position works because
    // creation has just made one library element for each chain element.
    for (std::size_t position = 0; position < m_pgmalgo_elements.size(); ++position)
    {
        for (const auto& [key, type] : m_pgmalgo_elements[position]->operation_keys)
        {
            const auto flags = static_cast<unsigned>(PGMALGO::get_algo_db_info(key).flags);
            if (PGME_UNIFIED_FLASH_IMAGE::serves(type) &&
                !PGME_UNIFIED_FLASH_IMAGE::data_fit(type, flags, *(*m_device_chain)[position]))
                return false;
        }
    }
    return true;
}

void PGME_UNIFIED_ALGORITHM::hand_over_examined_data()
{
    // The list is emptied before the first callback runs, so each callback is called once, and
    // anything queued meanwhile would land in a fresh list.
    for (const std::function<void()>& hand_over : std::exchange(m_examined_data, {}))
        hand_over();
}

bool PGME_UNIFIED_ALGORITHM::end(int)
{
    // Chain elements inserted during program are left alone, since the chain still refers to them.
    // Only the library's side and the kept input data are dropped.
    remove_pgmalgo_elements();
    return true;
}

std::vector<PGM_CHAIN_ELEMENT*> PGME_UNIFIED_ALGORITHM::release_inserted_elements()
{
    // Ownership passes to the caller. The list left behind is empty, so the destructor will not
    // delete these elements a second time.
    return std::exchange(m_inserted_elements, {});
}

bool PGME_UNIFIED_ALGORITHM::create_pgmalgo_elements()
{
    remove_pgmalgo_elements();
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        if (!element)
            pgme_unified::internal_error("Element cannot be null", __LINE__);
        // Clears the mark of an earlier run; run_algorithm sets it again once the input is ready
        // and the algorithm is about to start.
        element->set_handled_by_sdm(false);
        const ZOZ_EZIICE* device = element->get_device();
        // The list's size before the push is the new element's index: the third chain element
        // finds two entries and gets 2. This keeps library index and chain position equal.
        const auto index = static_cast<unsigned>(m_pgmalgo_elements.size());
        auto* algo_element = new PGMALGO_ELEMENT(family_code(device), device_code(device), algo_jtag_info(device),
                                                 index, 0, nullptr);
        m_pgmalgo_elements.push_back(algo_element);
        algo_element->set_path(element->get_path().empty() ? std::string() : element->get_path().fullpath());
        // The call stands to the left of && so that it still runs after an earlier element failed.
        // With the operands swapped, later elements would be left without keys once ok is false.
        ok = register_algorithms(element, algo_element->operation_keys) && ok;
        if (!algo_element->operation_keys.empty())
            m_programmer->mark_device_supported();
        copy_fuse_banks(element, algo_element);
    }
    return ok;
}

void PGME_UNIFIED_ALGORITHM::remove_pgmalgo_elements()
{
    // Library elements go before the vectors and buffers whose addresses they were given, so none
    // of them outlives its data.
    for (PGMALGO_ELEMENT* element : m_pgmalgo_elements)
        delete element;
    m_pgmalgo_elements.clear();
    for (PGMIO_BIT_VECTOR* vector : m_kept_bit_vectors)
        delete vector;
    m_kept_bit_vectors.clear();
    m_kept_buffers.clear();
}

bool PGME_UNIFIED_ALGORITHM::register_algorithms(PGM_CHAIN_ELEMENT* element,
                                                 std::map<std::string, PGMALGO_ENGINE_TYPE>& keys)
{
    if (!element)
        pgme_unified::internal_error("Element cannot be null", __LINE__);
    // The map is rebuilt from nothing, so keys of an earlier registration cannot survive a change
    // of files or masks.
    keys.clear();
    const ZOZ_EZIICE* device = element->get_device();
    const int family = device->get_family();
    const std::string prefix = pgme_unified::key_prefix(*device);
    // Builds the common start of a key: family prefix, engine type name and a closing colon, as in
    // "GENERIC:", the type's name and ":". The library completes it for the flags it is given.
    const auto base_key = [&prefix](PGMALGO_ENGINE_TYPE type) {
        return prefix + ":" + PGMALGO_STRING::get_engine_type_name(type) + ":";
    };
    const auto add = [&](PGMALGO_ENGINE_TYPE type, uint32_t flags) {
        PGMALGO::gen_operation_keys(flags, base_key(type), type, &keys);
    };
    const unsigned mask = element->get_operation_mask();

    // The test device registers its own algorithm alone.
    if (cfg_get_int_value("pgm_uni_engine_test_device_pos", -1) == static_cast<int>(element->get_position()) &&
        (mask & 1) != 0)
    {
        // The prefix is GENERIC whatever the device's family, and the return below skips file,
        // flash, region and fuse operations. The setting defaults to -1, which matches no chain
        // position, so this branch needs both the setting and bit 0 of the mask.
        PGMALGO::gen_operation_keys(
            1, "GENERIC:" + PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TEST_DEVICE) + ":",
            PGMALGO_ENGINE_TEST_DEVICE, &keys);
        return true;
    }

    // The main file: configuration, or the device's internal flash from a POF.
    const FIO_PATH& main_path = family != FAMILY_SOF_CONFIGURATION && !element->get_helper_path().empty()
                                    ? element->get_helper_path()
                                    : element->get_path();
    // With a helper image, the helper is the main file and the element's own path belongs to the
    // flash behind the device, as the flash message further down also shows. Family 44 is the
    // exception and keeps its own path as the main file.
    pgme_unified::debug(safe_format("root mask = 0x%08x, file = %s", mask, main_path.filename()));
    // The whole mask is compared, not one bit of it. A mask of 0x800 registers the special
    // operation, while 0x801 goes on to the choice by file type below.
    if (mask == OPERATION_MASK_SPECIAL)
    {
        add(PGMALGO_ENGINE_SPECIAL_OP, mask);
    }
    else if (mask == OPERATION_MASK_TRACE)
    {
        add(PGMALGO_ENGINE_DEBUG_TRACE, mask);
    }
    else
    {
        // A file that is neither SOF, RBF nor POF adds no configuration or internal flash key
        // here. The volatile program key, the flash, the region and the fuse files are still
        // considered.
        const std::string extension = "." + main_path.lower_extension();
        if (extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_SOF) ||
            extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_RBF))
        {
            add(family == FAMILY_SOF_CONFIGURATION ? PGMALGO_ENGINE_SOF_CONFIG : PGMALGO_ENGINE_CONFIG, mask);
        }
        else if (extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_POF))
        {
            // The helper needs a configuration key of its own, because the main file here is the
            // POF. It is asked for with the fixed flag 1, since the element's mask speaks of the
            // POF.
            if (!element->get_helper_path().empty())
                add(PGMALGO_ENGINE_SOF_CONFIG, 1);
            // Only a part whose internal configuration flash the device index lays out has one to
            // program: another part of a family that has them (ts1e10) is an SDM device without.
            if (PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(*device))
                add(PGMALGO_ENGINE_INTERNAL_CONFIG, mask | children_operation_mask(*element));
        }
        // Without a file, what is asked of a device with an internal flash is asked of that flash.
        if (main_path.empty() && PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(*device))
            add(PGMALGO_ENGINE_INTERNAL_CONFIG, mask);
        // Depends on the element's setting and not on the file type, but it is reached only when
        // the mask is neither the special nor the trace value.
        if (element->get_volatile_program())
            add(PGMALGO_ENGINE_VOLATILE_PROGRAM, 1);
    }

    // Flash behind the device.
    if (element->get_n_children(PGM_POF_BLOCK_FLASH) != 0)
    {
        // The flash needs either a name found for it or the part database flag; with neither, its
        // blocks register nothing.
        const auto [flash_name, flash_family] = PGME_UNIFIED_FLASH_IMAGE::flash_behind(*element);
        if (element->test_flag(PGM_ELEMENT_FLAG_PART_DATABASE) || !flash_name.empty())
        {
            // The first block speaks for a flash that takes one image. With blocks asking for 0x1
            // and 0x2, a QSPI flash is registered for 0x1 alone, while an SDMMC card gets the
            // joined mask 0x3.
            const unsigned child_mask = element->get_child_operation_mask(0);
            std::string child_file;
            element->get_child_filename(0, child_file);
            pgme_unified::debug(safe_format("flash mask = 0x%08x, file = %s", child_mask,
                                            element->get_helper_path().empty() ? FIO_PATH(child_file).filename()
                                                                        : element->get_path().filename()));
            if (DEV_FAMILY_MANAGER::test_trait_of(device->get_family(), DEV_TRAIT_SDM))
            {
                // A card holds one partition per block, each asked for on its own; the other
                // flashes take one image, asked for through the first block.
                if (flash_family == FLASH_FAMILY_SDMMC)
                    add(PGMALGO_ENGINE_SDMMC, children_operation_mask(*element));
                else
                    add(flash_family == FLASH_FAMILY_QSPI ? PGMALGO_ENGINE_QSPI : PGMALGO_ENGINE_OTHER_FLASH,
                        child_mask);
            }
            // A serial flash behind a loader in another device goes through the library's generic
            // flash path (type 8) only when the generic flash database knows the flash; the platform
            // has no such database, so the serial flash loader serves those flashes.
        }
    }

    // Partial reconfiguration.
    pgme_unified::debug(safe_format("pr   mask = 0x%08x, file = %s", element->get_pr_operation_mask(),
                                    element->get_pr_path().filename()));
    // A mask without a file registers nothing, as there would be no region image to work on.
    if (!element->get_pr_path().filename().empty())
        add(PGMALGO_ENGINE_PR, element->get_pr_operation_mask());

    // Fuse, key and certificate files.
    return register_fuse_file(element, keys, prefix);
}

unsigned PGME_UNIFIED_ALGORITHM::position_flags(const PGM_CHAIN_ELEMENT* element, PGMALGO_ENGINE_TYPE type) const
{
    // These flags come from the element and the engine type and are the same for each key of a
    // position; program ORs the key's data base flags into them.
    unsigned flags = 0;
    if (!element->get_helper_path().empty() || element->sdm().skip_conf_done_check || type == PGMALGO_ENGINE_CERT)
        flags |= PGMALGO_FLAG_SKIP_CONF_DONE_CHECK;
    // The file name has to match exactly. It is also a helper path, so such an element carries
    // SKIP_CONF_DONE_CHECK from the test above as well as SDM_ONLY.
    if (element->get_helper_path().filename() == "sdm_only.sof")
        flags |= PGMALGO_FLAG_SDM_ONLY;
    if (DEV_FAMILY_MANAGER::test_trait_of(element->get_device()->get_family(), DEV_TRAIT_SDM_FLAG2))
        flags |= PGMALGO_FLAG_FAMILY_FLAG2;
    if (element->is_support_vab())
        flags |= PGMALGO_FLAG_VAB;
    if (element->get_operation_mask() & PGMALGO_FLAG_ISP_CLAMP)
        flags |= PGMALGO_FLAG_ISP_CLAMP;
    return flags;
}

bool PGME_UNIFIED_ALGORITHM::program(PGMALGO_ENGINE_TYPE type, bool* chain_changed, int device_index)
{
    // Success is the starting value: a position without keys of this type, or a requested index
    // past the end of the chain, returns true without running anything.
    bool result = true;
    std::size_t count = m_device_chain->size();
    std::size_t previous_count = count;
    // A copy of the index, because the requested device moves when a TAP in front of it comes or
    // goes. DEFAULT_STATE asks for the whole chain and is never shifted.
    int requested = device_index;
    if (chain_changed)
        *chain_changed = false;
    for (unsigned position = 0; position < count && result; ++position)
    {
        if (requested != DEFAULT_STATE && requested != static_cast<int>(position))
            continue;
        // The loop is bounded by the library's list as of the last pass, so falling outside it
        // means the two lists are out of step.
        if (position >= m_pgmalgo_elements.size())
            pgme_unified::internal_error("Unexpected device chain changed condition", __LINE__);
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[position];
        PGMALGO_ELEMENT* algo_element = m_pgmalgo_elements[position];
        const unsigned flags = position_flags(element, type);
        set_family(static_cast<unsigned>(element->get_device()->get_family()));

        // Algorithms whose data-base flags are negative run once together, under the last such key.
        std::vector<std::string> deferred_keys;
        int deferred_flags = 0;
        // Keys come in the map's sorted order, not in the order of registration. The first failure
        // ends the loop and also keeps the deferred run and later positions from starting.
        for (const auto& [key, key_type] : algo_element->operation_keys)
        {
            if (!result)
                break;
            if (key_type != type)
                continue;
            const int db_flags = PGMALGO::get_algo_db_info(key).flags;
            if (db_flags < 0)
            {
                deferred_keys.push_back(key);
                deferred_flags |= db_flags;
                continue;
            }
            // Element flags and data base flags are joined here; run_algorithm tests the result
            // for input and read-back.
            result = run_algorithm(key, type, flags | static_cast<unsigned>(db_flags), element, algo_element, position);
            if (result)
                record_key(*m_programmer, *element, key);
        }
        if (!deferred_keys.empty() && result)
        {
            // One run stands for the whole group. With two deferred keys, the second in map order
            // names the run, the flags of both are ORed, and success is recorded under each of
            // them.
            result = run_algorithm(deferred_keys.back(), type, flags | static_cast<unsigned>(deferred_flags), element,
                                   algo_element, position);
            for (const std::string& key : deferred_keys)
                if (result)
                    record_key(*m_programmer, *element, key);
        }
        // Reached on failure too, so data already read back by an earlier key of this position is
        // still delivered when a later key fails.
        hand_over_examined_data();

        // The chain after the runs: the library mirrors a TAP that came or went in front of the device.
        const std::size_t n = m_pgmalgo_elements.size();
        if (n == previous_count)
        {
            // The count is unchanged but the element in front is only partly initialised, so it is
            // rebuilt from the device the chain already holds at that place.
            if (position > 0 && m_pgmalgo_elements[position - 1]->get_partial_init())
            {
                const ZOZ_EZIICE* front = (*m_device_chain)[position - 1]->get_device();
                m_pgmalgo_elements[position - 1]->build(family_code(front), device_code(front), algo_jtag_info(front));
            }
        }
        else
        {
            if (chain_changed)
                *chain_changed = true;
            if (n + 1 == previous_count)
            {
                // Example: configuring position 1 of three devices makes the TAP at 0 vanish. The
                // library now lists two, chain element 0 is removed and the configured device
                // becomes position 0. Stepping position back lets the loop's increment reach 1,
                // which was 2 before, so no device is skipped.
                remove_chain_element_in_front(position);
                --position;
                if (requested != DEFAULT_STATE)
                    --requested;
            }
            else if (n == previous_count + 1)
            {
                // Example: configuring position 0 of two devices brings up a new TAP in front. The
                // new element takes position 0 and the configured device moves to 1. Stepping
                // position forward makes the loop continue at 2; without it the same device would
                // be programmed again.
                if (!insert_chain_element(position))
                    pgme_unified::internal_error(
                        safe_format("Failed to add device to device chain at index %d", position), __LINE__);
                if (!update_chain_position(position, false))
                    pgme_unified::internal_error(safe_format("Failed to shift element at index %d", position), __LINE__);
                ++position;
                if (requested != DEFAULT_STATE)
                    ++requested;
                // Position has already moved on, so position - 1 is the new element, and position
                // itself is that element's place counted from one.
                pgme_post_message(IPGME_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION,
                                  (*m_device_chain)[position - 1]->get_device()->get_name(), position);
            }
            else
            {
                pgme_unified::internal_error("Unexpected device chain changed condition", __LINE__);
            }
            previous_count = n;
        }
        // The loop bound follows the new length, so devices behind an insertion are still reached
        // and a removal does not run past the end.
        count = n;
    }
    return result;
}

void PGME_UNIFIED_ALGORITHM::remove_chain_element_in_front(unsigned position)
{
    // The library removes only a TAP in front of the configured device, so never at position 0.
    if (position == 0 || position > m_device_chain->size())
        pgme_unified::internal_error(safe_format("Failed to remove device from device chain at index %d", int(position) - 1),
                                     __LINE__);
    PGM_CHAIN_ELEMENT* removed = (*m_device_chain)[position - 1];
    // Posted while the element still exists, since its device supplies the name. The removed
    // element sits at position - 1, so position is its place counted from one.
    pgme_post_message(IPGME_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION, removed->get_device()->get_name(), position);
    // Either the callback or the programmer forgets the element, but the deletion happens below in
    // both cases. A callback must therefore let go of the pointer without freeing it.
    if (PGME_PROGRAMMER::REMOVE_ELEMENT_CALLBACK callback = m_programmer->get_remove_element_callback())
        callback(removed);
    else
        m_programmer->remove_device_chain_element(removed);
    // An element that this class inserted earlier is also in its ownership list. Leaving it there
    // would make the destructor delete it again.
    const auto inserted = std::find(m_inserted_elements.begin(), m_inserted_elements.end(), removed);
    if (inserted != m_inserted_elements.end())
        m_inserted_elements.erase(inserted);
    // Its record goes with it: an element made later at the same address starts with none.
    m_programmer->take_record(removed);
    delete removed;
    m_device_chain->erase(m_device_chain->begin() + (position - 1));
    if (!update_chain_position(position, true))
        pgme_unified::internal_error(safe_format("Failed to shift element at index %d", position), __LINE__);
}

bool PGME_UNIFIED_ALGORITHM::insert_chain_element(unsigned position)
{
    // Requires that the library has already added its element, so its list is exactly one longer
    // than the chain, with the newcomer at the same position.
    if (m_device_chain->size() < position || m_pgmalgo_elements.size() != m_device_chain->size() + 1)
        return false;
    PGMALGO_ELEMENT* algo_element = m_pgmalgo_elements[position];
    if (!algo_element)
        pgme_unified::internal_error("PGMALGO element cannot be empty", __LINE__);
    if (!algo_element->get_partial_init())
        pgme_unified::internal_error("Failed to get partial init", __LINE__);
    // The library may know the new TAP by name. If it has none, or the name is not in the device
    // index, a user device is made from the IR length and IDCODE found on the chain.
    std::string name = algo_element->get_dev_name();
    bool found = false;
    const ZOZ_EZIICE* device = name.empty() ? nullptr : ZOZ_EZIICE_INDEX::lookup_device(name, &found);
    if (!device)
    {
        // The IDCODE is padded to eight digits, so 0x1234ABC becomes UNKNOWN_01234ABC. The full
        // mask below makes all 32 bits count in a match.
        name = safe_format("UNKNOWN_%08X", algo_element->get_idcode());
        PGM_JTAG_INFO jtag(algo_element->get_ir_length(), algo_element->get_idcode(), 0xFFFFFFFF);
        ZOZ_EZIICE_INDEX::add_user_device(name, &jtag);
        device = ZOZ_EZIICE_INDEX::lookup_device(name, &found);
        if (!device)
            pgme_unified::internal_error(safe_format("Failed to lookup device with device name \"%s\"", name), __LINE__);
    }
    auto* element = new PGM_CHAIN_ELEMENT(device);
    m_device_chain->insert(m_device_chain->begin() + position, element);
    m_inserted_elements.push_back(element);
    // Elements from the insertion point on have moved by one, so positions are numbered afresh to
    // match the vector.
    for (std::size_t i = 0; i < m_device_chain->size(); ++i)
        (*m_device_chain)[i]->set_position(static_cast<unsigned>(i));
    // Completes the partly initialised library element now that a device with family, code and
    // JTAG data stands behind it.
    algo_element->build(family_code(device), device_code(device), algo_jtag_info(device));
    return true;
}

bool PGME_UNIFIED_ALGORITHM::run_algorithm(std::string key, PGMALGO_ENGINE_TYPE type, unsigned flags,
                                           PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element,
                                           unsigned device_index)
{
    if (!element)
        pgme_unified::internal_error("Chain element cannot be null", __LINE__);
    if (!algo_element)
        pgme_unified::internal_error("PGMALGO element cannot be null", __LINE__);
    if (type < 0 || type > PGMALGO_ENGINE_INTERNAL_CONFIG)
        pgme_unified::internal_error("Unknown engine type", __LINE__);
    m_programmer->set_progress_devices(
        {element}, {.operations = PGMALGO::get_algo_db_info(key).mask_bit,
                     .configuration = type == PGMALGO_ENGINE_CONFIG || type == PGMALGO_ENGINE_SOF_CONFIG});
    // The algorithm gets the address of the element list, not a copy, which is how TAPs that it
    // adds or removes become visible to program.
    std::unique_ptr<PGMALGO> algo(PGMALGO::create_algo_object(
        key, &m_pgmalgo_elements, device_index, m_chain, type, 0, m_programmer->get_progress_func(),
        m_programmer->get_user_stop_ptr(), 0, nullptr));
    if (!algo)
    {
        // A registered operation that cannot run is a failure, never a silent success.
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, key, device_index + 1);
        return false;
    }
    pgme_unified::debug(safe_format("Device at location %d found unified algo ... %s (engine_type = %s, flags = 0x%08x)",
                                    device_index, key, PGMALGO_STRING::get_engine_type_name(type), flags));
    algo->set_simulator(m_simulator);
    // Flags and chip select are set before the input is prepared and the algorithm is initialised.
    algo_element->set_flags(flags);
    const unsigned chip_select = PGME_UNIFIED_FLASH_IMAGE::chip_select(*element);
    pgme_unified::debug(safe_format("set chip select: %d", chip_select));
    algo_element->set_chip_select(chip_select);

    // When preparation fails, the algorithm is neither initialised nor terminated, and the element
    // is not marked as handled.
    bool result = prepare_run(type, flags, element, algo_element);
    if (result)
    {
        if (flags & PGMALGO_FLAG_INPUT)
        {
            pgme_unified::debug(safe_format("unified engine element bv n_bytes       %d", algo_element->get_bv_size()));
            pgme_unified::debug(safe_format("unified engine element bv addr          %p",
                                            static_cast<const void*>(algo_element->get_bv())));
            pgme_unified::debug(
                safe_format("unified engine element key bv n_bytes   %d", algo_element->get_key_bv_size()));
            pgme_unified::debug(safe_format("unified engine element key bv addr      %p",
                                            static_cast<const void*>(algo_element->get_key_bv())));
        }
        element->set_handled_by_sdm(true);
        // Terminate follows even a failed init or execute and is told the outcome, so whatever
        // either of them began gets its closing call.
        result = algo->init() && algo->execute();
        algo->terminate(result);
    }
    // The library may have moved the device (a TAP appeared or went in front of it).
    if (result && type == PGMALGO_ENGINE_CONFIG && element->sdm().pmf_diag_request)
        result = report_pmf_status(algo->get_create_args().device_index);
    // Read-back follows terminate and happens only after success. Flash contents are queued as a
    // hand-over, which program delivers after the position's last key; data of other engine types
    // goes straight to the security output.
    if (result && (flags & PGMALGO_FLAG_READ_BACK) && PGME_UNIFIED_FLASH_IMAGE::serves(type))
    {
        PGME_UNIFIED_FLASH_IMAGE::HAND_OVER hand_over;
        result = PGME_UNIFIED_FLASH_IMAGE(m_kept_buffers).read_back(type, *element, *algo_element, hand_over);
        if (result)
            m_examined_data.push_back(std::move(hand_over));
    }
    else if (result && (flags & PGMALGO_FLAG_READ_BACK))
        result = write_security_output(type, element, algo_element, device_index);
    return result;
}

bool PGME_UNIFIED_ALGORITHM::prepare_run(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                         PGMALGO_ELEMENT* algo_element)
{
    // Without the input flag, configuration and region runs have no file to load and are ready as
    // they are.
    const bool input = (flags & PGMALGO_FLAG_INPUT) != 0;
    switch (type)
    {
    case PGMALGO_ENGINE_CONFIG:
        return !input || prepare_configuration(element, algo_element);
    case PGMALGO_ENGINE_SOF_CONFIG:
        // The CONF_DONE place is set first, and a failure there would leave the bitstream unbuilt.
        return !input || (set_confdone_index(element, algo_element) && prepare_configuration(element, algo_element));
    case PGMALGO_ENGINE_PR:
        return !input || prepare_partial_reconfiguration(element, algo_element);
    case PGMALGO_ENGINE_QSPI:
    case PGMALGO_ENGINE_GENERIC_FLASH:
    case PGMALGO_ENGINE_SDMMC:
    case PGMALGO_ENGINE_INTERNAL_CONFIG:
        // Flash types pass through whether or not they take input, with the flags handed on to
        // tell the cases apart.
        return PGME_UNIFIED_FLASH_IMAGE(m_kept_buffers).prepare(type, flags, *element, *algo_element);
    case PGMALGO_ENGINE_AKF_VOLATILE:
    case PGMALGO_ENGINE_AKF:
    case PGMALGO_ENGINE_FUSE_VOLATILE:
    case PGMALGO_ENGINE_FUSE:
    case PGMALGO_ENGINE_PUF:
    case PGMALGO_ENGINE_WKEY:
        return prepare_keys_and_fuses(type, flags, element, algo_element);
    case PGMALGO_ENGINE_CERT:
    case PGMALGO_ENGINE_CCERT:
    case PGMALGO_ENGINE_DEVICE_INFO:
    case PGMALGO_ENGINE_ATTESTATION:
    case PGMALGO_ENGINE_CCERT_FIPS:
        return prepare_certificates(type, flags, element, algo_element);
    case PGMALGO_ENGINE_VOLATILE_PROGRAM:
        algo_element->set_volatile_program(element->get_configure_volatile_security_key());
        algo_element->set_user_entropy(element->sdm().user_entropy);
        return true;
    case PGMALGO_ENGINE_DEBUG_TRACE:
        algo_element->set_debug_trace_level(element->sdm().debug_trace_level);
        return true;
    // Types without a case, PGMALGO_ENGINE_OTHER_FLASH and PGMALGO_ENGINE_SPECIAL_OP among them,
    // run with just the flags and chip select already set.
    default:
        return true;
    }
}

bool PGME_UNIFIED_ALGORITHM::prepare_configuration(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    unsigned char* emulation = nullptr;
    unsigned long emulation_size = 0;
    // A bitstream supplied by the library takes the place of the element's own file, which is then
    // not read at all.
    PGMALGO::create_emu_bitstream(&emulation, &emulation_size);
    if (emulation && emulation_size > 0)
    {
        algo_element->set_base_name("ini");
        algo_element->set_bv(emulation);
        algo_element->set_bv_size(emulation_size);
        // From here the buffer belongs to the kept list and is freed with it, so this path must
        // not delete it.
        m_kept_buffers.emplace_back(emulation);
        return true;
    }
    // Covers a buffer returned with size zero; deleting a null pointer does nothing.
    delete[] emulation;
    algo_element->set_base_name(element->get_path().base());
    const DEV_FAMILY_RECORD* family = element->get_device()->get_family_record();
    bool ok = true;
    PGMIO_BIT_VECTOR* vector = PGMIO_F2P::create_concatenated_bitstream(
        element, &ok, true, true, family ? family->config_value : 0, PGMIO_SCHEME_DEFAULT, false, nullptr);
    // The library is given a size in bytes, so a vector of 12 bits could not be passed on whole
    // and is refused like an empty or missing one. It is not in the kept list yet, hence the
    // delete on this path.
    if (!vector || !ok || vector->get_bit_size() % 8 != 0 || vector->get_bit_size() == 0)
    {
        delete vector;
        pgme_unified::post_corrupted_file(element->get_path());
        return false;
    }
    keep_bit_vector(vector, algo_element);
    return true;
}

bool PGME_UNIFIED_ALGORITHM::prepare_partial_reconfiguration(PGM_CHAIN_ELEMENT* element,
                                                             PGMALGO_ELEMENT* algo_element)
{
    const FIO_PATH& path = element->get_pr_path();
    algo_element->set_base_name(path.base());
    // A PMSF is built through the PR element linked to the chain element; without one it cannot be.
    bool ok = true;
    PGMIO_BIT_VECTOR* vector = nullptr;
    if (fio_get_extension_type(path.extension()) != FIO_EXTENSION_PMSF)
        vector = PGMIO_F2P::create_bv_from_file(path.fullpath());
    else if (PGM_CHAIN_ELEMENT* pr_element = element->get_pr_element())
        vector = PGMIO_F2P::create_concatenated_bitstream(pr_element, &ok, true, true, 0, PGMIO_SCHEME_DEFAULT, false,
                                                          nullptr);
    // The same test as for a configuration file. It also catches a PMSF without a linked element,
    // for which the vector is still null.
    if (!vector || !ok || vector->get_bit_size() % 8 != 0 || vector->get_bit_size() == 0)
    {
        delete vector;
        pgme_unified::post_corrupted_file(path);
        return false;
    }
    keep_bit_vector(vector, algo_element);
    return true;
}

bool PGME_UNIFIED_ALGORITHM::set_confdone_index(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    const ZOZ_EZIICE* device = element->get_device();
    const PGM_PCF_CONTAINER* container = device->get_pcf_info();
    if (!container)
        pgme_unified::internal_error("Missing PCF information", __LINE__);
    std::string name = device->get_pcf();
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::vector<const PGMIO_PCF_FILE_INFO*> list = container->get_pcf_file_info(name);
    if (list.empty())
        pgme_unified::internal_error("Unable to read PCF file", __LINE__);
    // An entry with a status register carries the CONF_DONE bit's place in it.
    if (list.front()->status_register_length != 0)
        algo_element->get_jtag_info().set_confdone_index(static_cast<int>(list.front()->conf_done_bit));
    return true;
}

unsigned PGME_UNIFIED_ALGORITHM::convert_puf_type(ZOZ_EZIICE_PUF_TYPE_ENUM type)
{
    // Values outside the range become 0; those inside keep their number.
    return type >= ZOZ_EZIICE_PUF_TYPE_USER_IID && type <= ZOZ_EZIICE_PUF_TYPE_UDS_INTEL ? static_cast<unsigned>(type) : 0u;
}

void PGME_UNIFIED_ALGORITHM::keep_bit_vector(PGMIO_BIT_VECTOR* vector, PGMALGO_ELEMENT* algo_element)
{
    // The vector is owned here from now on, because the library element receives only its base
    // address. It has to stay until remove_pgmalgo_elements.
    m_kept_bit_vectors.push_back(vector);
    // Read through the const form: a vector that views its element's data stays a view.
    const PGMIO_BIT_VECTOR& kept = *vector;
    algo_element->set_bv(kept.get_base_address());
    // Bits to bytes: 8000 bits become 1000. Callers have already refused sizes that are not a
    // multiple of 8.
    algo_element->set_bv_size(vector->get_bit_size() / 8);
}

bool PGME_UNIFIED_ALGORITHM::report_pmf_status(unsigned device_index)
{
    // A separate utility run on the same chain, without progress or stop reporting. The caller
    // passes the index the configuration algorithm ended with, as the device may have moved.
    PGMALGO_DO_SDM_UTIL util(&m_pgmalgo_elements, device_index, m_chain, PGMALGO_ENGINE_SDM_UTIL, 0, nullptr, nullptr,
                             0, nullptr);
    util.set_simulator(m_simulator);
    std::string status;
    const bool ok = util.init() && util.get_pmf_diag_status(status);
    util.terminate(ok);
    // An empty status is a success without a message. A failed query returns false, which makes
    // the configuration run that asked for it fail too.
    if (ok && !status.empty())
        pgme_post_message(IPGME_PMF_DIAGNOSTIC_STATUS, status);
    return ok;
}
