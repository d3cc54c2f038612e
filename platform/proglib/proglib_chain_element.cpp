/*
 * Keeps one element of a programming chain: its device, the file assigned to it, the file's data
 * and the flash blocks, called children, that the file fills. set_device() derives the
 * boundary-scan data, instruction table and PCF entries from the device; create_chain_element()
 * then reads the file named through set_path(), settles which device applies and builds the
 * children. Later calls replace block data with what was examined from a flash. Children and the
 * secondary blocks of m_bitfield are matched by index, so code that removes or reorders one list
 * has to do the same to the other. Changes to the children go with children_changed(), which
 * renews their version number.
 */
#include "platform/proglib/proglib_chain_element.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_bsr.h"
#include "platform/devdb/devdb_strings.h"

#include "platform/proglib/proglib_device_file_reader.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_device_info.h"
#include "platform/proglib/proglib_ips_file.h"
#include "platform/proglib/proglib_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>

namespace
{
// Accepts a null device and answers false, so the family queries below need no check of their own
// for an element without a device.
bool is_frettle_family(const ZOZ_EZIICE* device)
{
    return device != nullptr && (device->get_family() == DEV_FAMILY_ZEB10 || device->get_family() == DEV_FAMILY_ZEB10_M);
}

// Gives instr() something to refer to when there is no instruction table. The object is never
// deleted, so a reference to it stays valid even while static objects are being destroyed at exit.
const PGM_BIT_ARRAY& empty_array()
{
    static const PGM_BIT_ARRAY* const s_empty = new PGM_BIT_ARRAY;  // never destroyed
    return *s_empty;
}

// Fields not set here, the operation mask among them, keep the defaults of PGM_CHILD.
PGM_CHILD own_flash_child(PGM_FLASH_MAP_TYPE type, std::uint32_t start, std::uint64_t bits, const std::string& file)
{
    PGM_CHILD child;
    child.flash_map_type = type;
    child.start_address = start;
    child.bitstream_bits = bits;
    child.file_name = file;
    return child;
}

// The flash a device holds itself, as the children of a file for it: the configuration flash first,
// the user flash second (a flash FPGA's sectors as its flash map groups them, a flash CPLD's two
// memories). Their masks start at 0, since the element's own mask stands for the whole device; a
// caller that works on the flash alone sets theirs.
std::vector<PGM_CHILD> own_flash_children(const ZOZ_EZIICE* device, const PGMIO_PCF_INFO& pcf, const std::string& file)
{
    std::vector<PGM_CHILD> children;
    // Without PCF entries there is no layout to derive flash areas from, so the caller gets no
    // children. The PCF tree must therefore be built before this is called.
    if (pcf.entries.empty())
        return children;
    const PGMIO_PCF_FILE_INFO& entry = pcf.entries.front();
    if (is_frettle_family(device))
    {
        const PGMIO_INTERNAL_FLASH_CONSTANTS& flash = entry.internal_flash;
        const auto cfm = flash.area(PGM_FLASH_BLOCK_CFM2, PGM_FLASH_BLOCK_CFM0);
        const auto ufm = flash.area(1, 2);   // the two user-flash sectors
        // An area of size 0 yields no child, so the user flash becomes child 0 when the
        // configuration area is empty. Sizes are in bytes and are widened to 64 bits before the
        // multiplication: 0x8000 bytes become 262144 bits.
        for (const auto& [type, area] : {std::pair{PGM_FLASH_MAP_CFM, cfm}, std::pair{PGM_FLASH_MAP_UFM, ufm}})
            if (area.size != 0)
                children.push_back(own_flash_child(type, area.start, std::uint64_t(area.size) * 8, file));
    }
    else if (entry.zebii)
    {
        // The user flash's base is a 16-bit word address.
        children.push_back(own_flash_child(PGM_FLASH_MAP_CFM, 0, entry.device_bit_count, file));
        // Doubling turns the word address into a byte address: a base of 0x1000 gives a start
        // address of 0x2000.
        children.push_back(
            own_flash_child(PGM_FLASH_MAP_UFM, entry.zebii->ufm_base * 2, entry.zebii->unvm_bit_count, file));
    }
    return children;
}
}

// Takes a version number for the still empty child list, then lets set_device() fill in what
// depends on the device. A null device is allowed and leaves the derived tables empty.
PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT(const ZOZ_EZIICE* device)
{
    children_changed();
    set_device(device);
}

PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT(const PGM_CHAIN_ELEMENT& other)
{
    *this = other;
}

