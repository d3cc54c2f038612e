/*
 * Runs one Tcl session on a JTAG cable. Selecting a cable scans its chain into owned elements,
 * selecting an index picks one of them, and init() then builds the SDM API object that the flash,
 * RSU, HPS, mailbox and trace calls go through. So the order is cable, index, init(), operation,
 * terminate(). Flash calls mostly open and close the QSPI interface around themselves, unless a
 * debug session holds it open. Refusals found here are posted as messages to the session's
 * interpreter, and the method then returns false.
 */
#include "pgm/pgmtcl/pgmtcl_device.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgmtcl/pgmtcl_device_api_sdm.h"
#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_rsu.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/devdb/devdb_parts.h"
#include "platform/devdb/devdb_strings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_raw_file_most.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace {

const char* const MODULE = "PGMTCL";
const char* const SOURCE = "pgm/pgmtcl/pgmtcl_device";

// Milliseconds: 20 s for finding the cable, 5 s for getting the lock on its chain.
constexpr unsigned long FIND_CABLE_WAIT_MS = 20000;
constexpr unsigned long CHAIN_LOCK_WAIT_MS = 5000;
// The client answers with a device count first; a chain that keeps changing between the two calls
// is given up after this many reads.
constexpr int CHAIN_READ_ATTEMPTS = 4;

// Judges by the extension alone and never looks at the contents; both dumping flash to a file and
// loading a file rely on it.
bool is_flash_file(const FIO_PATH& file)
{
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(file.extension());
    return type == FIO_EXTENSION_RPD || type == FIO_EXTENSION_BIN;
}

}  // namespace

PGMTCL_DEVICE::PGMTCL_DEVICE(PGME_PROGRAMMER* programmer, Tcl_Interp* interp)
    : m_tcl_interp(interp), m_programmer(programmer)
{
    // Later methods use the programmer without a check of their own, so a null one is reported at
    // construction. The pointer is borrowed: neither clear() nor the destructor deletes it.
    if (!programmer) {
        MSG_INTERNAL_ERROR::report("The pointer to the programmer cannot be null.", MODULE, SOURCE, __LINE__);
    }
}

PGMTCL_DEVICE::~PGMTCL_DEVICE()
{
    // This can still talk to the device, because clear() closes an open QSPI debug session; the
    // programmer must therefore outlive the session.
    clear();
}

void PGMTCL_DEVICE::post(MSG_POST* message) const
{
    pgmtcl_post_message(message, m_tcl_interp);
}

// ---- Cable, chain and device --------------------------------------------------------------------

bool PGMTCL_DEVICE::set_device_cable(std::string cable_name)
{
    HWL_HARDWARE record{};
    // HWL_ERR_FAILED is reported as more than one cable matching the name; every other failure is
    // reported as no cable.
    const HWL_ERROR error = hwl_find_hardware(cable_name.c_str(), &record, FIND_CABLE_WAIT_MS);
    if (error == HWL_ERR_FAILED) {
        post(new_epgmtcl_multiple_hardware_cables());
        return false;
    }
    if (error != HWL_OK) {
        post(new_epgmtcl_no_hardware_cable());
        return false;
    }
    // The overload also scans the chain, so the name is stored only once both the selection and
    // the scan have succeeded.
    const bool ok = set_device_cable(static_cast<uint32_t>(record.id));
    if (ok) {
        m_cable_name = cable_name;
    }
    return ok;
}

bool PGMTCL_DEVICE::set_device_cable(uint32_t cable_id)
{
    // Must come first. clear() may have to close a debug session, and init() then selects
    // m_cable_pid, which still has to be the old cable. It also empties the chain, without which
    // create_chain() would return early and keep the old cable's devices.
    clear();
    if (!m_programmer->set_hardware(cable_id)) {
        post(new_epgmtcl_no_hardware_cable());
        return false;
    }
    // Stored before the scan, because init() uses it to select this cable again; init() takes 0 to
    // mean that no cable was chosen.
    m_cable_pid = cable_id;
    return create_chain(true);
}

