/*
 * Asks the programmer's queries and algorithms what lies beyond the JTAG chain: the flash behind
 * an FPGA, and the device in a socket adapter. For flash, scanned TAPs become chain elements, the
 * debug hub's node type selects a row of LOADERS, and that row's query names the flash. For
 * sockets, the adapter's ID selects a row of SOCKET_ROADS, whose function runs a programming
 * algorithm's own identification while a temporary message sink collects what it posts; the result
 * and those messages together make the answer. The message sink is shared state, so each function
 * that replaces it puts the previous one back before it returns.
 */
#include "pgmrun_flash.h"

#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_kq2_algorithm.h"
#include "pgm/pgme/pgme_krn1_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
using CHAIN = std::vector<PGM_CHAIN_ELEMENT*>;

// The loader IPs a debug hub may carry (node types of manufacturer 110), and the query that names the
// flash behind each; 6 and 7 are the older node types of the quad-SPI and NAND loaders. The NAND
// query works on an element marked for its loader, as a chain description's NAND image marks it.
struct LOADER_KIND
{
    PGM_JIC_ID node_type;
    const char* loader;
    std::string (*flash_name)(PGME_PROGRAMMER& programmer, const CHAIN& chain, unsigned index);
    // ORed into the element's loader marks before flash_name is called; 0 leaves the marks as they
    // are.
    std::uint8_t mark;
};

// These four wrappers give the programmer's differently named queries one signature, so that
// LOADERS can hold them as plain function pointers.
std::string serial_flash(PGME_PROGRAMMER& p, const CHAIN& c, unsigned i) { return p.get_jic_device_name_from_id(c, i); }
std::string cfi_flash(PGME_PROGRAMMER& p, const CHAIN& c, unsigned i) { return p.get_cfi_name(c, i); }
std::string quad_spi_flash(PGME_PROGRAMMER& p, const CHAIN& c, unsigned i) { return p.get_qpfl_device_name(c, int(i)); }
std::string nand_flash(PGME_PROGRAMMER& p, const CHAIN& c, unsigned i) { return p.get_npfl_device_name(c, i); }

constexpr LOADER_KIND LOADERS[] = {
    {4, "serial flash loader", &serial_flash, 0},
    {5, "parallel flash loader", &cfi_flash, 0},
    {6, "quad-SPI flash loader", &quad_spi_flash, 0},
    {7, "NAND flash loader", &nand_flash, PGM_LOADER_MARK_NPFL_2},
    {11, "quad-SPI flash loader", &quad_spi_flash, 0},
    {12, "NAND flash loader", &nand_flash, PGM_LOADER_MARK_NPFL_2},
};

// Node types outside the table give nullptr, which callers read as "no flash loader runs". That
// includes 0, which pgmrun_loader_fpga_places passes for a device it cannot query.
const LOADER_KIND* loader_of(PGM_JIC_ID node_type)
{
    for (const LOADER_KIND& kind : LOADERS)
        if (kind.node_type == node_type)
            return &kind;
    return nullptr;
}

std::string or_none(const std::string& name)
{
    return name.empty() ? "none" : name;
}

// Both flash names are asked for whatever the status turns out to be, so a line may read "quad-SPI
// none, SD/MMC none; SDM status not good".
std::string sdm_line(PGME_PROGRAMMER& programmer, const CHAIN& chain, unsigned index)
{
    return "flash behind its SDM: quad-SPI " + or_none(programmer.get_sdm_qspi_flash_name(chain, index)) +
           ", SD/MMC " + or_none(programmer.get_sdm_sdmmc_flash_name(chain, index)) + "; SDM status " +
           (programmer.check_sdm_status(chain, index) ? "good" : "not good");
}