// The loaded data is shared, not duplicated: both elements point at the same PGMIO_BITFIELD until
// one of them asks for it through get_writable_bitfield().
PGM_CHAIN_ELEMENT& PGM_CHAIN_ELEMENT::operator=(const PGM_CHAIN_ELEMENT& other)
{
    if (this == &other)
        return *this;
    pdata = other.pdata;
    vdata = other.vdata;
    mdata = other.mdata;
    capture = other.capture;
    m_device = other.m_device;
    m_display_name = other.m_display_name;
    m_position = other.m_position;
    m_op_mask = other.m_op_mask;
    m_file = other.m_file;
    m_option_byte = other.m_option_byte;
    m_flags = other.m_flags;
    m_loader_marks = other.m_loader_marks;
    m_bsr = other.m_bsr;
    m_isp_clamp_data = other.m_isp_clamp_data;
    m_real_time_isp = other.m_real_time_isp;
    m_older_silicon = other.m_older_silicon;
    m_older_silicon_data = other.m_older_silicon_data;
    m_asc_mode_info = other.m_asc_mode_info;
    m_asc_cascaded_count = other.m_asc_cascaded_count;
    m_force_erase = other.m_force_erase;
    m_children = other.m_children;
    // The copy takes a new version instead of the other element's, so anyone who remembered this
    // element's old number sees that the children were replaced.
    children_changed();
    m_sdm = other.m_sdm;
    m_pcf = other.m_pcf;
    m_instructions = other.m_instructions;
    m_bitfield = other.m_bitfield;
    m_option_bits = other.m_option_bits;
    m_halt_on_chip_cc = other.m_halt_on_chip_cc;
    m_pfl_ip_present = other.m_pfl_ip_present;
    m_sfl_ip_present = other.m_sfl_ip_present;
    m_pr_ip_present = other.m_pr_ip_present;
    m_setup = other.m_setup;
    m_secondary_path = other.m_secondary_path;
    m_fuse = other.m_fuse;
    m_pr_element = other.m_pr_element;
    return *this;
}

PGM_CHAIN_ELEMENT::~PGM_CHAIN_ELEMENT() = default;

// m_device has to be assigned first, because build_instruction_table() and create_pcf_tree() read
// it. A new m_bsr also discards pin states that read_ips_file() stored in the old one. The
// children, the file and the operation mask stay as they are.
void PGM_CHAIN_ELEMENT::set_device(const ZOZ_EZIICE* device)
{
    m_device = device;
    const DEV_BSR_RECORD* bsr = device ? devdb_get_bsr_record(device->get_device_enum()) : nullptr;
    m_bsr = bsr ? std::optional<PGM_JTAG_BSR>(PGM_JTAG_BSR(bsr->cells, bsr->isp_clamp)) : std::nullopt;
    build_instruction_table();
    create_pcf_tree();
}

// Copy on write: if the reader does not grant this element the data for writing, the element moves
// to a copy of its own and other holders keep the old contents. Returns null when no data is
// loaded. Call it again after the element has been copied rather than keeping the pointer.
PGMIO_BITFIELD* PGM_CHAIN_ELEMENT::get_writable_bitfield()
{
    if (m_bitfield && !PGMIO_DEVICE_FILE_READER::own_for_writing(m_bitfield))
        m_bitfield = std::make_shared<PGMIO_BITFIELD>(*m_bitfield);
    return m_bitfield.get();
}

// Unlike get_writable_bitfield(), this always has an object to return, since it creates an empty
// one when no file data was loaded. That lets a flash be examined without a file.
PGMIO_BITFIELD& PGM_CHAIN_ELEMENT::examined_data()
{
    if (!m_bitfield)
        m_bitfield = std::make_shared<PGMIO_BITFIELD>();
    return *get_writable_bitfield();
}

// Checks eight byte pairs, where the first byte of a pair must be the complement of the second, as
// 0xA5 and 0x5A are. The caller must supply at least 16 readable bytes; a null pointer fails the
// check.
bool PGM_CHAIN_ELEMENT::check_icb_backup_integrity(const std::uint8_t* bytes)
{
    if (bytes == nullptr)
        return false;
    // The cast matters because ~ works on int: ~0x5A is 0xFFFFFFA5, which would never equal the
    // byte 0xA5 without being cut back to eight bits.
    for (unsigned j = 0; j < 8; ++j)
        if (bytes[2 * j] != static_cast<std::uint8_t>(~bytes[2 * j + 1]))
            return false;
    return true;
}

// Looks for speedmode/<device name in lower case>.sof beside the settings file, or under the
// current directory when that file's path has no folder. The path argument is written only on
// success, so a caller's earlier value survives a false result.
bool PGM_CHAIN_ELEMENT::get_pof_speedmode_image(const ZOZ_EZIICE* device, std::string& path)
{
    if (device == nullptr)
        return false;
    std::string name = device->get_name();
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string folder = FIO_PATH(cfg_get_settings_file_path()).directory();
    const std::string candidate = (folder.empty() ? "." : folder) + "/speedmode/" + name + ".sof";
    // A directory of the same name does not count as an image.
    if (!FIO_FILE_SYSTEM::exists(candidate) || FIO_FILE_SYSTEM::is_directory(candidate))
        return false;
    path = candidate;
    return true;
}

// Needs the boundary-scan description that set_device() looked up, since the file is read against
// it.
bool PGM_CHAIN_ELEMENT::read_ips_file(const FIO_PATH& path)
{
    if (!m_bsr)
    {
        pgmio_post_error(PGMIO_MSG_IPS_READ, EPGMIO_IPS_READ, path.text(),
                         std::string("the device has no boundary-scan description"));
        return false;
    }
    // The states are collected in a local vector and handed over only after the whole read has
    // succeeded, so a failed read does not set a partial list.
    std::vector<PGM_PIN_STATE> states;
    if (!pgmio_read_ips_file(path, *m_bsr, states))
        return false;
    m_bsr->set_pin_states(std::move(states));
    return true;
}