int PGMTCL_DEVICE::read_scanned_devices(std::vector<HWL_DEVICE>& devices)
{
    HWL_CHAIN* chain = m_programmer->get_chain_id();
    // The first call passes no buffer and just asks for the count. For example, it answers 3, the
    // buffer gets 3 records, and if a fourth device has appeared the next call asks for 4 and the
    // loop allocates again. The caller holds the chain lock meanwhile.
    unsigned long count = 0;
    HWL_ERROR error = hwl_read_device_chain(chain, &count, nullptr, true);
    // A chain that grows between the calls answers "need a buffer" again with the new count; the
    // buffer always has the capacity the client is told, so it is never overrun.
    for (int attempt = 0; attempt < CHAIN_READ_ATTEMPTS && error == HWL_ERR_NEED_BUFFER && count > 0; ++attempt) {
        devices.assign(count, HWL_DEVICE{});
        error = hwl_read_device_chain(chain, &count, devices.data(), true);
    }
    if (error == HWL_OK) {
        // Trims the list when the chain has shrunk: a buffer of 4 with a count of 3 keeps 3. The
        // minimum also keeps the list from being padded with blank records if the first call,
        // which had no buffer, already answered OK.
        devices.resize(std::min<size_t>(count, devices.size()));
    } else {
        devices.clear();
    }
    return error;
}

bool PGMTCL_DEVICE::create_chain(bool by_idcode)
{
    // Devices already scanned are kept, so a new scan needs clear() first. A scan that finds no
    // device still returns true; set_device_index() then refuses whatever index it is given.
    if (!m_device_chain.empty()) {
        return true;
    }
    HWL_CHAIN* chain = m_programmer->get_chain_id();
    HWL_ERROR error = hwl_lock_chain(chain, CHAIN_LOCK_WAIT_MS);
    // Another process (or application) holds the cable: who, as pgmrun says it.
    if (error == HWL_ERR_CHAIN_IN_USE && *hwl_get_error_info() != '\0') {
        // Reached only when the client gives a text about the holder. Without one there is nobody
        // to name, and the general scan message below is posted instead.
        post_chain_in_use();
        return false;
    }
    if (error != HWL_OK) {
        post(new_epgmtcl_fail_to_scan_chain(error));
        return false;
    }
    // The scan itself may change the JTAG clock when auto-adjust is on. The clock is read before
    // and after it, both under the lock, and the user is told only if the two differ.
    const bool auto_adjust = PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain);
    const unsigned long before = auto_adjust ? PGME_PROGRAMMER::get_jtagclk(chain) : 0;
    std::vector<HWL_DEVICE> devices;
    error = read_scanned_devices(devices);
    if (auto_adjust) {
        const unsigned long after = PGME_PROGRAMMER::get_jtagclk(chain);
        if (after != before) {
            const std::string text = PGME_PROGRAMMER::convert_jtagclk_to_string(after, true);
            if (!text.empty()) {
                post(new_ipgmtcl_hardware_frequency_auto_adjusted(text));
            }
        }
    }
    // Unlocks before the scan's result is checked, so that a failed scan gives the chain back too.
    pgme_release_twice([chain] { return hwl_unlock_chain(chain); });
    if (error != HWL_OK) {
        post(new_epgmtcl_fail_to_scan_chain(error));
        return false;
    }
    for (const HWL_DEVICE& scanned : devices) {
        // add_scanned_device() may skip a record, so the growth of the list shows whether this one
        // was added. The new size is then its position counted from 1: an ID-less device added
        // after two others is recorded as 3, the same number a user would select.
        const size_t known = m_device_chain.size();
        add_scanned_device(scanned, by_idcode);
        if (m_device_chain.size() > known && scanned.idcode == 0 && scanned.ir_length == 0) {
            m_unsized_indexes.push_back(static_cast<uint32_t>(m_device_chain.size()));
        }
    }
    return true;
}

void PGMTCL_DEVICE::post_chain_in_use() const
{
    // The engine's own message, with the cable and its holder, as pgmrun says them to any process
    // refused on a cable another one holds.
    const std::unique_ptr<MSG_POST> in_use(pgme_new_message(pgme_msg::EPGME_CHAIN_IN_USE));
    auto* message = new MSG_E;
    message->fill_args("%1!s!: cable %2!s! is in use by %3!s!/EPGME_CHAIN_IN_USE", in_use->get_text(),
                       get_hardware_name(), std::string(hwl_get_error_info()));
    // Taking over the id lets the extended text go out under the number of the engine's own
    // message.
    message->set_id(in_use->get_id());
    post(message);
}