// The hub's device list is asked afresh for each device: the flash queries between two devices ask
// the debug-hub client again, which may drop the list an earlier answer pointed at.
std::string loader_line(PGME_PROGRAMMER& programmer, const CHAIN& chain, unsigned index, const char* cable_name)
{
    const PGM_JIC_ID node_type = programmer.check_for_jic_ip(chain[index], cable_name, nullptr, nullptr);
    const LOADER_KIND* kind = loader_of(node_type);
    if (kind == nullptr)
        return "flash: no flash loader IP runs in it (not configured with a loader design)";
    // The mark must be on the element before flash_name runs, since the NAND query depends on it.
    // ORing keeps marks the element already carries.
    chain[index]->set_loader_marks(static_cast<std::uint8_t>(chain[index]->get_loader_marks() | kind->mark));
    const std::string name = kind->flash_name(programmer, chain, index);
    return std::string("flash behind its ") + kind->loader + ": " + (name.empty() ? "none answers" : name);
}

// Flash behind an FPGA that only its loader IP reaches: parallel, quad-SPI and NAND flash, and serial
// configuration devices. An SDM device reaches its flash itself.
bool needs_loader(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    if (!device || device->is_sdm() || !device->has_trait(DEV_TRAIT_JTAG_SRAM))
        return false;
    for (unsigned i = 0; i < element.children().size(); ++i)
    {
        const ZOZ_EZIICE* flash = element.get_sec_device(i);
        const int family = flash ? flash->get_user_family_type() : -1;
        // A child counts only when it has operations to do: a flash listed with mask 0 needs no
        // loader. One matching child is enough.
        if (element.get_child_operation_mask(i) != 0 && (family == DEV_FAMILY_FLASH || family == DEV_FAMILY_KSC))
            return true;
    }
    return false;
}

// The chain's elements, one per position the JTAG server shows; empty when a device is unknown to
// the device index (the loaders' queries need every device's instructions).
std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> chain_of(const std::vector<HWL_DEVICE>& taps)
{
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    for (const HWL_DEVICE& tap : taps)
    {
        // Hidden TAPs get no element and use up no position: for a device, a hidden TAP and a
        // second device, the elements take positions 0 and 1.
        if (tap.features & HWL_DEVICE_FEATURE_DUMMY)
            continue;
        const ZOZ_EZIICE* device = tap.idcode ? ZOZ_EZIICE_INDEX::lookup_device(int(tap.idcode), false) : nullptr;
        // One unknown device gives up the whole chain, and the elements built so far are freed
        // with the vector. A TAP with IDCODE 0 ends here too, as it is never looked up.
        if (device == nullptr)
            return {};
        elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        // The size is read after the push, so less one it is the new element's own index, counted
        // from 0.
        elements.back()->set_position(static_cast<unsigned>(elements.size() - 1));
    }
    return elements;
}

// ---- Sockets ----

// Messages of an identification, kept for what they tell of the socket.
struct HEARD
{
    std::vector<MSG_RECORD> records;

    // Gives the first record with the ID. The pointer goes into records and holds only until
    // another message is added.
    const MSG_RECORD* find(unsigned id) const
    {
        for (const MSG_RECORD& record : records)
            if (record.id == id)
                return &record;
        return nullptr;
    }
};

// How a socket check or an identification that failed described the socket.
struct SOCKET_FAULT
{
    unsigned message;
    const char* says;
};
// The order is a ranking: identify_in_socket reports the first row whose message was heard. If
// both the empty-socket and the continuity message were posted, the answer is "the socket is
// empty".
constexpr SOCKET_FAULT SOCKET_FAULTS[] = {
    {pgme_msg::EPGME_SOCKET_EMPTY.id, "the socket is empty"},
    {pgme_msg::EPGME_MULTIPLE_DEVICES.id, "several devices are in the socket"},
    {pgme_msg::EPGME_BACKWARDS_CHECK_ERROR.id, "the device in the socket is turned round"},
    {pgme_msg::EPGME_FAILED_CONTINUITY.id,
     "a pin in the socket has no continuity: a device turned round, several devices or a bent pin"},
    {pgme_msg::EPGME_UNSUPPORTED_ADAPTER.id, "the adapter is not one the programmer knows"},
};
constexpr unsigned MSG_SILICON_ID = pgme_msg::IPGME_DISPLAY_SIID.id;
constexpr const char* SILICON_ID_TEXT = "silicon ID is ";
constexpr unsigned long CHAIN_LOCK_TIMEOUT_MS = 10000;