// Keeps the extension in lower case, which is why is_ekp(), is_frettle() and the others can
// compare it with plain equality. The file itself is not opened here; create_chain_element() does
// that.
void PGM_CHAIN_ELEMENT::set_path(const FIO_PATH& path)
{
    m_file.path = path;
    m_file.extension = path.lower_extension();
}

// The result is the upper limit for the index taken by child_of_kind() and the getters built on
// it, which count within one kind and not over the whole list.
unsigned PGM_CHAIN_ELEMENT::get_n_children(PGM_POF_BLOCK kind) const
{
    return static_cast<unsigned>(
        std::count_if(m_children.begin(), m_children.end(), [kind](const PGM_CHILD& c) { return c.kind == kind; }));
}

// An index past the end gives 0, the same answer as for a child with no operations.
unsigned PGM_CHAIN_ELEMENT::get_child_operation_mask(unsigned index) const
{
    return index < m_children.size() ? m_children[index].operation_mask : 0;
}

// The union of the children's masks: children with masks 1 and 4 give 5. It leaves out the
// element's own m_op_mask.
unsigned PGM_CHAIN_ELEMENT::get_children_operation_mask() const
{
    unsigned mask = 0;
    for (const PGM_CHILD& child : m_children)
        mask |= child.operation_mask;
    return mask;
}

void PGM_CHAIN_ELEMENT::set_child_operation_mask(unsigned mask, unsigned index)
{
    children_changed();
    if (index < m_children.size())
        m_children[index].operation_mask = mask;
}

// Past the end the result is 0, which convert_map_data_type_to_block_type() in turn maps to no
// block.
int PGM_CHAIN_ELEMENT::get_child_flash_map_type(unsigned index) const
{
    return index < m_children.size() ? m_children[index].flash_map_type : 0;
}

const ZOZ_EZIICE* PGM_CHAIN_ELEMENT::get_sec_device(unsigned index) const
{
    return index < m_children.size() ? m_children[index].sec_device : nullptr;
}

bool PGM_CHAIN_ELEMENT::get_child_filename(unsigned index, std::string& path) const
{
    if (index >= m_children.size() || m_children[index].file_name.empty())
        return false;
    path = m_children[index].file_name;
    return true;
}

// Starts over with copies of the device's PCF entries, so rows and blocks loaded into the old tree
// are lost and must be loaded again. The tree is built whatever in_socket says; that flag only
// makes the result depend on the device's in-socket trait.
bool PGM_CHAIN_ELEMENT::create_pcf_tree(bool in_socket)
{
    m_pcf = PGMIO_PCF_INFO();
    if (m_device == nullptr)
        return false;
    const std::vector<const PGMIO_PCF_FILE_INFO*> infos = m_device->get_pcf_info()->get_pcf_file_info(m_device->get_pcf());
    m_pcf.entries.reserve(infos.size());
    for (const PGMIO_PCF_FILE_INFO* info : infos)
        m_pcf.entries.push_back(*info);
    return !in_socket || m_device->has_trait(DEV_TRAIT_IN_SOCKET);
}

// Fills one entry per instruction number, or leaves the table empty without a device. For a 12-bit
// instruction register the last step sets bits 10 and 11 of BYPASS, in addition to what the
// device's code supplied.
void PGM_CHAIN_ELEMENT::build_instruction_table()
{
    m_instructions.clear();
    if (m_device == nullptr)
        return;
    const unsigned ir_length = m_device->get_jtag_info()->get_ir_length();
    // Each entry is as long as the instruction register (ten bits for a device without a TAP).
    const unsigned length = ir_length != 0 ? ir_length : 10;
    m_instructions.reserve(PGM_INSTR_COUNT);
    // Entries are appended in numerical order because instr() uses the instruction number directly
    // as the index.
    for (int entry = 0; entry < PGM_INSTR_COUNT; ++entry)
        m_instructions.emplace_back(length, m_device->get_instruction_code(entry));
    // BYPASS of a register longer than ten bits is all ones.
    if (ir_length > 10)
        for (unsigned bit = 10; bit < ir_length; ++bit)
            m_instructions[PGM_INSTR_BYPASS].set_bit(bit, true);
}

// The reference points into the table and becomes invalid when set_device() rebuilds it.
const PGM_BIT_ARRAY& PGM_CHAIN_ELEMENT::instr(int name) const
{
    // This test must come before the range check, whose fallback to BYPASS indexes the table and
    // needs it filled.
    if (m_instructions.empty())
        return empty_array();
    if (name < 0 || name >= PGM_INSTR_COUNT)
        return m_instructions[PGM_INSTR_BYPASS];
    return m_instructions[static_cast<std::size_t>(name)];
}

// Skips children whose flash is unknown, that is, whose sec_device is null.
bool PGM_CHAIN_ELEMENT::has_flash_child_of_family(int family) const
{
    return std::any_of(m_children.begin(), m_children.end(), [family](const PGM_CHILD& c) {
        return c.kind == PGM_POF_BLOCK_FLASH && c.sec_device != nullptr && c.sec_device->get_family() == family;
    });
}

// A device that itself belongs to DEV_FAMILY_KSC is excluded, so a flash of that family standing
// in the chain by itself is not taken for a loader with a flash behind it.
bool PGM_CHAIN_ELEMENT::is_sfl() const
{
    return m_device != nullptr && m_device->get_family() != DEV_FAMILY_KSC && has_flash_child_of_family(DEV_FAMILY_KSC);
}