bool PGMTCL_DEVICE::instructions_reach_the_chain() const
{
    // A JTAG instruction is shifted through the instruction registers of the whole chain in one
    // go. Placing the bits for one device needs the lengths of the others, so a single unknown
    // length blocks the selected device even when its own length is known.
    if (m_unsized_indexes.empty()) {
        return true;
    }
    // The engine's own message for the first such device, with what a session cannot do about it.
    const std::unique_ptr<MSG_POST> unknown(
        pgme_new_message(pgme_msg::EPGME_UNKNOWN_JTAG_IR_LENGTH, "ID-less", m_unsized_indexes.front()));
    const bool one = m_unsized_indexes.size() == 1;
    std::string others = m_unsized_indexes.size() > 2 ? " (so is that of the ID-less devices at positions "
                                                       : " (so is that of the ID-less device at position ";
    // Starts at 1 because the engine's text already names the first device. With positions 2, 4
    // and 5 that text names 2 and this adds "4, 5"; the closing bracket is added when the message
    // is filled.
    for (size_t i = 1; i < m_unsized_indexes.size(); ++i) {
        others += (i == 1 ? "" : ", ") + std::to_string(m_unsized_indexes[i]);
    }
    auto* message = new MSG_E;
    // The placeholders go by argument position, not by order in the text: %6 (it or them) appears
    // before %4 (the selected index) and %5. Reordering the arguments means renumbering the text.
    message->fill_args("%1!s!%2!s!. A Tcl session scans the chain with no chain description, so it cannot give %3!s! "
                       "(ir=), and without %6!s! no instruction reaches device %4!d!; pgmrun engage reaches that "
                       "device from a chain description that gives %5!s!/EPGME_UNKNOWN_JTAG_IR_LENGTH",
                       unknown->get_text(),
                       one ? "" : others + ")",
                       one ? "that device its IR length" : "those devices their IR lengths", m_device_index,
                       one ? "it ir=" : "each ir=", one ? "it" : "them");
    message->set_id(unknown->get_id());
    post(message);
    return false;
}

void PGMTCL_DEVICE::add_scanned_device(const HWL_DEVICE& scanned, bool by_idcode)
{
    // The lookups run from the most to the least specific: the full name, the part before the
    // first slash ("A/B" is tried as "A"), the ID code if the caller allows it, and last a record
    // for an unknown device. A name that begins with a slash has no first part to try.
    const std::string name = scanned.name ? scanned.name : "";
    const ZOZ_EZIICE* record = ZOZ_EZIICE_INDEX::lookup_device(name);
    const size_t slash = name.find('/');
    if (!record && slash != std::string::npos && slash > 0) {
        record = ZOZ_EZIICE_INDEX::lookup_device(name.substr(0, slash));
    }
    if (!record && by_idcode) {
        record = ZOZ_EZIICE_INDEX::lookup_device(static_cast<int>(scanned.idcode), true);
    }
    if (!record) {
        bool is_user_device = false;
        record = ZOZ_EZIICE_INDEX::lookup_unknown_device(static_cast<int>(scanned.idcode), is_user_device, true);
    }
    if (!record) {
        return;  // skipped: later devices move up one index
    }
    // Owned by m_device_chain and deleted in clear(). The chain and m_device_list grow together,
    // so one index finds both the element and its name; get_device_info() depends on that.
    auto* element = new PGM_CHAIN_ELEMENT(nullptr);
    element->set_flag_byte(0);
    element->set_device(record);
    m_device_chain.push_back(element);
    // A device without a name is listed by its ID code in hex.
    m_device_list.push_back(name.empty() ? DER_URARIV::convert_dword_to_hex_string(scanned.idcode, 8, true) : name);
}

