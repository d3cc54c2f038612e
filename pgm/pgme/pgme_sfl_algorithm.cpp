#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm_common.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_asc_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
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
constexpr unsigned DR_FLAGS = 16;

// Node instructions.
constexpr std::uint32_t NODE_LOAD_SILICON_ID = 2;
constexpr std::uint32_t NODE_EXECUTE_SILICON_ID = 32;
constexpr std::uint32_t NODE_ADDRESS_MODE = 273;
constexpr std::uint32_t NODE_LOAD_JEDEC = 1024;
constexpr std::uint32_t NODE_EXECUTE_JEDEC = 2048;
constexpr std::uint32_t NODE_CONTROL = 0xA00;
constexpr std::uint32_t SFL_NODE_RELEASE = 0xF00;
constexpr std::uint32_t NODE_ACCESS = 0xFFF;
constexpr std::uint32_t NODE_LEGACY_ACCESS = 2;
constexpr std::uint32_t NODE_LEGACY_RELEASE = 1;
constexpr std::uint32_t NODE_LEGACY_WINDOW_START = 2;
constexpr std::uint32_t NODE_LEGACY_WINDOW_END = 4;
constexpr std::uint32_t NODE_LEGACY_STREAM = 8;
constexpr std::uint32_t NODE_PIN_SEQUENCE = 0xAAA;
constexpr std::uint32_t NODE_PIN_SEQUENCE_END = 0xFFF;
constexpr unsigned LEGACY_WINDOW_BITS = 27;
constexpr std::uint8_t PINS_DESELECTED = 0x1F;

constexpr std::uint8_t OP_WRITE_NV_CONFIG = 0xB1;
constexpr std::uint8_t OP_READ_NV_CONFIG = 0xB5;
constexpr std::uint8_t OP_BANK_REGISTER = 0x17;
constexpr std::uint8_t OP_JEDEC_ID = 0x9F;
constexpr std::uint8_t OP_SILICON_ID = 0xAB;
constexpr std::uint8_t OP_ENTER_FOUR_BYTE = 0xB7;
constexpr std::uint8_t OP_EXIT_FOUR_BYTE = 0xE9;
constexpr std::uint8_t OP_WRITE_VOLATILE_CONFIG = 0x81;
constexpr std::uint8_t OP_WRITE_ENHANCED_VOLATILE_CONFIG = 0x61;

constexpr unsigned SFL_LOADER_MANUFACTURER = 110;
constexpr unsigned LOADER_NODE_TYPE = 4;
constexpr unsigned long long GRANT_LIMIT_US = 5000000;
// Between two access polls, so that a loader that never grants runs into the time limit.
constexpr unsigned long GRANT_POLL_US = 10000;
constexpr std::uint64_t LARGE_FILE_BITS = 0x10000000;
constexpr const char* SFL_DUMMY_PART = "PGM_DUMMY_PART";
constexpr unsigned UNKNOWN_DEVICE_TYPE = 78;

bool is_dummy(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_device() && element->get_device()->get_name() == SFL_DUMMY_PART;
}

unsigned significant_bits(unsigned value)
{
    unsigned bits = 0;
    while (value >> bits)
        ++bits;
    return bits;
}

bool is_speed_version(int version) { return version == 2 || version == 3; }

// The first file information of a flash device: its bit count and page size.
const PGMIO_PCF_FILE_INFO* device_file_info(const ZOZ_EZIICE* flash)
{
    if (!flash)
        return nullptr;
    const std::vector<const PGMIO_PCF_FILE_INFO*> infos = flash->get_pcf_info()->get_pcf_file_info(flash->get_name());
    return infos.empty() ? nullptr : infos.front();
}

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

PGME_SFL_ALGORITHM::~PGME_SFL_ALGORITHM() = default;

// ---- Small helpers ----

HWL_OPEN* PGME_SFL_ALGORITHM::handle() const { return m_open_ids.empty() ? nullptr : m_open_ids[0]; }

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

PGME_SFL_IMAGE PGME_SFL_ALGORITHM::file_data(unsigned position) const
{
    return position < m_file_images.size() ? m_file_images[position] : PGME_SFL_IMAGE{};
}

// A view of the element's data, as long as the named device: a file that holds less is read as
// blank past its data, and nothing pads it (a short image costs what its data cost).
void PGME_SFL_ALGORITHM::keep_file_images()
{
    m_file_images.assign(size(), {});
    m_owned_images.assign(size(), {});
    for (unsigned position = 0; position < size(); ++position) {
        if (!pgme_is_sfl_loader(chain()[position]) || !chain()[position]->get_sec_device(0))
            continue;
        const std::uint64_t image_bytes = file_bits(position) / 8;
        const std::span<const std::uint8_t> bytes = element_bytes(position);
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
        if (data.empty() || data.data() == copy.data())
            continue;
        copy.assign(data.begin(), data.end());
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
    if (m_flash_manager->get_flash_mapping_index(position, true) == PGMDEV_FLASH_MANAGER::NO_RECORD)
        return false;
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    return record->spansion_kind || m_flash_manager->sfl_get_manufacturer_name(position).compare(0, 8, "MACRONIX") == 0;
}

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
    if (m_backup_active_device.size() != size())
        internal_error("m_backup_active_device != NULL", __LINE__);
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
        if (element_mask == 0 || !flash || !has_family(pgme_user_family(flash)))
            continue;
        bool selected = device_index == DEFAULT_STATE || unsigned(device_index) == position;
        const std::uint64_t image_bytes = (flash_device_bits(flash) + 7) / 8;
        if (selected && image_bytes <= minimum_bytes) {
            selected = false;
            if (!idle_sent)
                load_node_ir(m_enhanced ? NODE_LOAD_OPCODE : NODE_LEGACY_RELEASE);
            idle_sent = true;
        } else if (selected) {
            result = true;
        }
        const unsigned m = element_mask & op_mask;
        PGME_ALG_OP_MASK& flags = m_op_mask[position];
        flags.set_active(selected && m != 0);
        flags.set(1, selected);
        flags.set(2, selected);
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

// ---- Frames ----

std::uint32_t PGME_SFL_ALGORITHM::reverse_bits(std::uint32_t value, unsigned count)
{
    if (count > 32)
        internal_error("count <= 32", __LINE__);
    return pgme_reverse_bits(value, count);
}

void PGME_SFL_ALGORITHM::pack_command(std::uint8_t opcode, PGM_BIT_ARRAY& field, unsigned n_bits, std::uint32_t value)
{
    if (n_bits % 8 != 0)
        internal_error("(n_bits_to_copy % 8) == 0", __LINE__);
    if (field.get_size() < 8 + n_bits)
        internal_error("write_ptr != NULL", __LINE__);
    field.set_data_in_dword(0, 8, field.get_data_in_dword(0, 8) | reverse_bits(opcode, 8));
    store_address(field, 8, n_bits, value);
}

PGM_BIT_ARRAY PGME_SFL_ALGORITHM::concat_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    PGM_BIT_ARRAY buffer;
    concat_chain(chain, buffer);
    return buffer;
}

void PGME_SFL_ALGORITHM::concat_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGM_BIT_ARRAY& buffer)
{
    std::size_t total = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        total += element->pdata.get_size();
    zero_bits(buffer, total);
    std::size_t index = 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const PGM_BIT_ARRAY& field = (*it)->pdata;
        // A device in BYPASS gives one bit, mostly 0: the buffer is 0 already.
        if (field.get_size() == 1) {
            if (field.get_data()[0] & 1u)
                buffer.set_bit(index, true);
        } else {
            buffer.copy_bits(index, field, 0, field.get_size());
        }
        index += field.get_size();
    }
    if (index != total)
        internal_error("dst_index == n_tdi_bits", __LINE__);
}