// The answer comes from the children, so it is meaningful only once they have been filled, as
// create_chain_element() does before its loader checks.
bool PGM_CHAIN_ELEMENT::is_pfl() const
{
    return m_device != nullptr && has_flash_child_of_family(DEV_FAMILY_FLASH);
}

// With include_frettle false, an element without a device still counts, since the family test is
// false for null.
bool PGM_CHAIN_ELEMENT::is_ekp(bool include_frettle) const
{
    return m_file.extension == "ekp" && (include_frettle || !is_frettle_family(m_device));
}

bool PGM_CHAIN_ELEMENT::is_frettle(bool sram_only) const
{
    return is_frettle_family(m_device) && (!sram_only || m_file.extension == "sof");
}

// A given extension takes the place of the element's own. It is compared as it stands, so it must
// be in lower case and without a dot.
bool PGM_CHAIN_ELEMENT::is_sram_frettle(const std::string* extension) const
{
    const std::string& ext = extension != nullptr ? *extension : m_file.extension;
    return is_frettle_family(m_device) && ext == "sof";
}

bool PGM_CHAIN_ELEMENT::is_ekp_frettle(const std::string* extension) const
{
    const std::string& ext = extension != nullptr ? *extension : m_file.extension;
    return is_frettle_family(m_device) && ext == "ekp";
}

// Sizes are in bits. The result is 0 when no data is held, which includes an element whose file
// was read with load_data false; get_child_bitstream_size() still knows the block sizes then.
std::uint64_t PGM_CHAIN_ELEMENT::get_bitstream_size(bool secondary, unsigned index) const
{
    if (!m_bitfield)
        return 0;
    return secondary ? m_bitfield->get_sec_bit_count(index) : m_bitfield->get_bit_count();
}

namespace
{
// A flash is written and read in bytes: a flash block whose bit count ends inside a byte is no image
// any flash road can write or verify, so the file is refused as it is read, naming the block.
bool flash_blocks_hold_whole_bytes(const PGMIO_BITFIELD& bitfield, const std::string& name)
{
    // Stops at the first block that fails: 20 bits leave a remainder of 4 and are refused, while
    // 24 bits pass, and so does an empty block.
    for (unsigned i = 0; i < bitfield.get_n_sec(); ++i)
    {
        const std::uint64_t bits = bitfield.get_sec_bit_count(i);
        if (bits % 8 == 0)
            continue;
        pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name,
                         fmt::format("flash block {} ({} at 0x{:08X}) holds {} bits, not whole bytes", i,
                                     bitfield.get_sec_device_name(i), bitfield.sec_blocks()[i].start_address, bits));
        return false;
    }
    return true;
}
// Relies on the children and the loader marks being up to date, because is_pfl() looks at the
// former and the NAND and quad-SPI cases at the latter. If further flashes are not allowed, the
// first child with a nonzero flash index causes the refusal.
bool blocks_name_flashes_of_their_loader(const PGM_CHAIN_ELEMENT& element, const std::string& name)
{
    const std::uint8_t marks = element.get_loader_marks();
    if (pgmio_blocks_may_name_further_flashes(element.is_pfl(), (marks & PGM_LOADER_MARK_NPFL_2) != 0,
                                              (marks & PGM_LOADER_MARK_QPFL_2) != 0))
        return true;
    const auto& children = element.children();
    for (std::size_t c = 0; c < children.size(); ++c)
    {
        if (children[c].flash_index == 0)
            continue;
        pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name,
                         fmt::format("flash block {} is for flash {} behind the device, and {}", c,
                                     children[c].flash_index, PGMIO_FURTHER_FLASHES_RULE));
        return false;
    }
    return true;
}
} // namespace

// Blocks may name flashes beyond index 0 only for a parallel flash loader whose image is neither
// NAND nor quad-SPI.
bool pgmio_blocks_may_name_further_flashes(bool parallel_flash_block, bool nand_image, bool quad_spi_image)
{
    return parallel_flash_block && !nand_image && !quad_spi_image;
}