bool PGMTCL_DEVICE::set_device_index(uint32_t device_index)
{
    // Counted from 1. The index is read as signed, so that a caller's negative index (the top half
    // of the unsigned range) is called invalid rather than past the chain.
    if (static_cast<int32_t>(device_index) <= 0) {
        post(new_epgmtcl_invalid_device_index(device_index));
        return false;
    }
    if (device_index > m_device_chain.size()) {
        post(new_epgmtcl_chain_is_smaller(device_index));
        return false;
    }
    // Reached only by an index that passed both checks, so a refused one leaves the earlier
    // selection in place. In a chain of two, 2 picks element 1, 3 is past the chain, and
    // 0xFFFFFFFF reads as -1 and is invalid.
    m_device_index = device_index;
    m_chain_element = m_device_chain[device_index - 1];
    return true;
}

bool PGMTCL_DEVICE::init()
{
    if (!m_chain_element) {
        MSG_INTERNAL_ERROR::report("The pointer to the chain element cannot be null.", MODULE, SOURCE, __LINE__);
    }
    // The old API object goes before the checks, so that a refusal below leaves none behind and
    // api() cannot hand out a stale one.
    delete m_device_api;
    m_device_api = nullptr;
    const ZOZ_EZIICE* device = m_chain_element->get_device();
    if (!device || !device->is_sdm()) {
        post(new_epgmtcl_unsupported_operation_on_device(m_device_index));
        return false;
    }
    // A simulator skips this check and the cable selection after it.
    if (!m_simulator && !instructions_reach_the_chain()) {
        return false;
    }
    // Every session shares the one programmer: another session may have selected its own cable on
    // it since this session scanned, so this session's cable is selected again.
    if (m_cable_pid != 0 && !m_simulator && !m_programmer->set_hardware(m_cable_pid)) {
        post(new_epgmtcl_no_hardware_cable());
        return false;
    }
    // The object stays in m_device_api even if its own init() fails. The caller still ends with
    // terminate(), as the send command does; clear() or another init() would delete it as well.
    m_device_api = new PGMTCL_DEVICE_API_SDM();
    return m_device_api->init(this);
}

bool PGMTCL_DEVICE::terminate()
{
    // Drops just the API object. The chain, the selected device and the debug session flag stay,
    // so init() can be called again for the next command.
    delete m_device_api;
    m_device_api = nullptr;
    return true;
}

bool PGMTCL_DEVICE::clear()
{
    if (m_qspi_debug_session) {
        // terminate() may have removed the API object since the debug session was opened, so it is
        // rebuilt to send the close. This has to precede the cleanup below, as init() needs the
        // chain element. The flag is dropped whether or not the close worked.
        if (m_device_api || (m_chain_element && init())) {
            m_device_api->qspi_close();
        }
        m_qspi_debug_session = false;
    }
    delete m_device_api;
    m_device_api = nullptr;
    m_device_list.clear();
    for (auto it = m_device_chain.rbegin(); it != m_device_chain.rend(); ++it) {
        delete *it;
    }
    m_device_chain.clear();
    m_unsized_indexes.clear();
    // Points at one of the elements just deleted and owns nothing, so it is reset with them; a
    // null here means that no device is selected.
    m_chain_element = nullptr;
    return true;
}

std::string PGMTCL_DEVICE::get_hardware_name() const
{
    const char* name = m_programmer->get_hwl_hardware_name();
    return name ? name : "";
}

bool PGMTCL_DEVICE::get_device_info(PGMTCL_DEVICE_INFO& info)
{
    // Zero is tested first because the index is unsigned and 0 - 1 would wrap. The size test also
    // catches an index kept from before clear(), which empties the list but does not reset the
    // index.
    if (m_device_index == 0 || m_device_index - 1 >= m_device_list.size()) {
        MSG_INTERNAL_ERROR::report("Invalid device index.", MODULE, SOURCE, __LINE__);
    }
    if (!m_chain_element) {
        MSG_INTERNAL_ERROR::report("The pointer to the chain element cannot be null.", MODULE, SOURCE, __LINE__);
    }
    info[PGMTCL_DEVICE_INFO_NAME] = m_device_list[m_device_index - 1];
    // The ID code comes from the device record, not from the scan. The mask blanks the bits that
    // do not count: 0x1234ABCD with mask 0x0FFFFFFF gives "0234ABCD".
    const PGM_IDCODE id = m_chain_element->get_device()->get_jtag_info()->idcode(0);
    char text[12];
    std::snprintf(text, sizeof text, "%08X", id.value & id.mask);
    info[PGMTCL_DEVICE_INFO_IDCODE] = text;
    // Without an API object the name and ID code are the whole answer, and that counts as success.
    return m_device_api ? m_device_api->get_device_info(info) : true;
}