PGM_BIT_ARRAY PGME_SFL_ALGORITHM::concat_stream(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::size_t fields = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element->pdata.get_size() > 1)
            fields += element->pdata.get_size();
    PGM_BIT_ARRAY buffer(fields + chain.size());
    std::size_t index = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element->pdata.get_size() > 1) {
            buffer.copy_bits(index, element->pdata, 0, element->pdata.get_size());
            index += element->pdata.get_size();
        }
    return buffer;
}

std::vector<std::uint32_t> PGME_SFL_ALGORITHM::legacy_window(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                                             const std::vector<bool>& active, bool start)
{
    std::vector<std::uint32_t> clocks;
    std::uint32_t sum = 0;
    for (std::size_t position = 0; position < chain.size(); ++position) {
        if (!active[position])
            continue;
        const std::uint32_t length = std::uint32_t(chain[position]->pdata.get_size());
        if (start) {
            clocks.push_back(std::uint32_t(position) + sum);
            sum += length;
        } else {
            sum += length - 1;
            clocks.push_back(std::uint32_t(position) + sum);
            sum += 1;
        }
    }
    return clocks;
}

// Zero bits of that length in the array's own buffer: a frame per page allocates nothing.
void PGME_SFL_ALGORITHM::zero_bits(PGM_BIT_ARRAY& bits, std::size_t length)
{
    if (bits.get_size() == length) {
        // A field of one byte (a device in BYPASS gives one bit) is cleared in place: the bits past
        // the array's length are 0 already.
        if (bits.get_n_bytes() == 1)
            bits.get_data()[0] = 0;
        else
            bits.fill(false);
        return;
    }
    bits.clear();
    bits.resize(length);
}

void PGME_SFL_ALGORITHM::set_field_length(unsigned position, unsigned length)
{
    zero_bits(chain()[position]->pdata, length);
    zero_bits(chain()[position]->vdata, length);
}

void PGME_SFL_ALGORITHM::size_fields_active(unsigned bits)
{
    size_fields(bits, [this](unsigned i) { return m_op_mask[i].active(); });
}

void PGME_SFL_ALGORITHM::size_fields_at(unsigned bits, unsigned device_index)
{
    size_fields(bits, [device_index](unsigned i) { return i == device_index; });
}

// ---- Scans ----

bool PGME_SFL_ALGORITHM::scan_chain(bool capture)
{
    concat_chain(chain(), m_scan_out);
    return shift_concatenated(capture);
}

bool PGME_SFL_ALGORITHM::shift_concatenated(bool capture)
{
    PGM_BIT_ARRAY& tdi = m_scan_out;
    PGM_BIT_ARRAY& tdo = m_scan_in;
    const unsigned n = unsigned(tdi.get_size());
    if (capture)
        zero_bits(tdo, n);
    const int error = hwl_access_dr(handle(), n, DR_FLAGS, 0, n, tdi.get_data(), 0, capture ? n : 0,
                                    capture ? tdo.get_data() : nullptr);
    if (error != 0) {
        report_hwl_error(error);
        return false;
    }
    if (capture) {
        std::size_t offset = 0;
        for (auto it = chain().rbegin(); it != chain().rend(); ++it) {
            PGM_BIT_ARRAY& field = (*it)->vdata;
            if (field.get_size() == 1 && offset < n)
                field.set_bit(0, tdo.get_bit(offset));
            else
                field.copy_bits(0, tdo, offset, field.get_size());
            offset += (*it)->pdata.get_size();
        }
    }
    return true;
}

// A streamed scan with capture; the device's flash answer starts at the number of elements after it.
bool PGME_SFL_ALGORITHM::scan_stream(unsigned device_index, unsigned field_bits)
{
    return shift_stream(concat_stream(chain()), device_index, field_bits);
}

bool PGME_SFL_ALGORITHM::shift_stream(const PGM_BIT_ARRAY& tdi, unsigned device_index, unsigned field_bits)
{
    PGM_BIT_ARRAY tdo(tdi.get_size());
    const unsigned n = unsigned(tdi.get_size());
    const int error = hwl_access_dr(handle(), n, DR_FLAGS, 0, n, tdi.get_data(), 0, n, tdo.get_data());
    if (error != 0) {
        report_hwl_error(error);
        return false;
    }
    const std::size_t start = size() - 1 - device_index;
    if (start + field_bits > n)
        internal_error("(n_bits - src_index - trailer) == 1", __LINE__);
    chain()[device_index]->vdata = PGM_BIT_ARRAY(field_bits);
    chain()[device_index]->vdata.copy_bits(0, tdo, start, field_bits);
    return true;
}

bool PGME_SFL_ALGORITHM::load_legacy_window(bool start, const std::vector<std::uint32_t>& clocks)
{
    if (!load_node_ir(start ? NODE_LEGACY_WINDOW_START : NODE_LEGACY_WINDOW_END) ||
        !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    size_fields_active(LEGACY_WINDOW_BITS);
    std::size_t next = 0;
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, LEGACY_WINDOW_BITS, clocks[next++]);
    return scan_chain(false);
}

// The command frames in the elements' outgoing arrays go through the legacy loaders' command
// windows in one streamed shift; the active devices' incoming arrays receive what their flashes
// answered, in chain order from bit (chain length - 1) on.
bool PGME_SFL_ALGORITHM::stream_legacy(bool* setup)
{
    std::vector<PGM_BIT_ARRAY> frames;
    for (PGM_CHAIN_ELEMENT* element : chain())
        frames.push_back(element->pdata);
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    const std::vector<std::uint32_t> first = legacy_window(chain(), active, true);
    const std::vector<std::uint32_t> last = legacy_window(chain(), active, false);
    const bool loaded = load_legacy_window(true, first) && load_legacy_window(false, last) &&
                        load_node_ir(NODE_LEGACY_STREAM) && load_chain_ir(PGM_INSTR_USER0, true);
    if (setup)
        *setup = loaded;
    for (unsigned i = 0; i < size(); ++i) {
        chain()[i]->pdata = frames[i];
        chain()[i]->vdata = PGM_BIT_ARRAY(frames[i].get_size());
    }
    PGM_BIT_ARRAY tdi = concat_stream(chain());
    PGM_BIT_ARRAY tdo(tdi.get_size());
    const unsigned n = unsigned(tdi.get_size());
    if (const int error = hwl_access_dr(handle(), n, DR_FLAGS, 0, n, tdi.get_data(), 0, n, tdo.get_data())) {
        report_hwl_error(error);
        return false;
    }
    split_stream(tdo, n);
    // A caller that does not look at the set-up takes a failed one as a failed command.
    return setup != nullptr || loaded;
}

void PGME_SFL_ALGORITHM::split_stream(const PGM_BIT_ARRAY& captured, unsigned n_bits)
{
    std::size_t source = size() - 1;
    for (PGM_CHAIN_ELEMENT* element : chain()) {
        const std::size_t length = element->vdata.get_size();
        if (length <= 1)
            continue;
        if (source + length > n_bits)
            internal_error("(n_bits - src_index) == 1", __LINE__);
        element->vdata.copy_bits(0, captured, source, length);
        source += length;
    }
    if (n_bits - source != 1)
        internal_error("(n_bits - src_index) == 1", __LINE__);
}