// Completes an element whose path, and optionally device and children, were set beforehand. The
// order is fixed: read the file, settle the device, build the children, set the loader marks,
// check the flash indexes, then keep or drop the data. Refusals before the device is settled leave
// the element's device and children alone; later ones return with the new device already in place.
bool PGM_CHAIN_ELEMENT::create_chain_element(PGM_CHAIN_ELEMENT* element, bool use_file_device, const FIO_PATH* second_file,
                                             bool load_data, PGMIO_CONFIG_SCHEME scheme, bool sensitivity,
                                             bool partial_reconfiguration, bool region, bool file_crc)
{
    if (element == nullptr)
        return false;
    const std::string name = element->get_path().text();
    if (name.empty())
    {
        // No file: the element stands for its device alone.
        if (element->get_device() == nullptr)
        {
            pgmio_post_error(PGMIO_MSG_NO_DEVICE, EPGMIO_NO_DEVICE, name);
            return false;
        }
        element->create_pcf_tree();
        return true;
    }

    PGMIO_READ_EXTRAS extras;
    extras.sensitivity = sensitivity;
    extras.pr_mask = partial_reconfiguration;
    extras.region = region;
    extras.file_crc = file_crc;
    std::uint64_t size = 0;
    std::shared_ptr<PGMIO_BITFIELD> bitfield;
    const ZOZ_EZIICE* file_device = nullptr;
    const std::string hint = element->get_device() != nullptr ? element->get_device()->get_name() : std::string();
    if (!PGMIO_DEVICE_FILE_READER::read_file_shared(element->get_path(), &size, &bitfield, &file_device,
                                                    second_file != nullptr ? *second_file : FIO_PATH("none"), hint,
                                                    extras))
        return false;

    // Remembered before set_device() can change it, since both the mismatch test and the choice
    // below compare against the earlier device.
    const ZOZ_EZIICE* current = element->get_device();
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(element->get_extension());
    // Jam and JBC files may go through with no device from either side. With file_device null, the
    // steps that build and check children are skipped for them.
    const bool byte_code = type == FIO_EXTENSION_JAM || type == FIO_EXTENSION_JBC;
    if (file_device == nullptr && current == nullptr && !byte_code)
    {
        pgmio_post_error(PGMIO_MSG_NO_DEVICE, EPGMIO_NO_DEVICE, name);
        return false;
    }
    // Devices are compared by pointer. If the element has device A and the file names B, the file
    // is refused, unless use_file_device is set, in which case the element switches to B below.
    if (file_device != nullptr && current != nullptr && file_device != current && !use_file_device)
    {
        pgmio_post_error(PGMIO_MSG_DEVICE_MISMATCH, EPGMIO_DEVICE_MISMATCH, name, file_device->get_name(),
                         current->get_name());
        return false;
    }
    // set_device() rebuilds the PCF tree itself, so the other branch does it directly. Not calling
    // set_device() for an unchanged device keeps the boundary-scan pin states already loaded.
    if (file_device != nullptr && file_device != current)
        element->set_device(file_device);
    else
        element->create_pcf_tree();

    // One child per flash block of the file, on the loader's flash the block names; masks already
    // given (by a chain description) stay. Where the description names a child, the children it
    // leaves out take nothing: the element's own operations (a loader FPGA's configuration) are not
    // theirs. A description that names none gives every child the element's operations. A POF without flash blocks is for the device's own
    // flash, whose parts are its children.
    if (file_device != nullptr && !flash_blocks_hold_whole_bytes(*bitfield, name))
        return false;
    if (file_device != nullptr)
    {
        const unsigned n_blocks = bitfield->get_n_sec();
        // The old count must be taken before the resize. If a description gave one child and the
        // file has three blocks, child 0 keeps its mask and children 1 and 2 get 0; with none
        // given, all three get m_op_mask. Children beyond the file's block count are cut off.
        const std::size_t given = element->m_children.size();
        const unsigned unnamed_mask = given == 0 ? element->m_op_mask : 0;
        element->m_children.resize(n_blocks);
        for (unsigned i = 0; i < n_blocks; ++i)
        {
            PGM_CHILD& child = element->m_children[i];
            child.kind = PGM_POF_BLOCK_FLASH;
            child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(bitfield->get_sec_device_name(i));
            child.file_name = name;
            child.start_address = bitfield->sec_blocks()[i].start_address;
            child.flash_index = bitfield->sec_blocks()[i].flash;
            child.bitstream_bits = bitfield->get_sec_bit_count(i);
            if (i >= given)
                child.operation_mask = unnamed_mask;
        }
        // Uses the PCF tree built above for this device. These children replace the list, which
        // the resize to zero blocks has just emptied.
        if (n_blocks == 0 && type == FIO_EXTENSION_POF)
            element->m_children = own_flash_children(file_device, element->m_pcf, name);
        // The fields were written directly, past the setters, so the version has to be renewed
        // here.
        element->children_changed();
    }
    // What the element keeps of the file's header is copied now, because bitfield is moved from or
    // given up further down.
    element->m_file.size = size;
    element->m_file.info = bitfield->file_info();
    element->m_nrb_start = bitfield->file_info().nand_reserved_start;
    element->m_asc_cascaded_count = bitfield->file_info().asc_cascaded_count;
    element->m_asc_mode_info = bitfield->file_info().asc_mode_info;
    // An image for a flash loader that the CFI loader must not take: a NAND image (it states its
    // reserved area), or a quad-SPI image (its header flag, or the chain description's loader=qpfl).
    // That loader serves the element, and its flash children are named for the loader's flash kind.
    if (file_device != nullptr)
    {
        // A reserved-area start of 0 or more marks a NAND image, and this is tested first, so such
        // an image gets the NAND mark even if quad-SPI is also set.
        if (element->m_nrb_start >= 0)
            element->mark_loader_image(PGM_LOADER_MARK_NPFL_2, "NAND_", *bitfield);
        else if (bitfield->file_info().quad_spi_loader || element->m_setup.quad_spi_loader)
            element->mark_loader_image(PGM_LOADER_MARK_QPFL_2, "QSPI_", *bitfield);
        // Must follow the marking above, since the marks decide whether blocks may name further
        // flashes.
        if (!blocks_name_flashes_of_their_loader(*element, name))
            return false;
    }
    // A name already given is kept; otherwise a user device supplies its own name and other
    // devices the string looked up for their enum.
    if (element->m_display_name.empty() && element->m_device != nullptr)
        element->m_display_name = element->m_device->is_user_device()
                                      ? element->m_device->get_name()
                                      : dstr_get_user_string(element->m_device->get_device_enum());
    // Without load_data the element keeps the sizes, header details and children but no contents.
    // After this line the local pointer must not be used, as it may have been moved from.
    element->m_bitfield = load_data ? std::move(bitfield) : nullptr;
    if (element->m_bitfield)
    {
        // Maps the loaded range onto the tree, so it has to come after the last create_pcf_tree()
        // call, which would wipe the result.
        element->m_pcf.load_rows(element->m_bitfield->get_base_address(), element->m_bitfield->get_bit_count());
        element->m_pcf.load_blocks(element->m_bitfield->get_base_address(), element->m_bitfield->get_bit_count());
    }
    (void)scheme;   // the layout for the cable is chosen when a bitstream is built
    return true;
}