// Probes for a KRN2 before starting the KRN1 identification. A KRN2 fills found, which
// identify_in_socket returns as it stands, and init, finish and close_devices are then not called.
bool identify_krn1(PGME_PROGRAMMER& programmer, HWL_CHAIN* cable_chain, CHAIN& chain, std::string& found)
{
    PGME_KRN1_ALGORITHM krn1(&programmer, &chain, cable_chain);
    if (krn1.probe_krn2())
    {
        found = "KRN2 in the socket (its programming files are not KRN1's)";
        return true;
    }
    // Either ending gives the chain and the element's parameter record back.
    const bool identified = krn1.init(DEFAULT_STATE);
    // A successful init is ended with finish, a failed one with close_devices; exactly one of them
    // must run, because the caller goes on to use and free the element.
    if (identified)
        krn1.finish();
    else
        krn1.close_devices(true);
    return identified;
}

// The last parameter is unnamed because this road has no special wording to give; it is there to
// fit SOCKET_ROAD's function pointer.
bool identify_kq2(PGME_PROGRAMMER& programmer, HWL_CHAIN* cable_chain, CHAIN& chain, std::string&)
{
    PGME_JTAG_CHAIN jtag_chain(chain);
    PGME_KQ2_ALGORITHM kq2(&programmer, &jtag_chain, cable_chain);
    const bool identified = kq2.init();
    // The adapter is ended and the hardware released whether or not init succeeded, so the result
    // is kept in a variable until both are done.
    kq2.end_adapter();
    kq2.release_hardware();
    return identified;
}

// The adapters whose sockets pgmrun looks into: the device it identifies there and how.
struct SOCKET_ROAD
{
    unsigned long adapter;
    const char* device;
    bool (*identify)(PGME_PROGRAMMER& programmer, HWL_CHAIN* cable_chain, CHAIN& chain, std::string& found);
};
constexpr SOCKET_ROAD SOCKET_ROADS[] = {
    {0x31, "krn1c4", &identify_krn1},   // configuration devices: KRN1 by its silicon ID
    {0x21, "kq2b64", &identify_kq2},    // KQ2 product-term CPLDs: by their signature after power-up
};

// Sets one parameter and reads another under a single chain lock, so the pair stays together. The
// read is skipped when the set fails, and the lock is released on either outcome. Use id only when
// the result is true.
bool read_adapter_id(HWL_CHAIN* chain, unsigned long& id)
{
    if (hwl_lock_chain(chain, CHAIN_LOCK_TIMEOUT_MS) != HWL_OK)
        return false;
    const bool read = hwl_set_parameter(chain, "E", 255) == HWL_OK && hwl_get_parameter(chain, "b", &id) == HWL_OK;
    hwl_unlock_chain(chain);
    return read;
}

// Builds the answer from the most to the least specific: wording from the identification itself,
// device with silicon ID, device alone, a known socket fault, and last the error messages as
// posted.
std::string identify_in_socket(const HWL_HARDWARE& cable, const SOCKET_ROAD& road)
{
    PGME_PROGRAMMER programmer;
    if (!programmer.set_hardware(cable.id))
        return "the socket could not be looked into";
    // Without a file the element stands for its device alone: the device gives it its tree.
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(road.device);
    if (device == nullptr)
        return "the socket could not be looked into";
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
    element->set_operation_mask(PGM_OP_EXAMINE);
    // The chain only borrows the element. The unique_ptr above keeps ownership and outlives the
    // identification.
    CHAIN chain = {element.get()};
    HEARD heard;
    // The sink refers to the local heard, so it must be replaced before this function returns. The
    // early returns above all come before it is installed.
    const MSG_SINK previous = msg_set_sink([&heard](const MSG_RECORD& record) { heard.records.push_back(record); });
    std::string found;
    const bool identified = road.identify(programmer, cable.chain, chain, found);
    msg_set_sink(previous);
    if (!found.empty())
        return found;
    // A silicon ID message counts only when the identification also succeeded; after a failure the
    // ID is left out and the fault search below decides.
    if (const MSG_RECORD* id = heard.find(MSG_SILICON_ID); identified && id != nullptr)
    {
        const std::size_t at = id->text.find(SILICON_ID_TEXT);
        // Keeps what follows the marker text: "silicon ID is 0x14" gives "0x14". A message without
        // the marker is shown whole.
        const std::string silicon = at == std::string::npos ? id->text : id->text.substr(at + std::strlen(SILICON_ID_TEXT));
        return std::string(road.device) + " in the socket (silicon ID " + silicon + ")";
    }
    if (identified)
        return std::string(road.device) + " in the socket";
    for (const SOCKET_FAULT& fault : SOCKET_FAULTS)
        if (heard.find(fault.message) != nullptr)
            return fault.says;
    std::string said = "no device the programmer knows answers in the socket";
    // No known fault was heard, so every error message is added on an indented line of its own;
    // other message types are left out.
    for (const MSG_RECORD& record : heard.records)
        if (record.type == MSG_ERROR)
            said += "\n  " + msg_format_for_user(record);
    return said;
}
} // namespace