bool PGME_SFL_ALGORITHM::load_chain_ir_where(int instruction, bool relock, const std::vector<bool>& selected)
{
    if (!handle())
        return true;
    const auto code = [&](unsigned i) -> const PGM_BIT_ARRAY& {
        return instruction_bits(i, selected[i] ? instruction : PGM_INSTR_BYPASS);
    };
    PGM_BIT_ARRAY& bits = m_scan_out;
    bits = bypass_instructions();
    // The selected positions' codes over their BYPASS; a code of another length than BYPASS moves
    // every part after it, so such a scan is put together position by position.
    bool in_place = true;
    for (unsigned i = 0; i < size() && in_place; ++i)
        if (selected[i]) {
            const PGM_BIT_ARRAY& selected_code = code(i);
            in_place = selected_code.get_size() == m_bypass_offsets[i + 1] - m_bypass_offsets[i];
            if (in_place)
                bits.copy_bits(bits.get_size() - m_bypass_offsets[i + 1], selected_code, 0, selected_code.get_size());
        }
    if (!in_place) {
        std::size_t total = 0;
        for (unsigned i = 0; i < size(); ++i)
            total += code(i).get_size();
        zero_bits(bits, total);
        std::size_t index = 0;
        for (unsigned i = size(); i-- > 0;) {
            bits.copy_bits(index, code(i), 0, code(i).get_size());
            index += code(i).get_size();
        }
    }
    return shift_chain_ir(relock);
}

bool PGME_SFL_ALGORITHM::shift_chain_ir(bool relock)
{
    PGM_BIT_ARRAY& bits = m_scan_out;
    const std::size_t total = bits.get_size();
    int error = hwl_access_ir(handle(), unsigned(total), bits.get_data(), nullptr, 0);
    if (error == HWL_ERR_NOT_LOCKED && relock) {
        if (const int locked = hwl_lock(handle(), PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE)) {
            report_hwl_error(locked);
            return false;
        }
        error = hwl_access_ir(handle(), unsigned(total), bits.get_data(), nullptr, 0);
    }
    if (error != 0)
        report_hwl_error(error);
    return error == 0;
}

const PGM_BIT_ARRAY& PGME_SFL_ALGORITHM::bypass_instructions()
{
    if (m_bypass_chain == chain().data() && m_bypass_offsets.size() == size() + 1)
        return m_bypass_scan;
    // m_bypass_offsets[i]: the bits of the positions before i; position size() - 1 is shifted first.
    m_bypass_offsets.assign(1, 0);
    for (unsigned i = 0; i < size(); ++i)
        m_bypass_offsets.push_back(m_bypass_offsets.back() + instruction_bits(i, PGM_INSTR_BYPASS).get_size());
    zero_bits(m_bypass_scan, m_bypass_offsets.back());
    for (unsigned i = 0; i < size(); ++i) {
        const PGM_BIT_ARRAY& code = instruction_bits(i, PGM_INSTR_BYPASS);
        m_bypass_scan.copy_bits(m_bypass_scan.get_size() - m_bypass_offsets[i + 1], code, 0, code.get_size());
    }
    m_bypass_chain = chain().data();
    return m_bypass_scan;
}

const PGM_BIT_ARRAY& PGME_SFL_ALGORITHM::instruction_bits(unsigned position, int instruction) const
{
    if (position < m_dummy_bypass.size() && !m_dummy_bypass[position].is_empty() && is_dummy(chain()[position]))
        return m_dummy_bypass[position];
    return chain()[position]->instr(instruction);
}

// A dummy TAP is a device of no known kind: its IR length is what the client measured. A chain
// with one cannot be shifted without that length; a chain without one does not need it.
bool PGME_SFL_ALGORITHM::read_tap_ir_lengths()
{
    m_dummy_bypass.clear();
    m_bypass_chain = nullptr;
    if (std::none_of(chain().begin(), chain().end(), is_dummy))
        return true;
    std::vector<HWL_DEVICE> taps;
    if (!read_every_tap(taps, false))
        return false;
    if (taps.size() != size())
        return true;
    for (const HWL_DEVICE& tap : taps) {
        m_dummy_bypass.emplace_back(tap.ir_length);
        m_dummy_bypass.back().fill(true);
    }
    return true;
}

std::vector<bool> PGME_SFL_ALGORITHM::active_positions(int device_index) const
{
    std::vector<bool> selected(size(), false);
    for (unsigned i = 0; i < size(); ++i)
        selected[i] = m_op_mask[i].active() && (device_index == DEFAULT_STATE || unsigned(device_index) == i);
    return selected;
}

bool PGME_SFL_ALGORITHM::load_chain_ir(int instruction, bool relock)
{
    return load_chain_ir_where(instruction, relock, active_positions(DEFAULT_STATE));
}

bool PGME_SFL_ALGORITHM::load_chain_ir_at(int instruction, unsigned device_index, bool relock)
{
    return load_chain_ir_where(instruction, relock, active_positions(int(device_index)));
}

bool PGME_SFL_ALGORITHM::load_node_ir_where(std::uint32_t node_instruction, const std::vector<bool>& selected)
{
    if (!handle())
        return true;
    if (!load_chain_ir_where(PGM_INSTR_USER1, false, selected))
        return false;
    for (unsigned i = 0; i < size(); ++i) {
        const bool takes_part = selected[i] && i < m_node_ir_bits.size();
        const unsigned ir_bits = takes_part ? unsigned(m_node_ir_bits[i]) : 0;
        set_field_length(i, takes_part ? ir_bits + unsigned(m_hub_address_bits[i]) : 1);
        if (takes_part) {
            chain()[i]->pdata.set_data_in_dword(0, ir_bits, node_instruction);
            chain()[i]->pdata.set_data_in_dword(ir_bits, unsigned(m_hub_address_bits[i]), unsigned(m_node_address[i]));
        }
    }
    return scan_chain(false);
}

// ---- One device at a time (wait_ready) ----

void PGME_SFL_ALGORITHM::size_field_alone(unsigned bits, unsigned device_index)
{
    if (m_field_alone >= size()) {
        size_fields_at(bits, device_index);
    } else {
        if (m_field_alone != device_index)
            set_field_length(m_field_alone, 1);
        set_field_length(device_index, bits);
    }
    m_field_alone = device_index;
}

// concat_chain puts the last element first: every element after the device gives its one bit.
bool PGME_SFL_ALGORITHM::scan_chain_alone(unsigned device_index)
{
    const PGM_BIT_ARRAY& field = chain()[device_index]->pdata;
    zero_bits(m_scan_out, size() - 1 + field.get_size());
    m_scan_out.copy_bits(size() - 1 - device_index, field, 0, field.get_size());
    return shift_concatenated(false);
}

// concat_stream: the fields longer than a bit, in chain order, then a bit for each element.
bool PGME_SFL_ALGORITHM::scan_stream_alone(unsigned device_index, unsigned field_bits)
{
    const PGM_BIT_ARRAY& field = chain()[device_index]->pdata;
    const std::size_t fields = field.get_size() > 1 ? field.get_size() : 0;
    PGM_BIT_ARRAY tdi(fields + size());
    if (fields != 0)
        tdi.copy_bits(0, field, 0, fields);
    return shift_stream(tdi, device_index, field_bits);
}

// The chain's BYPASS scan with the device's code over its part; a code of another length than its
// BYPASS moves every part after it, which load_chain_ir_at puts together.
bool PGME_SFL_ALGORITHM::load_chain_ir_alone(int instruction, unsigned device_index, bool relock)
{
    if (!handle())
        return true;
    m_scan_out = bypass_instructions();
    if (m_op_mask[device_index].active()) {
        const PGM_BIT_ARRAY& code = instruction_bits(device_index, instruction);
        if (code.get_size() != m_bypass_offsets[device_index + 1] - m_bypass_offsets[device_index])
            return load_chain_ir_at(instruction, device_index, relock);
        m_scan_out.copy_bits(m_scan_out.get_size() - m_bypass_offsets[device_index + 1], code, 0, code.get_size());
    }
    return shift_chain_ir(relock);
}