// Adds the mark to those already set. Blocks and children are paired by index, and a child without
// a display name gets the prefix plus the block's device name, for instance QSPI_FLASH_1024MBIT;
// names given earlier stay.
void PGM_CHAIN_ELEMENT::mark_loader_image(std::uint8_t mark, const char* flash_kind, const PGMIO_BITFIELD& bitfield)
{
    m_loader_marks = static_cast<std::uint8_t>(m_loader_marks | mark);
    children_changed();
    for (unsigned i = 0; i < bitfield.get_n_sec() && i < m_children.size(); ++i)
        if (m_children[i].display_name.empty())
            m_children[i].display_name = flash_kind + bitfield.get_sec_device_name(i);
}

// Reduces the value to one flag that is set if any byte is nonzero: the bytes 0x00 0x04 give true.
// On success n_bits, if supplied, receives 1; on bad arguments nothing is written.
bool PGM_CHAIN_ELEMENT::modify_option_bit(unsigned option_bit, const std::uint8_t* value, unsigned n_bytes,
                                          unsigned* n_bits)
{
    if (option_bit >= PGM_OPTION_BIT_COUNT || !value || n_bytes == 0)
        return false;
    m_option_bits[option_bit] = std::any_of(value, value + n_bytes, [](std::uint8_t byte) { return byte != 0; });
    if (n_bits)
        *n_bits = 1;
    return true;
}

// Compares with the device's first ID code only. Against 0x02345678, the id 0x12345678 matches
// either way because the top four bits are masked out; 0x02345001 matches only when exact is
// false, since the low twelve bits are then ignored too.
bool PGM_CHAIN_ELEMENT::check_vq_fid(std::uint32_t id, bool exact) const
{
    if (!m_device || m_device->get_jtag_info()->n_idcodes() == 0)
        return false;
    const std::uint32_t mask = exact ? 0x0FFFFFFFu : 0x0FFFF000u;
    return ((id ^ m_device->get_jtag_info()->idcode(0).value) & mask) == 0;
}

// ---- Flash children ----

void PGM_CHAIN_ELEMENT::children_changed()
{
    // One counter serves all elements, so two elements do not get the same number, and a version
    // remembered from one cannot be mistaken for another's. It is atomic so that elements may be
    // changed on different threads without numbers being handed out twice.
    static std::atomic<std::uint64_t> changes{0};
    m_children_version = ++changes;
}

const PGM_CHILD* PGM_CHAIN_ELEMENT::child_of_kind(unsigned index, PGM_POF_BLOCK kind) const
{
    // The index is counted down only on children of the wanted kind, since && skips the decrement
    // for others. With one child of another kind followed by two flash children, flash index 1
    // finds the third child.
    for (const PGM_CHILD& child : m_children)
        if (child.kind == kind && index-- == 0)
            return &child;
    return nullptr;
}

// Returns 0 for a missing child, which cannot be told from a block that starts at address 0; check
// the index against get_n_children() where that matters.
std::uint32_t PGM_CHAIN_ELEMENT::get_child_start_addr(unsigned index, PGM_POF_BLOCK kind) const
{
    const PGM_CHILD* child = child_of_kind(index, kind);
    return child ? child->start_address : 0;
}

std::uint64_t PGM_CHAIN_ELEMENT::get_child_bitstream_size(unsigned index, PGM_POF_BLOCK kind) const
{
    const PGM_CHILD* child = child_of_kind(index, kind);
    return child ? child->bitstream_bits : 0;
}

// The result is in bytes, rounded up to whole 64-bit words: 100 bits need two words and give 16,
// and 0 bits give 0.
std::uint64_t PGM_CHAIN_ELEMENT::get_child_qword_bitstream_size(unsigned index, PGM_POF_BLOCK kind) const
{
    return (get_child_bitstream_size(index, kind) + 63) / 64 * 8;
}

// Here the index is the position in the whole list, not within a kind. The child's own display
// name comes first, then its flash device's name; with neither, the string is empty.
std::string PGM_CHAIN_ELEMENT::get_child_user_display_name(unsigned index) const
{
    if (index >= m_children.size())
        return "";
    const PGM_CHILD& child = m_children[index];
    if (!child.display_name.empty() || child.sec_device == nullptr)
        return child.display_name;
    return child.sec_device->get_name();
}

void PGM_CHAIN_ELEMENT::set_child_option_address(unsigned index, std::uint32_t address, bool cfi, unsigned flash_index)
{
    if (index >= m_children.size())
        return;
    children_changed();
    m_children[index].option_address = address;
    m_children[index].cfi = cfi;
    m_children[index].flash_index = flash_index;
}