std::vector<std::string> PGMTCL_DEVICE::get_possible_opns() const
{
    if (!m_chain_element) {
        MSG_INTERNAL_ERROR::report("The pointer to the chain element cannot be null.", MODULE, SOURCE, __LINE__);
    }
    const uint32_t id = m_chain_element->get_device()->get_jtag_info()->idcode(0).value;
    std::vector<std::string> result;
    std::set<DEV_DEVICE_ENUM> seen;
    std::vector<DEV_PART_ENUM> parts;
    for (const ZOZ_EZIICE* device : ZOZ_EZIICE_INDEX::get_device_list()) {
        // The ID code is compared first, so only matching devices enter the set, and a device
        // listed more than once is handled once.
        if (!device->get_jtag_info()->compare_idcode(id, false) || !seen.insert(device->get_device_enum()).second) {
            continue;
        }
        const DEV_FAMILY_ENUM family = device->get_family();
        // The range test stands before the trait lookup, so that the lookup sees no family number
        // outside 1 to 77.
        if (family < 1 || family > 77 || DEV_FAMILY_MANAGER::test_trait_of(family, DEV_TRAIT_NO_ORDERING_PARTS)) {
            continue;
        }
        if (!DEV_PART_MANAGER::filter_part_list(&parts, dstr_get_user_string(family),
                                                dstr_get_user_string(device->get_device_enum()), "ANY",
                                                std::to_string(device->get_ordering_code()), "ANY", false, false,
                                                false, "any")) {
            continue;
        }
        for (DEV_PART_ENUM part : parts) {
            // Preliminary parts are left out unless they also carry the trait that offers them
            // anyway.
            if (DEV_PART_MANAGER::test_part_trait_of(part, DEV_PART_TRAIT_PRELIMINARY) &&
                !DEV_PART_MANAGER::test_part_trait_of(part, DEV_PART_TRAIT_OFFER_ANYWAY)) {
                continue;
            }
            const std::string name = dstr_get_user_string(part);
            // Searching the vector drops repeated names while keeping the order in which they were
            // found, which a sorted set would lose.
            if (!name.empty() && std::find(result.begin(), result.end(), name) == result.end()) {
                result.push_back(name);
            }
        }
    }
    return result;
}

PGMTCL_DEVICE_API* PGMTCL_DEVICE::api() const
{
    // Common gate of the device operations: init() must have run, and terminate() or clear() must
    // not have followed.
    if (!m_device_api) {
        MSG_INTERNAL_ERROR::report("The pointer to the algorithm API cannot be null.", MODULE, SOURCE, __LINE__);
    }
    return m_device_api;
}

// ---- QSPI flash ---------------------------------------------------------------------------------

template <typename RESULT, typename OP>
RESULT PGMTCL_DEVICE::with_qspi(RESULT closed, OP op)
{
    // In a debug session the interface is already open and stays open, so the operation runs
    // alone. Otherwise it is wrapped in an open and a close. The closed value is what the caller
    // gets when the open fails: false for the yes-or-no calls, QSPI_OPEN_FAILED for those that
    // return a status. A failed close does not change the operation's result.
    PGMTCL_DEVICE_API* device_api = api();
    if (m_qspi_debug_session) {
        return op(device_api);
    }
    if (!device_api->qspi_open(true)) {
        return closed;
    }
    const RESULT result = op(device_api);
    // A failed close is tried once more, so that the device's flash interface is not left held.
    if (!device_api->qspi_close()) {
        device_api->qspi_close();
    }
    return result;
}

bool PGMTCL_DEVICE::qspi_set_chip_select(uint32_t chip_select)
{
    const bool ok = with_qspi(false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_set_chip_select(chip_select); });
    // Remembered only after the device has accepted it.
    if (ok) {
        m_chip_select = chip_select;
    }
    return ok;
}

bool PGMTCL_DEVICE::qspi_read_flash_info(PGMTCL_QSPI_FLASH_INFO& info)
{
    return with_qspi(false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_flash_info(info); });
}

bool PGMTCL_DEVICE::qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes)
{
    return with_qspi(false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_register(opcode, n_bytes, bytes); });
}