bool PGME_SFL_ALGORITHM::load_node_ir_alone(std::uint32_t node_instruction, unsigned device_index)
{
    if (!handle())
        return true;
    if (!load_chain_ir_alone(PGM_INSTR_USER1, device_index, false))
        return false;
    const bool takes_part = m_op_mask[device_index].active() && device_index < m_node_ir_bits.size();
    const unsigned ir_bits = takes_part ? unsigned(m_node_ir_bits[device_index]) : 0;
    size_field_alone(takes_part ? ir_bits + unsigned(m_hub_address_bits[device_index]) : 1, device_index);
    if (takes_part) {
        PGM_BIT_ARRAY& field = chain()[device_index]->pdata;
        field.set_data_in_dword(0, ir_bits, node_instruction);
        field.set_data_in_dword(ir_bits, unsigned(m_hub_address_bits[device_index]), unsigned(m_node_address[device_index]));
    }
    return scan_chain_alone(device_index);
}

bool PGME_SFL_ALGORITHM::load_node_ir(std::uint32_t node_instruction)
{
    return load_node_ir_where(node_instruction, active_positions(DEFAULT_STATE));
}

bool PGME_SFL_ALGORITHM::load_node_ir_at(std::uint32_t node_instruction, unsigned device_index)
{
    return load_node_ir_where(node_instruction, active_positions(int(device_index)));
}

// ---- Commands ----