std::uint32_t PGM_CHAIN_ELEMENT::get_child_option_address(unsigned index) const
{
    return index < m_children.size() ? m_children[index].option_address : 0;
}

unsigned PGM_CHAIN_ELEMENT::get_actual_flash_page_index(unsigned index) const
{
    return index < m_children.size() ? m_children[index].flash_index : 0;
}

// Tests for a nonzero flash index, not for a number of flashes: a single child on flash 1 gives
// true, while several children all on flash 0 give false.
bool PGM_CHAIN_ELEMENT::is_multiple_flash() const
{
    return std::any_of(m_children.begin(), m_children.end(), [](const PGM_CHILD& c) { return c.flash_index != 0; });
}

// Replaces the children with one per flash, so a count of 3 gives flash indexes 0, 1 and 2, all
// with the same display name and device. Blocks already in m_bitfield are not touched.
void PGM_CHAIN_ELEMENT::setup_cfi_child_devices(const std::string& name, unsigned count)
{
    children_changed();
    m_children.clear();
    const ZOZ_EZIICE* flash = ZOZ_EZIICE_INDEX::lookup_device(std::string("FLASH_1024MBIT"));
    for (unsigned f = 0; f < count; ++f)
    {
        PGM_CHILD child;
        child.kind = PGM_POF_BLOCK_FLASH;
        child.operation_mask = 1;
        child.sec_device = flash;
        child.flash_index = f;
        child.display_name = name;
        child.cfi = true;
        m_children.push_back(child);
    }
}

// Stores the image of one whole flash as examined data. Children on other flashes keep their
// blocks.
void PGM_CHAIN_ELEMENT::init_sec_bitfield(MEM_BYTES data, unsigned flash_index)
{
    children_changed();
    auto& blocks = examined_data().sec_blocks();
    // The list only grows here, so that blocks[c] exists for every child visited below.
    if (blocks.size() < m_children.size())
        blocks.resize(m_children.size());
    // The first child of the flash takes the whole image; the flash's other blocks for the same
    // device go, since the image holds what the flash holds at their addresses too, and a saved file
    // would lay them over it.
    std::optional<std::size_t> taker;
    // The index advances only when a child stays. With children on flashes 0, 0 and 1, of one kind
    // and device, and flash_index 0, the first takes the image, the second is erased, and the
    // third slides to index 1 and is passed over.
    for (std::size_t c = 0; c < m_children.size();)
    {
        const PGM_CHILD& child = m_children[c];
        if (child.flash_index != flash_index)
        {
            ++c;
        }
        else if (!taker)
        {
            PGMIO_SEC_BLOCK& block = blocks[c];
            block.start_address = 0;
            block.flash = flash_index;
            // The bit count has to be taken before the next line moves the data away.
            block.data.n_bits = std::uint64_t(data.size()) * 8;
            block.data.bytes = std::move(data);
            m_children[c].start_address = 0;
            m_children[c].bitstream_bits = block.data.n_bits;
            // Erasures happen only behind the taker, so its index remains right for the rest of
            // the loop.
            taker = c++;
        }
        else if (child.kind == m_children[*taker].kind && child.sec_device == m_children[*taker].sec_device)
        {
            erase_child(c);
        }
        else
        {
            ++c;
        }
    }
    m_examined = true;
}

// Stores examined data for a single child and leaves the others alone. The block keeps the child's
// start address and flash, unlike the whole-flash image, which begins at 0.
void PGM_CHAIN_ELEMENT::init_sec_block(unsigned child, MEM_BYTES data)
{
    if (child >= m_children.size())
        return;
    children_changed();
    auto& blocks = examined_data().sec_blocks();
    if (blocks.size() < m_children.size())
        blocks.resize(m_children.size());
    PGMIO_SEC_BLOCK& block = blocks[child];
    block.start_address = m_children[child].start_address;
    block.flash = m_children[child].flash_index;
    block.data.n_bits = std::uint64_t(data.size()) * 8;
    block.data.bytes = std::move(data);
    m_children[child].bitstream_bits = block.data.n_bits;
    m_examined = true;
}

void PGM_CHAIN_ELEMENT::drop_blocks_not_examined(unsigned flash_index)
{
    // Runs from the back, so an erased child shifts only those already looked at.
    for (std::size_t c = m_children.size(); c-- > 0;)
    {
        const PGM_CHILD& child = m_children[c];
        if (child.kind == PGM_POF_BLOCK_FLASH && child.flash_index == flash_index &&
            (child.operation_mask & PGM_OP_EXAMINE) == 0)
            erase_child(c);
    }
}

// Removes a child together with its block, so both lists stay matched; later children move down by
// one index. The index c must be valid for m_children, which is not checked here.
void PGM_CHAIN_ELEMENT::erase_child(std::size_t c)
{
    children_changed();
    m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(c));
    // There may be fewer blocks than children, or no data at all. Testing this on the shared
    // object first avoids making a private copy when there is no block to remove.
    if (m_bitfield && c < m_bitfield->sec_blocks().size())
    {
        auto& blocks = get_writable_bitfield()->sec_blocks();
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(c));
    }
}