uint32_t PGMTCL_DEVICE::qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t address,
                                                   uint32_t dummy_cycles, uint32_t mode, uint8_t** bytes)
{
    return with_qspi(QSPI_OPEN_FAILED, [&](PGMTCL_DEVICE_API* a) {
        return a->qspi_read_register_advance(opcode, n_bytes, address, dummy_cycles, mode, bytes);
    });
}

bool PGMTCL_DEVICE::qspi_read_memory(uint32_t address, uint32_t n_words, uint32_t** words)
{
    // The words arrive in an array that the caller frees with delete[], as the overload writing to
    // a file does.
    return with_qspi(false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_memory(address, n_words, words); });
}

bool PGMTCL_DEVICE::qspi_write_memory(uint32_t address, uint32_t n_words, const uint32_t* words)
{
    return with_qspi(false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_write_memory(address, n_words, words); });
}

bool PGMTCL_DEVICE::qspi_erase_memory(uint32_t address, uint32_t size_kb)
{
    return with_qspi(false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_erase_memory(address, size_kb); });
}

uint32_t PGMTCL_DEVICE::qspi_read_config_sfdp(uint32_t** words)
{
    return with_qspi(QSPI_OPEN_FAILED, [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_config_sfdp(words); });
}

uint32_t PGMTCL_DEVICE::qspi_write_config(const uint32_t* words)
{
    return with_qspi(QSPI_OPEN_FAILED, [&](PGMTCL_DEVICE_API* a) { return a->qspi_write_config(words); });
}

uint32_t PGMTCL_DEVICE::qspi_reset(bool full)
{
    return with_qspi(QSPI_OPEN_FAILED, [&](PGMTCL_DEVICE_API* a) { return a->qspi_reset(full); });
}

bool PGMTCL_DEVICE::qspi_read_memory(uint32_t address, uint32_t n_words, FIO_PATH file)
{
    const std::string path = file.fullpath();
    // Checked before the flash is read, so a wrong file name costs no transfer.
    if (!is_flash_file(file)) {
        post(new_epgmtcl_file_io_error(path));
        return false;
    }
    uint32_t* words = nullptr;
    if (!qspi_read_memory(address, n_words, &words)) {
        // The pointer starts as null, so this is harmless if the read failed before allocating,
        // and frees the array if it failed later.
        delete[] words;
        return false;
    }
    const std::unique_ptr<uint32_t[]> owned(words);
    // Sizes in 64 bits: a word count near 2^32 has more bytes than 32 bits hold.
    const uint64_t n_bytes = uint64_t(n_words) * 4;
    // A short write or a failed close is a failed dump, not a success.
    if (!fio_replace_file(path, words, static_cast<size_t>(n_bytes))) {
        post(new_epgmtcl_file_io_error(path));
        return false;
    }
    return true;
}

bool PGMTCL_DEVICE::load_flash_file(const FIO_PATH& file, std::vector<uint32_t>& words)
{
    const std::string path = file.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path) || !is_flash_file(file)) {
        post(new_epgmtcl_file_io_error(path));
        return false;
    }
    // A flash image larger than any flash is refused unread.
    const long long on_disk = FIO_FILE_SYSTEM::file_size(path);
    if (std::string fault = on_disk < 0 ? "" : pgmio_size_fault(uint64_t(on_disk), pgmio_flash_image_most());
        !fault.empty()) {
        // The fault text becomes a sentence of its own in the message, hence the capital. The cast
        // is needed because toupper() is undefined for negative char values.
        fault[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(fault[0])));
        post(new_epgmtcl_corrupted_file(path, "too large", fault));
        return false;
    }
    size_t size = 0;
    const std::unique_ptr<unsigned char[]> bytes(DER_URARIV::pgm_open_input_bin_file(path, size));
    // Flash is written in whole 32-bit words: 12 bytes make 3 words, while 10 bytes are refused.
    // The upper bound keeps the word count within the uint32_t that the callers cast it to.
    if (!bytes || size == 0 || size % 4 != 0 || size / 4 > 0xFFFFFFFFull) {
        post(new_epgmtcl_file_io_error(path));
        return false;
    }
    words.resize(size / 4);
    // Copies in host byte order: on a little-endian machine the file bytes 01 02 03 04 become the
    // word 0x04030201.
    std::memcpy(words.data(), bytes.get(), size);
    return true;
}