std::vector<std::string> pgmrun_flash_lines(const HWL_HARDWARE& cable, const std::vector<HWL_DEVICE>& taps)
{
    const std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements = chain_of(taps);
    // One line per element, each empty at first. An unknown device therefore gives an empty
    // vector, while a programmer that cannot take the cable gives a full-length vector of empty
    // strings.
    std::vector<std::string> lines(elements.size());
    PGME_PROGRAMMER programmer;
    if (elements.empty() || !programmer.set_hardware(cable.id))
        return lines;
    CHAIN chain;
    for (const auto& element : elements)
        chain.push_back(element.get());
    for (unsigned index = 0; index < chain.size(); ++index)
    {
        // Used without a null check because chain_of builds elements only from devices it found.
        const ZOZ_EZIICE* device = chain[index]->get_device();
        if (device->is_sdm())
            lines[index] = sdm_line(programmer, chain, index);
        else if (device->has_trait(DEV_TRAIT_JTAG_SRAM))
            lines[index] = loader_line(programmer, chain, index, cable.name);
    }
    return lines;
}

std::string pgmrun_socket_content(const HWL_HARDWARE& cable)
{
    unsigned long adapter = 0;
    if (!read_adapter_id(cable.chain, adapter))
        return "No adapter answers on the cable";
    char id[16];
    // Hexadecimal, as SOCKET_ROADS writes the IDs: 49 is shown as 0x31.
    std::snprintf(id, sizeof id, "0x%lX", adapter);
    for (const SOCKET_ROAD& road : SOCKET_ROADS)
        if (road.adapter == adapter)
            return "Adapter " + std::string(id) + ": " + identify_in_socket(cable, road);
    return "Adapter " + std::string(id) + ": pgmrun does not look into its socket";
}

// Reads only the adapter's ID and does not look into the socket, so a name comes back even when
// the socket is empty.
std::string pgmrun_socket_device(const HWL_HARDWARE& cable)
{
    unsigned long adapter = 0;
    if (!read_adapter_id(cable.chain, adapter))
        return "";
    for (const SOCKET_ROAD& road : SOCKET_ROADS)
        if (road.adapter == adapter)
            return road.device;
    return "";
}

std::string pgmrun_socket_fault(unsigned message)
{
    for (const SOCKET_FAULT& fault : SOCKET_FAULTS)
        if (fault.message == message)
            return fault.says;
    return "";
}

bool pgmrun_loader_missing(PGME_PROGRAMMER& programmer, const HWL_HARDWARE& cable, PGM_CHAIN_ELEMENT& element,
                           unsigned position)
{
    // Tested first, so an element with no flash work behind a loader costs no query to the hub.
    if (!needs_loader(element))
        return false;
    // The query posts a hub's failure: then the hub could not tell, which is no answer.
    HEARD heard;
    const MSG_SINK previous = msg_set_sink([&heard](const MSG_RECORD& record) { heard.records.push_back(record); });
    // The query is given the element alone, without its chain, so the element must carry its
    // position beforehand. It keeps this position after the call.
    element.set_position(position);
    const PGM_JIC_ID node_type = programmer.check_for_jic_ip(&element, cable.name, nullptr, nullptr);
    msg_set_sink(previous);
    const bool asked = std::none_of(heard.records.begin(), heard.records.end(),
                                    [](const MSG_RECORD& record) { return record.type == MSG_ERROR; });
    // With no error heard, node type 0 gives true and 4, the serial flash loader, gives false.
    // Once an error was heard the result is false whatever the node type.
    return asked && loader_of(node_type) == nullptr;
}