bool PGME_SFL_ALGORITHM::send_flash_command(std::uint8_t opcode)
{
    if (!m_enhanced) {
        size_fields_active(9);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(opcode, 8));
        return stream_legacy();
    }
    const auto fill = [this, opcode] {
        size_fields_active(8);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(opcode, 8));
    };
    // A load that did not arrive would have the execute half run whatever opcode the loader held.
    if (!load_node_ir(NODE_LOAD_OPCODE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(NODE_EXECUTE_OPCODE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    return scan_chain(false);
}

bool PGME_SFL_ALGORITHM::write_flash_register(std::uint8_t opcode, unsigned bits, std::uint32_t value)
{
    if (!send_flash_command(OP_WRITE_ENABLE))
        return false;
    if (bits != 8 && bits != 16)
        internal_error("write_count == 8 || write_count == 16", __LINE__);
    const auto fill = [&] {
        size_fields_active(bits + 8);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                pack_command(opcode, chain()[i]->pdata, bits, value);
    };
    trace("Initiate flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, bits, value);
    if (!load_node_ir(bits == 8 ? NODE_LOAD_8 : NODE_LOAD_16) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(bits == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    return scan_chain(false);
}

bool PGME_SFL_ALGORITHM::read_flash_register(std::uint8_t opcode, unsigned bits, std::uint32_t& value)
{
    if (bits != 8 && bits != 16)
        internal_error("read_count == 8 || read_count == 16", __LINE__);
    value = 0;
    const auto fill = [&](unsigned length) {
        size_fields_active(length);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(opcode, 8));
    };
    if (!load_node_ir(bits == 8 ? NODE_LOAD_8 : NODE_LOAD_16) || !load_chain_ir(PGM_INSTR_USER0, true)) {
        value = ~0u;
        return false;
    }
    fill(bits + 8);
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(bits == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16) || !load_chain_ir(PGM_INSTR_USER0, true)) {
        value = ~0u;
        return false;
    }
    bool ok = true;
    for (unsigned i = 0; i < size() && ok; ++i) {
        if (!m_op_mask[i].active())
            continue;
        fill(bits + 9);
        ok = scan_stream(i, bits + 9);
        const PGM_BIT_ARRAY& in = chain()[i]->vdata;
        for (unsigned b = 0; ok && b < bits; ++b)
            value |= std::uint32_t(in.get_bit(bits + 8 - b)) << b;
        break;  // the frame carries one device's answer
    }
    trace("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, bits, value);
    return ok;
}

// Each flash gets its record's status value; bank-register flashes are left out. No write enable.
bool PGME_SFL_ALGORITHM::write_status_register()
{
    const auto takes_part = [this](unsigned i) {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
        return m_op_mask[i].active() && record && !record->spansion_kind;
    };
    const auto fill = [&] {
        size_fields(m_enhanced ? 16 : 17, takes_part);
        for (unsigned i = 0; i < size(); ++i)
            if (takes_part(i))
                pack_command(OP_WRITE_STATUS, chain()[i]->pdata, 8, m_flash_manager->get_record(i)->status_value);
    };
    if (!m_enhanced) {
        fill();
        return stream_legacy();
    }
    if (!load_node_ir(NODE_LOAD_8) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    if (!scan_chain(false))
        return false;
    if (!load_node_ir(NODE_EXECUTE_8) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    fill();
    return scan_chain(false);
}

bool PGME_SFL_ALGORITHM::select_cascaded_flash(unsigned device_index, unsigned chip_select)
{
    if (device_index >= size() || !m_op_mask[device_index].active() ||
        chip_select >= std::min(m_chip_select_count[device_index], MAX_CASCADED_FLASHES))
        internal_error("device_index < n_devices && m_op_mask[device_index].active && ncs < "
                       "PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT",
                       __LINE__);
    if (!load_node_ir_at(NODE_CONTROL, device_index) || !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    size_fields_at(8, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, 1u << chip_select);
    if (!scan_chain(false))
        return false;
    if (device_index < m_selected_flash.size())
        m_selected_flash[device_index] = chip_select;
    return true;
}

bool PGME_SFL_ALGORITHM::set_command_gate(bool on)
{
    if (!load_node_ir(NODE_CONTROL) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    size_fields_active(8);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, 8, on ? GATE_OPEN : 0);
    return scan_chain(false);
}

bool PGME_SFL_ALGORITHM::set_address_mode_bits(bool four_byte)
{
    if (!load_node_ir(NODE_ADDRESS_MODE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    size_fields_active(1);
    for (unsigned i = 0; i < size(); ++i)
        chain()[i]->pdata.set_bit(0, four_byte && m_op_mask[i].active() && needs_four_byte(i));
    const bool written = scan_chain(false);
    set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
    return load_node_ir(NODE_ACCESS) && written;
}

// Every cascaded flash behind a device takes the command: the mode is a state of each flash.
bool PGME_SFL_ALGORITHM::set_four_byte_mode(bool enter, bool only_where_needed)
{
    if (!set_command_gate(true) || !send_flash_command(OP_WRITE_ENABLE))
        return false;
    const std::vector<bool> enabled = active_positions(DEFAULT_STATE);
    std::vector<unsigned> taking_part;
    for (unsigned i = 0; i < size(); ++i) {
        bool takes = m_op_mask[i].active() && needs_four_byte(i);
        if (takes && !enter && only_where_needed)
            takes = leaves_four_byte_mode(i);
        m_op_mask[i].set_active(takes);
        if (takes)
            taking_part.push_back(i);
    }
    bool ok = true;
    for (const unsigned i : taking_part) {
        backup_active_devices();
        m_op_mask[i].set_active(true);
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
        for (unsigned cs = 0; ok && cs < std::max(1u, flash_count(i)); ++cs) {
            ok = select_cascaded_flash(i, cs);
            // A bank-register write takes no write enable and leaves the one before it latched.
            if (ok && record->spansion_kind)
                ok = write_flash_register(OP_BANK_REGISTER, 8, enter ? 0x80 : 0x00) &&
                     send_flash_command(OP_WRITE_DISABLE);
            else if (ok)
                ok = send_flash_command(OP_WRITE_ENABLE) &&
                     send_flash_command(enter ? OP_ENTER_FOUR_BYTE : OP_EXIT_FOUR_BYTE);
        }
        if (ok && flash_count(i) > 1)
            ok = select_cascaded_flash(i, 0);
        restore_active_devices();
    }
    return ok && disable_writes_of_others(enabled, taking_part) && set_command_gate(false);
}

// The devices that took no part in a switch of the address mode keep the write enable the whole
// chain was sent: cleared again, so that every flash leaves the switch as it came to it. The active
// flags stay those of the devices that took part.
bool PGME_SFL_ALGORITHM::disable_writes_of_others(const std::vector<bool>& enabled,
                                                  const std::vector<unsigned>& taking_part)
{
    const auto took_part = [&](unsigned i) {
        return std::find(taking_part.begin(), taking_part.end(), i) != taking_part.end();
    };
    bool any = false;
    for (unsigned i = 0; i < size(); ++i) {
        const bool other = enabled[i] && !took_part(i);
        m_op_mask[i].set_active(other);
        any = any || other;
    }
    const bool ok = !any || send_flash_command(OP_WRITE_DISABLE);
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(took_part(i));
    return ok;
}

bool PGME_SFL_ALGORITHM::scan_hub_geometry()
{
    m_hub_scanned = true;
    m_hub_address_bits.assign(size(), 0);
    m_node_address.assign(size(), 0);
    m_node_ir_bits.assign(size(), 0);
    for (unsigned position = 0; position < size(); ++position) {
        if (!m_op_mask[position].active())
            continue;
        if (!load_chain_ir_at(PGM_INSTR_USER1, position, false))
            return false;
        size_fields_at(64, position);
        if (!scan_chain(false) || !load_chain_ir_at(PGM_INSTR_USER0, position, false))
            return false;
        const auto read_word = [&](std::uint32_t& word) {
            word = 0;
            for (unsigned nibble = 0; nibble < 8; ++nibble) {
                size_fields_at(4, position);
                if (!scan_chain(true))
                    return false;
                word |= chain()[position]->vdata.get_data_in_dword(0, 4) << (4 * nibble);
            }
            return true;
        };
        std::uint32_t hub = 0;
        if (!read_word(hub))
            return false;
        const unsigned nodes = (hub >> 19) & 0xFF;
        m_node_ir_bits[position] = int(hub & 0xFF);
        m_hub_address_bits[position] = int(significant_bits(nodes));
        bool found = false;
        for (unsigned node = 1; node <= nodes && !found; ++node) {
            std::uint32_t word = 0;
            if (!read_word(word))
                return false;
            found = ((hub >> 8) & 0x3FF) == SFL_LOADER_MANUFACTURER && ((word >> 19) & 0xFF) == LOADER_NODE_TYPE;
            if (found) {
                m_node_address[position] = int(node);
                if (m_versions_from_scan) {
                    const int version = int(word >> 27);
                    m_enhanced = version >= 1 && version <= 3;
                    m_speed_mode = is_speed_version(version);
                }
            }
        }
        trace("Device %d has %d nodes (extra %d bits), which SFL active at node %d, hub ir length is %d",
              position + 1, nodes, m_hub_address_bits[position], m_node_address[position], m_node_ir_bits[position]);
        if (!found)
            return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::request_flash_access()
{
    if (!load_chain_ir(PGM_INSTR_USER1, false))
        return false;
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    const std::uint32_t request = m_enhanced ? NODE_ACCESS : NODE_LEGACY_ACCESS;
    const unsigned long long started = gen_clock_now_us();
    bool granted_all = false;
    for (unsigned pass = 0;; ++pass) {
        for (unsigned i = 0; i < size(); ++i) {
            const unsigned ir_bits = active[i] ? unsigned(m_node_ir_bits[i]) : 0;
            const unsigned length = active[i] ? ir_bits + unsigned(m_hub_address_bits[i]) : 1;
            chain()[i]->pdata = PGM_BIT_ARRAY(length);
            chain()[i]->vdata = PGM_BIT_ARRAY(length);
            if (active[i]) {
                chain()[i]->pdata.set_data_in_dword(0, ir_bits, request);
                chain()[i]->pdata.set_data_in_dword(ir_bits, unsigned(m_hub_address_bits[i]), unsigned(m_node_address[i]));
            }
        }
        if (!scan_chain(true))
            return granted_all;
        std::vector<bool> granted(size(), true);
        if (pass > 0) {
            granted_all = true;
            for (unsigned i = size(); i-- > 0;) {
                if (!active[i])
                    continue;
                const std::uint32_t status = chain()[i]->vdata.get_data_in_dword(0, 32);
                granted[i] = (status >> (m_enhanced ? 11 : 3)) & 1;
                if (m_enhanced) {
                    m_try_multi_io_recovery[i] = (status >> 10) & 1;
                    if (pass == 1) {
                        const unsigned selects = (status >> 6) & 0xF;
                        m_chip_select_count[i] = selects >= 1 && selects <= 8 ? selects : 1;
                    }
                }
                granted_all = granted_all && granted[i];
            }
            if (granted_all)
                return true;
        }
        if (gen_clock_now_us() - started > GRANT_LIMIT_US) {
            for (unsigned i = 0; i < size(); ++i)
                if (!granted[i])
                    pgme_post_message(EPGME_SFL_GRANTED_FAILED, i + 1);
            return false;
        }
        if (!delay_us(GRANT_POLL_US))
            return false;
    }
}

// ---- Identification ----

bool PGME_SFL_ALGORITHM::load_flash_id_read(unsigned device_index, bool jedec)
{
    trace(jedec ? "Load read device ID instruction Device %d" : "Load read siid instruction Device %d", device_index);
    if (!load_node_ir_at(jedec ? NODE_LOAD_JEDEC : NODE_LOAD_SILICON_ID, device_index) ||
        !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    size_fields_at(jedec ? 32 : 40, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(jedec ? OP_JEDEC_ID : OP_SILICON_ID, 8));
    return scan_chain(false);
}

bool PGME_SFL_ALGORITHM::read_flash_id(unsigned device_index, bool jedec)
{
    trace(jedec ? "Push read device ID instruction Device %d" : "Push siid instruction Device %d", device_index);
    const unsigned bits = jedec ? 33 : 41;
    if (!load_node_ir_at(jedec ? NODE_EXECUTE_JEDEC : NODE_EXECUTE_SILICON_ID, device_index) ||
        !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    size_fields_at(bits, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(jedec ? OP_JEDEC_ID : OP_SILICON_ID, 8));
    if (!scan_stream(device_index, bits))
        return false;
    std::array<std::uint8_t, 3> id = take_id_bytes(device_index);
    if (jedec)
        return map_jedec_id(device_index, id);
    bool match = m_flash_manager->flash_id_database_mapping(true, device_index, id.data());
    if (!match)
        match = load_flash_id_read(device_index, true) && read_flash_id(device_index, true);
    return silicon_id_found(device_index, match);
}

// The last 24 captured bits of the device's incoming array: A (the last byte), B and C.
std::array<std::uint8_t, 3> PGME_SFL_ALGORITHM::take_id_bytes(unsigned device_index)
{
    const PGM_BIT_ARRAY& in = chain()[device_index]->vdata;
    const unsigned bits = unsigned(in.get_size());
    const auto byte_ending_at = [&in](unsigned last) {
        return std::uint8_t(reverse_bits(in.get_data_in_dword(last - 7, 8), 8));
    };
    const std::uint8_t a = byte_ending_at(bits - 1);
    const std::uint8_t b = byte_ending_at(bits - 9);
    const std::uint8_t c = byte_ending_at(bits - 17);
    m_last_flash_id = std::uint32_t(a) << 16 | std::uint32_t(b) << 8 | c;
    trace("Memory info 0x%X, 0x%X, 0x%X", c, b, a);
    return {a, b, c};
}

bool PGME_SFL_ALGORITHM::map_jedec_id(unsigned device_index, const std::array<std::uint8_t, 3>& id)
{
    bool match = m_flash_manager->flash_id_database_mapping(false, device_index, id.data());
    // Parts that answer the same three bytes are told apart by the fifth.
    if (match && m_flash_manager->needs_fifth_id_byte(device_index)) {
        std::uint8_t fifth = 0;
        match = read_fifth_id_byte(device_index, fifth) && m_flash_manager->map_fifth_id_byte(device_index, fifth);
        if (!match)
            m_flash_manager->set_flash_mapping_index(device_index, PGMDEV_FLASH_MANAGER::NO_RECORD);
    }
    if (match) {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
        trace("Device %d has flash %s - %d Mbits, %d KBytes sector, %d die", device_index + 1,
              m_flash_manager->sfl_get_device_name(device_index), record->size_bits >> 20,
              record->sector_size / 1024, record->die_count);
    }
    return match;
}

// The end of a silicon-ID read: the error for an unknown flash, or the ID shown.
bool PGME_SFL_ALGORITHM::silicon_id_found(unsigned device_index, bool match)
{
    if (!match) {
        if (!m_identify_only && !m_defer_id_error && flash_count(device_index) == 0)
            pgme_post_message(EPGME_DEVICE_SIID_ERROR, device_index + 1);
        return false;
    }
    if (!m_identify_only) {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
        const bool own_quad_part = m_flash_manager->sfl_get_manufacturer_name(device_index).compare(0, 4, "DORV") == 0 &&
                                   m_flash_manager->sfl_get_device_name(device_index).compare(0, 4, "KRNQ") == 0;
        pgme_post_message(IPGME_DISPLAY_SIID, device_index + 1,
                          safe_format("0x%X", own_quad_part ? record->alt_silicon_id : record->silicon_id));
    }
    return true;
}

// Legacy loaders: every active device takes the read; the device at the index is identified.
bool PGME_SFL_ALGORITHM::read_legacy_id(unsigned device_index, bool jedec)
{
    size_fields_active(jedec ? 33 : 41);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(jedec ? OP_JEDEC_ID : OP_SILICON_ID, 8));
    if (!stream_legacy())
        return false;
    return true;
}

bool PGME_SFL_ALGORITHM::read_silicon_id_legacy(unsigned device_index)
{
    bool match = false;
    if (read_legacy_id(device_index, false)) {
        std::array<std::uint8_t, 3> id = take_id_bytes(device_index);
        match = m_flash_manager->flash_id_database_mapping(true, device_index, id.data());
    }
    if (!match)
        match = read_jedec_id_legacy(device_index);
    return silicon_id_found(device_index, match);
}

bool PGME_SFL_ALGORITHM::read_jedec_id_legacy(unsigned device_index)
{
    return read_legacy_id(device_index, true) && map_jedec_id(device_index, take_id_bytes(device_index));
}

// A legacy loader drives one flash: each device is read on its own.
bool PGME_SFL_ALGORITHM::identify_legacy()
{
    backup_active_devices();
    bool result = true;
    for (unsigned position = 0; position < size() && result; ++position) {
        if (!m_backup_active_device[position])
            continue;
        trace("Reading ID of Device %d", position);
        m_op_mask[position].set_active(true);
        result = read_silicon_id_legacy(position);
        if (result) {
            m_chip_select_count[position] = 1;
            m_flash_count[position] = 1;
            m_first_flash_mapping[position] = int(m_flash_manager->get_flash_mapping_index(position, false));
            if (m_flash_manager->get_record(position)->unprotect_after_id)
                result = send_flash_command(OP_WRITE_ENABLE) && write_status_register() &&
                         delay_us(UNPROTECT_DELAY_US);
        }
        m_op_mask[position].set_active(false);
    }
    restore_active_devices();
    return result;
}

bool PGME_SFL_ALGORITHM::configure_micron_nvcr(unsigned position)
{
    const PGME_MICRON_NV_CONFIG wanted = pgme_micron_nv_config(m_asc_mode_info[position], needs_four_byte(position));
    std::uint32_t now = 0;
    if (!read_flash_register(OP_READ_NV_CONFIG, 16, now))
        return false;
    const std::uint16_t read = std::uint16_t(now);
    if (wanted.matches(read))
        return dump_micron_registers();
    const std::uint16_t value = wanted.to_write(read);
    trace("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", (value & wanted.mask) & 0xFF,
          (value & wanted.mask) >> 8, (read & wanted.mask) & 0xFF, (read & wanted.mask) >> 8);
    return write_flash_register(OP_WRITE_NV_CONFIG, 16, value) && wait_ready(1) && dump_micron_registers();
}

// A flash configuration left in quad or dual protocol ignores single-line reads: its protocol is
// set back clocking the commands over four, then two data lines.
bool PGME_SFL_ALGORITHM::recover_multi_io()
{
    if (get_total_active() != 1)
        internal_error("this->get_total_active() == 1", __LINE__);
    for (const unsigned mode : {4u, 2u}) {
        m_multi_io_mode = mode;
        trace(mode == 4 ? "Trying Numonyx Quad Mode" : "Trying Numonyx Dual Mode");
        bool ok = send_multi_io_command(OP_WRITE_NV_CONFIG, 16, 0xCFEF, mode);
        ok = delay_us(200000) && ok;
        ok = ok && send_multi_io_command(OP_WRITE_VOLATILE_CONFIG, 8, 0xC8, mode);
        ok = delay_us(1) && ok;
        ok = ok && send_multi_io_command(OP_WRITE_ENHANCED_VOLATILE_CONFIG, 8, 0xCF, mode);
        ok = delay_us(1) && ok;
        ok = ok && dump_micron_registers();
        const unsigned device = first_active();
        if (ok && load_flash_id_read(device, false) && read_flash_id(device, false))
            return true;
    }
    return false;
}

unsigned PGME_SFL_ALGORITHM::get_total_active() const
{
    return unsigned(std::count_if(m_op_mask.begin(), m_op_mask.end(), [](const PGME_ALG_OP_MASK& m) { return m.active(); }));
}

unsigned PGME_SFL_ALGORITHM::first_active() const
{
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            return i;
    return 0;
}

// Write enable and one command with its value, each clocked over `mode` data lines pin by pin.
bool PGME_SFL_ALGORITHM::send_multi_io_command(std::uint8_t opcode, unsigned bits, std::uint32_t value, unsigned mode)
{
    if (mode != 2 && mode != 4)
        internal_error("mode == 2 || mode == 4", __LINE__);
    if (bits / 8 > 4)
        internal_error("count <= 4", __LINE__);
    const unsigned opcode_clocks = 8 / mode, data_clocks = bits / mode;
    const unsigned total = data_clocks + 2 * opcode_clocks + 3;
    if (total < 9)
        internal_error("total_clock >= 9", __LINE__);
    std::vector<std::uint8_t> states;
    const auto put = [&](std::uint8_t reversed) {
        for (unsigned k = 0; k < opcode_clocks; ++k) {
            const unsigned lines = (reversed >> (k * mode)) & ((1u << mode) - 1);
            states.push_back(std::uint8_t(mode == 4 ? lines : lines << 2 | 3));
        }
    };
    states.push_back(PINS_DESELECTED);
    put(std::uint8_t(reverse_bits(OP_WRITE_ENABLE, 8)));
    states.push_back(PINS_DESELECTED);
    put(std::uint8_t(reverse_bits(opcode, 8)));
    for (unsigned b = 0; b < bits / 8; ++b)
        put(std::uint8_t(reverse_bits((value >> (8 * b)) & 0xFF, 8)));
    states.push_back(PINS_DESELECTED);
    if (states.size() != total)
        internal_error("total_clock == data_opcode_start", __LINE__);
    if (!load_node_ir(NODE_PIN_SEQUENCE) || !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    for (unsigned i = 0; i < total; ++i) {
        size_fields_active(5);
        for (unsigned p = 0; p < size(); ++p)
            if (m_op_mask[p].active())
                chain()[p]->pdata.set_data_in_dword(0, 5, states[i]);
        if (!scan_chain(false))
            return false;
        if (i == opcode_clocks + 2 && !delay_us(1300))
            return false;
    }
    return load_node_ir(NODE_PIN_SEQUENCE_END);
}

bool PGME_SFL_ALGORITHM::dump_micron_registers()
{
    if (!cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", false))
        return true;
    struct REGISTER
    {
        std::uint8_t opcode;
        unsigned bits;
    };
    constexpr REGISTER registers[] = {{0xB5, 16}, {0x85, 8}, {0x65, 8}, {0x05, 8}, {0x70, 8}};
    bool ok = true;
    for (const REGISTER& r : registers) {
        std::uint32_t value = 0;
        ok = read_flash_register(r.opcode, r.bits, value) && ok;
    }
    return ok;
}

// Quad-SPI configuration of a Spansion flash: quad on, the configuration configuration expects.
// The write takes status 0x00 with it, so a flash whose status holds block-protect bits keeps both
// registers: the protection check before erase then refuses it as it refuses any other flash.
void PGME_SFL_ALGORITHM::check_spansion_config(unsigned position)
{
    std::uint32_t config = 0;
    const bool read = read_flash_register(OP_READ_CONFIG, 8, config);
    trace("Device %d is Spansion Quad SPI - Configuration Register is 0x%02X", position + 1, config);
    if ((config & 0xC2) == 0x82)
        return;
    std::uint32_t status = 0;
    const bool status_read = read && read_flash_register(OP_READ_STATUS, 8, status);
    if (status_read && (status & m_flash_manager->get_record(position)->protect_mask) != 0) {
        trace("Device %d is Spansion Quad SPI - Status Register 0x%02X holds block protection, registers left as they are",
              position + 1, status);
        tell_spansion_registers_kept(safe_format("device chain position %d", position + 1),
                                     m_flash_manager->sfl_get_device_name(position), std::uint8_t(status),
                                     std::uint8_t(config));
        return;
    }
    const bool written = status_read && write_flash_register(OP_WRITE_STATUS, 16, 0x0082) && wait_ready(1);
    trace(written ? "Device %d is Spansion Quad SPI - Successfully overwrite Status/Configuration Register with 0x0082"
                  : "Device %d is Spansion Quad SPI - Fail to overwrite Status/Configuration Register with 0x0082",
          position + 1);
}

void PGME_SFL_ALGORITHM::tell_spansion_registers_kept(const std::string& where, const std::string& part,
                                                      std::uint8_t status, std::uint8_t config)
{
    constexpr std::uint8_t QUAD_ENABLE = 0x02;
    pgme_post_message(IPGME_JBI_MESSAGE,
                      safe_format("the Spansion flash %s at %s keeps its configuration register 0x%02X (quad mode "
                                  "%s): its status register 0x%02X holds block protection, which the register's "
                                  "write (with status 0x00) would clear",
                                  part, where, unsigned(config), (config & QUAD_ENABLE) ? "on" : "off",
                                  unsigned(status)));
}

// The flashes behind one device, one chip select after the other; ends with chip select 0 selected.
bool PGME_SFL_ALGORITHM::identify_device(unsigned position)
{
    const unsigned selects = std::min(m_chip_select_count[position], MAX_CASCADED_FLASHES);
    for (unsigned cs = 0; cs < selects; ++cs) {
        if (!select_cascaded_flash(position, cs))
            break;
        // A flash left in a multi-I/O protocol fails the first read; its error waits for the recovery.
        m_defer_id_error = m_try_multi_io_recovery[position];
        bool found = load_flash_id_read(position, false) && read_flash_id(position, false);
        const bool recovered = !found && m_try_multi_io_recovery[position] && recover_multi_io();
        m_defer_id_error = false;
        found = found || recovered;
        if (!found) {
            if (m_try_multi_io_recovery[position] && !m_identify_only && flash_count(position) == 0)
                pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
            break;
        }
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
        if (!m_identify_only && (record->micron_kind || recovered))
            configure_micron_nvcr(position);
        if (!m_identify_only && record->spansion_kind)
            check_spansion_config(position);
        if (record->unprotect_after_id &&
            !(send_flash_command(OP_WRITE_ENABLE) && write_status_register() && delay_us(UNPROTECT_DELAY_US)))
            return false;
        const int mapping = int(m_flash_manager->get_flash_mapping_index(position, false));
        if (cs == 0) {
            m_first_flash_mapping[position] = mapping;
        } else if (mapping != m_first_flash_mapping[position]) {
            if (!m_identify_only)
                pgme_post_message(EPGME_INCONSISTENT_MULTI_SPI_FLASH, position + 1);
            return false;
        }
        ++m_flash_count[position];
    }
    if (m_flash_count[position] == 0)
        return false;
    m_flash_manager->set_flash_mapping_index(position, unsigned(m_first_flash_mapping[position]));
    if (m_chip_select_count[position] > 1 && !select_cascaded_flash(position, 0))
        return false;
    return true;
}

// Later stages divide by the record's sector size, density and page size and work in whole bytes.
bool PGME_SFL_ALGORITHM::check_usable_record(unsigned position)
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t bits = file_bits(position);
    if (record && record->sector_size != 0 && record->size_bits != 0 && bits != 0 && bits % 8 == 0 &&
        data_bits(position) % 8 == 0 && page_size(position) != 0)
        return true;
    pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
    return false;
}

bool PGME_SFL_ALGORITHM::check_file_against_flash(unsigned position)
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t file = file_bits(position);
    const std::uint64_t density = record->size_bits;
    const unsigned cascaded = chain()[position]->get_asc_cascaded_count();
    if (!check_usable_record(position))
        return false;
    if (cascaded == 0 || cascaded > MAX_CASCADED_FLASHES)
        internal_error("dev != NULL && cascaded_count > 0 && cascaded_count <= PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT",
                       __LINE__);
    if (m_chip_select_count[position] == 1 && cascaded != 1) {
        pgme_post_message(EPGME_DOES_NOT_SUPPORT_MULTI_FLASH, position + 1);
        return false;
    }
    if (m_chip_select_count[position] > 1) {
        if (file >= LARGE_FILE_BITS && density == file / cascaded && m_flash_count[position] >= cascaded)
            return true;
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
        pgme_post_message(EPGME_MISMATCH_SFL_FLASH_SETUP, position + 1, cascaded, unsigned(file / cascaded >> 20),
                          m_flash_count[position], unsigned(density >> 20));
        return false;
    }
    bool accepted = false;
    if (density < file)
        accepted = record->half_size && file == HALF_SIZE_FILE_BITS;
    else
        accepted = cfg_is_on("PGME_ALLOW_ALL_SMALLER_FILE", false) || density < LARGE_FILE_BITS || file >= LARGE_FILE_BITS;
    if (!accepted)
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
    return accepted;
}

bool PGME_SFL_ALGORITHM::identify_flashes()
{
    backup_active_devices();
    for (unsigned position = 0; position < size(); ++position) {
        if (!m_backup_active_device[position])
            continue;
        m_op_mask[position].set_active(true);
        trace("Reading ID of Device %d", position + 1);
        const bool found = identify_device(position);
        if (found)
            trace("Detected %d flash at device %d", m_flash_count[position], position + 1);
        m_op_mask[position].set_active(false);
        if (!found) {
            restore_active_devices();
            return false;
        }
    }
    bool ok = true;
    if (!m_identify_only)
        for (unsigned position = 0; position < size() && ok; ++position)
            if (m_backup_active_device[position])
                ok = check_file_against_flash(position);
    restore_active_devices();
    return ok;
}

unsigned PGME_SFL_ALGORITHM::read_silicon_id(int device_index)
{
    (void)device_index;
    if (m_sfl_version.size() != size())
        m_sfl_version.assign(size(), 0);
    m_try_multi_io_recovery.assign(size(), false);
    m_backup_active_device.assign(size(), false);
    m_asc_mode_info.assign(size(), 0);
    m_chip_select_count.assign(size(), 0);
    m_flash_count.assign(size(), 0);
    m_first_flash_mapping.assign(size(), -1);
    m_blank_sectors_told.assign(size(), false);
    m_selected_flash.assign(size(), 0);
    for (unsigned position = 0; position < size(); ++position) {
        m_asc_mode_info[position] = chain()[position]->get_asc_mode_info();
        if (is_dummy(chain()[position]))
            pgme_post_message(IPGME_DUMMY_PART, position + 1);
    }
    if (!scan_hub_geometry() || !request_flash_access())
        return unsigned(-1);
    // A name query asks about the one position it marked, whatever the chain description asks for.
    if (m_identify_only)
        backup_active_devices();
    set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
    // A loader left in four-byte addressing by an earlier run would place every address wrongly.
    const bool three_byte = set_address_mode_bits(false);
    if (m_identify_only)
        restore_active_devices();
    if (!three_byte)
        return 0;
    if (!(m_enhanced ? identify_flashes() : identify_legacy()))
        return 0;
    if (m_identify_only)
        return 1;
    // The later stages divide by the record's sizes and work in whole bytes.
    if (!m_enhanced)
        for (unsigned position = 0; position < size(); ++position)
            if (m_op_mask[position].active() && !check_usable_record(position))
                return 0;
    unsigned result = 1;
    bool any_four_byte = false;
    for (unsigned position = 0; position < size(); ++position) {
        if (!m_op_mask[position].active())
            continue;
        if (needs_four_byte(position) && m_sfl_version[position] != 3) {
            trace("Device %d must be loaded with SFL version 3", position + 1);
            pgme_post_message(EPGME_INCOMPATIBLE_SFL_IP, 256, position + 1);
            result = 0;
        } else if (result) {
            any_four_byte = any_four_byte || needs_four_byte(position);
        }
    }
    if (result && any_four_byte) {
        set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
        const bool four_byte = set_address_mode_bits(true);
        set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
        if (!four_byte || !set_four_byte_mode(true, false))
            result = 0;
    }
    return result;
}

// ---- Initialisation and release ----

// Finds the loader node on every active device's hub and checks that the versions go together.
bool PGME_SFL_ALGORITHM::scan_debug_hub()
{
    m_sfl_version.assign(size(), 0);
    m_speed_mode_enhanced_sfl_data_reg_size.assign(size(), 0);
    const char* hardware = nullptr;
    if (dhub_get_hardware_name(int(m_hardware_id), &hardware) != DHUB_OK || !hardware)
        return true;
    unsigned count = 0;
    const char* const* names = nullptr;
    DHUB_ERROR error = dhub_get_device(hardware, &count, &names);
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
        const unsigned index = hub_index++;
        if (!m_op_mask[position].active())
            continue;
        unsigned nodes = 0;
        bool found = dhub_hub_open(hardware, names[index], &hubs[index]) == DHUB_OK &&
                     dhub_hub_get_number_of_nodes(hubs[index], &nodes) == DHUB_OK;
        DHUB_NODE_INFO info{};
        bool matched = false;
        for (unsigned node = 0; found && node < nodes && !matched; ++node)
            matched = dhub_hub_get_node_info(hubs[index], node, &info) == DHUB_OK &&
                      info.manufacturer == SFL_LOADER_MANUFACTURER && info.node_type == LOADER_NODE_TYPE;
        if (!matched) {
            pgme_post_message(EPGME_SFL_NOT_FOUND, position + 1);
            m_error_posted = true;
            ok = false;
            break;
        }
        element->set_loader_marks(std::uint8_t(element->get_loader_marks() | PGM_ELEMENT_FLAG_SFL_MARK_1));
        const int version = int(info.version);
        m_sfl_version[position] = version;
        m_speed_mode_enhanced_sfl_data_reg_size[position] = version == 2 ? 2100 : version == 3 ? 2108 : 0;
        if (reference < 0)
            reference = version;
        else if (is_speed_version(reference) ? !is_speed_version(version) : version != reference) {
            pgme_post_message(EPGME_SFL_VERSION_INCONSISTENCE);
            m_error_posted = true;
            ok = false;
        }
        trace("Device %d SFL IP is version %d", position + 1, version);
        m_enhanced = version >= 1 && version <= 3;
        m_speed_mode = is_speed_version(version);
    }
    pgme_close_hubs(hubs);
    return ok;
}

bool PGME_SFL_ALGORITHM::open_whole_chain()
{
    if (m_open_ids.empty())
        m_open_ids.assign(1, nullptr);
    const bool measured = read_tap_ir_lengths();
    const int opened = measured ? hwl_open_entire_device_chain(m_chain, &m_open_ids[0], JTAG_CHAIN, PGME_CLIENT_NAME) : 0;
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
    set_active_device(0, device_index, 0, unsigned(DEFAULT_STATE));
    if (!scan_debug_hub() || !pgme_one_image_files_are_usable(chain()) || !check_data_fit())
        return false;
    keep_file_images();
    if (!request_hardware() || !open_whole_chain())
        return false;
    const unsigned identified = read_silicon_id(DEFAULT_STATE);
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
    m_file_images.clear();
    m_owned_images.clear();
}

bool PGME_SFL_ALGORITHM::end()
{
    set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
    bool result = true;
    if (!m_versions_from_scan && handle() && m_hub_scanned) {
        bool leave = false;
        for (unsigned i = 0; i < size() && !m_error_posted && !leave; ++i)
            leave = m_op_mask[i].active() && i < m_sfl_version.size() && m_sfl_version[i] == 3 &&
                    needs_four_byte(i) && leaves_four_byte_mode(i);
        // A flash left in four-byte mode, or a loader that keeps the flash, is not given back.
        if (leave) {
            result = set_four_byte_mode(false, true);
            set_active_device(0, DEFAULT_STATE, 0, unsigned(DEFAULT_STATE));
        }
        result = load_chain_ir(PGM_INSTR_USER0, true) && load_node_ir(m_enhanced ? SFL_NODE_RELEASE : NODE_LEGACY_RELEASE) &&
                 result;
    }
    if (!m_error_posted && handle())
        for (unsigned i = 0; i < size(); ++i) {
            PGM_CHAIN_ELEMENT* element = chain()[i];
            if (element->get_initiate_config() && m_op_mask[i].active() &&
                (element->get_loader_marks() & PGM_ELEMENT_FLAG_SFL_MARK_1)) {
                result = load_chain_ir(PGM_INSTR_INITIATE_CONFIG, true) && result;
                break;
            }
        }
    if (handle()) {
        result = load_chain_ir(PGM_INSTR_USER0, true) && result;
        pgme_release_twice([this] { return hwl_unlock(handle()); });
        pgme_release_twice([this] { return hwl_close_device(handle()); });
        m_open_ids[0] = nullptr;
    }
    free_arrays();
    return result;
}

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
    m_op_mask[position].set_active(true);
    m_identify_only = true;
    m_versions_from_scan = true;
    std::string name;
    const unsigned identified = read_silicon_id(DEFAULT_STATE);
    if (identified == 0 || identified == unsigned(-1)) {
        *silicon_id = 0;
    } else {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
        *silicon_id = record ? record->silicon_id : 0;
        name = m_flash_manager->sfl_get_device_name(position);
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