bool PGMTCL_DEVICE::qspi_write_memory(uint32_t address, FIO_PATH file)
{
    std::vector<uint32_t> words;
    // The whole file is loaded and checked before the device is touched, so a bad file leaves the
    // flash unchanged. Erasing and verifying are separate calls.
    if (!load_flash_file(file, words)) {
        return false;
    }
    return qspi_write_memory(address, static_cast<uint32_t>(words.size()), words.data());
}

bool PGMTCL_DEVICE::qspi_verify_memory(uint32_t address, FIO_PATH file)
{
    std::vector<uint32_t> words;
    if (!load_flash_file(file, words)) {
        return false;
    }
    return api()->qspi_verify_memory(address, static_cast<uint32_t>(words.size()), words.data());
}

void PGMTCL_DEVICE::set_qspi_debug_session(bool on)
{
    if (on) {
        // The flag follows what the device answered: it is set only after a successful open and
        // dropped only after a successful close, so a failed close can be tried again. Turning off
        // a session that is not on does nothing and needs no API object.
        if (api()->qspi_open(false)) {
            m_qspi_debug_session = true;
        }
    } else if (m_qspi_debug_session && api()->qspi_close()) {
        m_qspi_debug_session = false;
    }
}

// ---- RSU, HPS, mailbox and trace ------------------------------------------------------------------

bool PGMTCL_DEVICE::rsu_get_status(PGMTCL_RSU_STATUS& status)
{
    // From here on the calls go straight to the API object, with no QSPI open and close around
    // them.
    return api()->rsu_get_status(status);
}

bool PGMTCL_DEVICE::rsu_image_update(uint64_t address)
{
    return api()->rsu_image_update(address);
}

bool PGMTCL_DEVICE::rsu_reset_retry_counter()
{
    return api()->rsu_reset_retry_counter();
}

bool PGMTCL_DEVICE::rsu_clean_log()
{
    return api()->rsu_clean_log();
}

PGMTCL_RSU_SUB_PARTITION_TABLE* PGMTCL_DEVICE::rsu_get_sub_partition_table(bool first)
{
    return api()->rsu_get_sub_partition_table(first);
}

PGMTCL_RSU_CONFIG_POINTER_BLOCK* PGMTCL_DEVICE::rsu_get_configuration_pointer_block(bool first)
{
    return api()->rsu_get_configuration_pointer_block(first);
}

std::string PGMTCL_DEVICE::hps_reset(std::string hps_file, bool warm)
{
    return api()->hps_reset(std::move(hps_file), warm);
}

bool PGMTCL_DEVICE::send_command(uint32_t code, const uint32_t* params, uint32_t n_params, uint32_t** response,
                                 uint32_t* n_response, uint32_t** command, uint32_t* n_command)
{
    // Both arrays pass to the caller, who frees them with delete[]. They must be taken over even
    // on failure: a refused command may still bring response words, and the low 11 bits of the
    // first one are the error code.
    return api()->send_command(code, params, n_params, response, n_response, command, n_command);
}

bool PGMTCL_DEVICE::send_command(uint32_t code, const uint32_t* params, uint32_t n_params, std::string& text)
{
    return api()->send_command(code, params, n_params, text);
}

std::string PGMTCL_DEVICE::decode_command(uint32_t code, const uint32_t* params, uint32_t n_params)
{
    return api()->decode_command(code, params, n_params);
}

std::string PGMTCL_DEVICE::decode_response(const uint32_t* words, uint32_t n_words)
{
    // Tested before api(), so an empty response decodes to an empty text even when no API object
    // exists.
    if (!words || n_words == 0) {
        return "";
    }
    return api()->decode_response(words, n_words);
}

std::string PGMTCL_DEVICE::decode_response_error_code(uint32_t code)
{
    // Needs the API object, so a refusal has to be decoded before terminate() is called.
    return api()->decode_response_error_code(code);
}

bool PGMTCL_DEVICE::capture_debug_trace_log(std::string path, uint32_t level)
{
    return api()->capture_debug_trace_log(std::move(path), level);
}