std::string pgmrun_loader_fpga_places(const std::string& device_name)
{
    // The hubs' answers post nothing a user needs here.
    const MSG_SINK previous = msg_set_sink([](const MSG_RECORD&) {});
    std::vector<std::string> places;
    for (const unsigned long id : pgmrun_cable_ids())
    {
        HWL_HARDWARE cable{};
        std::vector<HWL_DEVICE> taps;
        PGME_PROGRAMMER programmer;
        // The order matters: the cable must be found before its features and chain can be used. A
        // cable that fails a test is skipped, not reported, and socket adapters are left out.
        if (hwl_find_hardware(id, &cable, 0) != HWL_OK || !(cable.features & HWL_FEATURE_JTAG) ||
            (cable.features & HWL_FEATURE_SOCKET_ADAPTER) || pgmrun_read_taps(cable.chain, taps) != HWL_OK ||
            !programmer.set_hardware(cable.id))
            continue;
        // Dropping the hidden TAPs here makes an index into taps match the same index into chain,
        // which chain_of builds without them.
        std::erase_if(taps, [](const HWL_DEVICE& tap) { return (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0; });
        // The loaders' queries need every device of the chain known (empty otherwise).
        const std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements = chain_of(taps);
        CHAIN chain;
        for (const auto& element : elements)
            chain.push_back(element.get());
        std::vector<std::string> numbers;
        std::string running;
        for (unsigned index = 0; index < taps.size(); ++index)
        {
            if (pgmrun_database_name(taps[index], "") != device_name)
                continue;
            numbers.push_back(std::to_string(index + 1));
            // When chain_of came back empty, each index is past the chain's end and the node type
            // is 0: the device is still listed by number, just without a running loader.
            const PGM_JIC_ID node = index < chain.size() ? programmer.check_for_jic_ip(chain[index], cable.name, nullptr, nullptr) : 0;
            // The first running loader opens with ", whose ", later ones with a comma alone: ",
            // whose device 1 runs a serial flash loader now, device 10 runs a ... now".
            if (const LOADER_KIND* kind = loader_of(node))
                running += std::string(running.empty() ? ", whose " : ", ") + "device " + std::to_string(index + 1) +
                           " runs a " + kind->loader + " now";
        }
        if (!numbers.empty())
            places.push_back("device " + pgmrun_sentence_list(numbers) + " of " + msg_escape_controls(cable.name) + running);
    }
    msg_set_sink(previous);
    return places.empty() ? "" : msg_escape_controls(device_name) + " is " + pgmrun_sentence_list(places);
}

// False also covers a chain that cannot be read, a device the index does not know and a position
// past the end, so it does not prove that the FPGA lacks a loader.
bool pgmrun_runs_loader(const HWL_HARDWARE& cable, unsigned position)
{
    std::vector<HWL_DEVICE> taps;
    PGME_PROGRAMMER programmer;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_OK || !programmer.set_hardware(cable.id))
        return false;
    std::erase_if(taps, [](const HWL_DEVICE& tap) { return (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0; });
    const std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements = chain_of(taps);
    // Catches chain_of's empty result as well as a position too high, so the element access below
    // stays in range.
    if (position >= elements.size())
        return false;
    const MSG_SINK previous = msg_set_sink([](const MSG_RECORD&) {});
    const PGM_JIC_ID node = programmer.check_for_jic_ip(elements[position].get(), cable.name, nullptr, nullptr);
    msg_set_sink(previous);
    return loader_of(node) != nullptr;
}