// Splits one flash's examined data into named parts, taken from data back to back in the order of
// the list. The flash's former children and blocks are replaced by new ones appended after those
// of the other flashes, so child indexes may change.
void PGM_CHAIN_ELEMENT::init_sec_bitfield(const std::vector<std::uint8_t>& data,
                                          const std::vector<PGMIO_LOGICAL_ADDR_DATA>& parts, unsigned flash_index)
{
    std::vector<PGM_CHILD> children;
    std::vector<PGMIO_SEC_BLOCK> blocks;
    auto& old_blocks = examined_data().sec_blocks();
    for (std::size_t c = 0; c < m_children.size(); ++c)
    {
        if (m_children[c].flash_index == flash_index)
            continue;
        children.push_back(m_children[c]);
        // A child without a block gets an empty one, which keeps the two new lists the same
        // length.
        blocks.push_back(c < old_blocks.size() ? std::move(old_blocks[c]) : PGMIO_SEC_BLOCK{});
    }
    std::uint64_t offset = 0;
    for (const PGMIO_LOGICAL_ADDR_DATA& part : parts)
    {
        const std::uint64_t wanted = part.n_bits / 8;
        // Short data shortens the parts. With 100 bytes and three parts of 512 bits, the parts get
        // 64, 36 and 0 bytes, so the second has 288 bits. The offset therefore never passes the
        // end of data, as subspan() requires.
        const std::uint64_t n = offset < data.size() ? std::min<std::uint64_t>(wanted, data.size() - offset) : 0;
        PGMIO_SEC_BLOCK block;
        block.device_name = part.name;
        block.start_address = part.start_address;
        block.flash = flash_index;
        block.data.bytes.copy_from(std::span<const std::uint8_t>(data).subspan(std::size_t(offset), std::size_t(n)));
        block.data.n_bits = n * 8;
        offset += n;
        PGM_CHILD child;
        child.kind = PGM_POF_BLOCK_FLASH;
        child.flash_index = flash_index;
        child.start_address = part.start_address;
        child.bitstream_bits = block.data.n_bits;
        child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(part.name);
        children.push_back(std::move(child));
        blocks.push_back(std::move(block));
    }
    m_children = std::move(children);
    children_changed();
    old_blocks = std::move(blocks);
    m_examined = true;
}

// Builds the list for init_sec_bitfield(). The order of the calls matters, because the parts are
// cut from the data one after another without regard to their addresses.
void PGM_CHAIN_ELEMENT::add_logical_addr_data_to_list(std::vector<PGMIO_LOGICAL_ADDR_DATA>& list,
                                                      const std::string& name, std::uint32_t start_address,
                                                      std::uint64_t n_bits)
{
    list.push_back({name, start_address, n_bits});
}

// Type 3 gives block 3, for example, while 0, 9 and negative values give 0.
unsigned PGM_CHAIN_ELEMENT::convert_map_data_type_to_block_type(int flash_map_type)
{
    // Map types 1..8 name the internal-flash blocks of the same number; the others no block.
    return flash_map_type >= 1 && flash_map_type <= 8 ? static_cast<unsigned>(flash_map_type) : 0;
}

unsigned PGM_CHAIN_ELEMENT::get_n_children_in_one_flash(unsigned flash_index) const
{
    return static_cast<unsigned>(std::count_if(m_children.begin(), m_children.end(),
                                               [flash_index](const PGM_CHILD& c) { return c.flash_index == flash_index; }));
}

// With children on flashes 0, 0, 1 and 2, the answer for flash 2 is 3. That is also the position
// of its first child, provided the children are ordered by flash.
unsigned PGM_CHAIN_ELEMENT::get_n_page_before_flash_index(unsigned flash_index) const
{
    return static_cast<unsigned>(std::count_if(m_children.begin(), m_children.end(),
                                               [flash_index](const PGM_CHILD& c) { return c.flash_index < flash_index; }));
}

// ---- I/O configuration data, special treatment, further files ----

std::uint32_t PGM_CHAIN_ELEMENT::get_iocsr_size() const
{
    // The size is in bits, and 0 when no data is held.
    return m_bitfield ? static_cast<std::uint32_t>(m_bitfield->iocsr().n_bits) : 0;
}

const std::uint8_t* PGM_CHAIN_ELEMENT::get_cff_base_address() const
{
    // Points into the element's data, so it is valid only as long as that data is neither replaced
    // nor changed. It is null exactly when there is no data or its bit count is 0.
    return m_bitfield && m_bitfield->iocsr().n_bits != 0 ? m_bitfield->iocsr().bytes.data() : nullptr;
}

bool PGM_CHAIN_ELEMENT::pemkoves_special_treat(unsigned kind) const
{
    // Tests bit number kind of the device's special_treat: a value of 0x4 is true for kind 2 only.
    // The limit of 32 comes before the shift because shifting a 32-bit value that far is
    // undefined.
    const PGMDEV_DEVICE_INFO* info = PGMDEV_DEV_INFO_MANAGER::get_device_info(m_device);
    return info && kind < 32 && (info->special_treat >> kind) & 1u;
}

// An index past the configured paths gives a default-constructed path instead of failing.
FIO_PATH PGM_CHAIN_ELEMENT::get_fuse_path(unsigned index) const
{
    return index < m_setup.fuse_paths.size() ? m_setup.fuse_paths[index] : FIO_PATH();
}
