#include "platform/sim/sim_hardware_file.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/devdb/devdb_nand.h"
#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/models/sim_krn1.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_socket_adapter.h"
#include "platform/sim/sim_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace {

constexpr unsigned MSG_SIM_BAD_HARDWARE_FILE = 290001;
const unsigned k_message_ids[] = {MSG_SIM_BAD_HARDWARE_FILE};
const MSG_POST_TYPE k_message_kinds[] = {MSG_ERROR};
const MSG_ID_REGISTRAR s_registrar(k_message_ids, k_message_kinds, 1);

struct TOKEN
{
    std::string text;
    bool quoted = false;
};

// Splits a line into tokens; quotes group blanks and '#' into a token. False on an open quote.
bool tokenize(const std::string& line, std::vector<TOKEN>& tokens)
{
    TOKEN current;
    bool in_token = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            std::size_t close = line.find('"', i + 1);
            if (close == std::string::npos)
                return false;
            current.text += line.substr(i + 1, close - i - 1);
            current.quoted = true;
            in_token = true;
            i = close;
        } else if (c == '#' || c == ' ' || c == '\t' || c == '\r') {
            if (in_token)
                tokens.push_back(current);
            current = TOKEN{};
            in_token = false;
            if (c == '#')
                return true;
        } else {
            current.text += c;
            in_token = true;
        }
    }
    if (in_token)
        tokens.push_back(current);
    return true;
}

constexpr unsigned long long U32_MAX = 0xFFFFFFFFull;
// The largest simulated QSPI flash (2 Gbit), held whole in memory.
constexpr unsigned long long QSPI_MAX_BYTES = 256ull << 20;
// The largest enhanced configuration device (16 Mbit).
constexpr unsigned long long OSKIN_MAX_BYTES = 2ull << 20;
// The longest simulated register a description may ask for.
constexpr unsigned long long REGISTER_MAX_BITS = 65536;

// The keys a device line may carry besides name, idcode, ir and idcode_instruction, per model kind
// ("*": every kind), with the largest value each takes; every value is a number. A new model kind
// adds its rows here; a key not listed for the kind is refused, so a typo never passes silently.
struct DEVICE_KEY
{
    const char* kind;
    const char* key;
    unsigned long long max;
};

constexpr DEVICE_KEY k_device_keys[] = {
    {"*", "known", 1},
    {"*", "dummy", 1},
    {"*", "stops_answering", U32_MAX},
    {"generic", "user_instruction", U32_MAX},
    {"generic", "user_length", REGISTER_MAX_BITS},
    {"generic", "ps_bits", U32_MAX},
    {"dummy", "user_instruction", U32_MAX},
    {"dummy", "user_length", REGISTER_MAX_BITS},
    {"sram_fpga", "config_bits", U32_MAX},
    {"sram_fpga", "startup_clocks", U32_MAX},
    {"ps_fpga", "config_bits", U32_MAX},
    {"ps_fpga", "startup_clocks", U32_MAX},
    {"sdm", "qspi0_size", QSPI_MAX_BYTES},
    {"sdm", "qspi1_size", QSPI_MAX_BYTES},
    {"sdm", "qspi2_size", QSPI_MAX_BYTES},
    {"sdm", "qspi3_size", QSPI_MAX_BYTES},
    {"sdm", "qspi0_id", U32_MAX},
    {"sdm", "qspi1_id", U32_MAX},
    {"sdm", "qspi2_id", U32_MAX},
    {"sdm", "qspi3_id", U32_MAX},
    {"sdm", "puf", 0},    // text: PUF data in hex
    {"sdm", "certs", 0},  // text: attestation certificates, TYPE:HEX items
    {"flash_cpld", "siid_code", 99},
    {"flash_cpld", "siid_serial", 0xFFFF},
    {"flash_cpld", "blank", 1},
    {"flash_cpld", "krne", 1},
    {"rv5m20", "es", 1},
    {"zebii_cpld", "silicon", 255},
    {"zebii_cpld", "krne", 1},
    {"zebii_cpld", "weak_word", U32_MAX},
    {"zebii_cpld", "done_stuck", 1},
    {"zebii_cpld", "fail_erase", 1},
    {"zebii_cpld", "fail_program", 1},
    {"kq1_cpld", "tprogram", 31},
    {"kq1_cpld", "terase", 7},
    {"kq1_cpld", "vpp", 7},
    {"kq1_cpld", "fail_erase", 1},
    {"kq1_cpld", "fail_program", 1},
    {"kq2_cpld", "fail_erase", 1},
    {"kq2_cpld", "fail_program", 1},
    {"sram_fpga", "hub_version", 0xFF},
    {"ps_fpga", "hub_version", 0xFF},
    {"flash_fpga", "config_bits", U32_MAX},
    {"flash_fpga", "startup_clocks", U32_MAX},
    {"flash_fpga", "hub_version", 0xFF},
    {"flash_fpga", "flash_ready", 1},
    {"flash_fpga", "flash_id", U32_MAX},
    {"flash_fpga", "isp_refused", 1},
    {"flash_fpga", "key_read_fault", 1},
    {"flash_fpga", "fail_sector", 5},
    {"flash_fpga", "fail_erase", 1},
    {"key_fpga", "config_bits", U32_MAX},
    {"key_fpga", "startup_clocks", U32_MAX},
    {"key_fpga", "hub_version", 0xFF},
    {"key_fpga", "status", 0x1FFFFF},
    {"key_fpga", "check_bit", 1},
    {"key_fpga", "key_bits", 4096},
    {"key_fpga", "fuse_bits", 4096},
    {"key_fpga", "key_fault", 1},
    {"oskin", "size", OSKIN_MAX_BYTES},
    {"oskin", "silicon_id", 0xFFFF},
    {"oskin", "isp_capture", 3},
    {"oskin", "stays_busy", 1},
    {"oskin", "fail_erase", 1},
    {"oskin", "fail_program", 1},
    {"oskin_cpld", "size", OSKIN_MAX_BYTES},
    {"oskin_cpld", "silicon_id", 0xFFFF},
    {"oskin_cpld", "isp_capture", 3},
    {"oskin_cpld", "stays_busy", 1},
    {"oskin_cpld", "fail_erase", 1},
    {"oskin_cpld", "fail_program", 1},
    {"oskin_cpld", "hub_a", U32_MAX},
    {"oskin_cpld", "hub_b", U32_MAX},
    {"krn2", "revision", 1},
    {"krn2", "silicon_id", U32_MAX},
    {"krn2", "stays_busy", 1},
    {"krn2", "fail_erase", 1},
    {"krn2", "fail_program", 1},
};

// The keys of a debug-hub node line besides manufacturer, type, version and instance, per node kind.
constexpr DEVICE_KEY k_node_keys[] = {
    {"loopback", "ir", 32},
    {"loopback", "length", 0xFFFF},
    {"pfl", "flashes", 16},
    {"pfl", "pair", 1},
    {"pfl", "address_bits", 34},
    {"pfl", "grant", 0xFFFF},
    {"pfl", "option_address", U32_MAX},
    {"pfl", "no_crc", 1},
    {"pfl", "fifo_clocks", U32_MAX},
    {"pfl", "part", 0xFF},
    {"pfl", "part0", 0xFF},
    {"pfl", "part1", 0xFF},
    {"pfl", "part2", 0xFF},
    {"pfl", "part3", 0xFF},
    {"pfl", "part4", 0xFF},
    {"pfl", "part5", 0xFF},
    {"pfl", "part6", 0xFF},
    {"pfl", "part7", 0xFF},
    {"pfl", "part8", 0xFF},
    {"pfl", "part9", 0xFF},
    {"pfl", "part10", 0xFF},
    {"pfl", "part11", 0xFF},
    {"pfl", "part12", 0xFF},
    {"pfl", "part13", 0xFF},
    {"pfl", "part14", 0xFF},
    {"pfl", "part15", 0xFF},
    {"npfl", "part", 0},  // text: a NAND part name
    {"npfl", "rba", 0x3FFF},
    {"npfl", "grant", 1},
    {"npfl", "bad_blocks", 0},    // text: block numbers
    {"npfl", "fail_erase", 0},    // text: block numbers
    {"npfl", "fail_program", 0},  // text: block numbers
    {"npfl", "flip", 0},          // text: block:page:byte:bit groups
    {"npfl", "write_protect", 1},
    {"qpfl", "count", 31},
    {"qpfl", "mbit", 256},
    {"qpfl", "multi_io", 1},
    {"qpfl", "jedec", 0},  // text: identification bytes in hexadecimal
    {"sfl", "flash", 0},  // text: a part name
    {"sfl", "flashes", 8},
    {"sfl", "chip_selects", 8},
    {"sfl", "grant_after", 1000000},
    {"sfl", "never_grant", 1},
    {"sfl", "multi_io", 1},
    {"sfl", "protocol", 4},
    {"sfl", "status", 0xFF},
    {"sfl", "flash0", 0},
    {"sfl", "status0", 0xFF},
    {"sfl", "flash1", 0},
    {"sfl", "status1", 0xFF},
    {"sfl", "flash2", 0},
    {"sfl", "status2", 0xFF},
    {"sfl", "flash3", 0},
    {"sfl", "status3", 0xFF},
    {"sfl", "flash4", 0},
    {"sfl", "status4", 0xFF},
    {"sfl", "flash5", 0},
    {"sfl", "status5", 0xFF},
    {"sfl", "flash6", 0},
    {"sfl", "status6", 0xFF},
    {"sfl", "flash7", 0},
    {"sfl", "status7", 0xFF},
    {"sfl", "config", 0xFF},
    {"sfl", "nvcr", 0xFFFF},
    {"sfl", "stays_busy", 1},
    {"sfl", "busy_reads", 1000000},
    {"pr_ip", "base", 0xFFFF},
    {"pr_ip", "regions", 0xFFFF},
    {"pr_ip", "internal_host", 1},
    {"pr_ip", "enhanced", 1},
    {"pr_ip", "ready_clocks", U32_MAX},
    {"pr_ip", "never_ready", 1},
    {"pr_ip", "resets_needed", 1000},
    {"pr_ip", "stale", 1},
    {"pr_ip", "fifo_clocks", U32_MAX},
    {"flash_isp", "memories", 0xFF},
    {"flash_isp", "depth", 0xFF},
    {"flash_isp", "busy_clocks", U32_MAX},
    {"flash_isp", "never_done", 1},
    {"flash_isp", "fail_block", 5},
    {"flash_isp", "fail_times", 0xFFFF},
};

// The fault keys of a cable line (the others are parameters), each with what it does to the cable;
// false for a value it does not take.
struct CABLE_FAULT
{
    const char* key;
    bool (*apply)(SIM_CABLE& cable, const std::string& value);
};

constexpr CABLE_FAULT k_cable_faults[] = {
    // Another application holds the chain: every lock is refused.
    {"in_use_by", [](SIM_CABLE& cable, const std::string& value) {
         if (value.empty())
             return false;
         cable.set_in_use_by(value);
         return true;
     }},
    // The cable is unplugged after this many calls of the JTAG client on it.
    {"gone_after", [](SIM_CABLE& cable, const std::string& value) {
         unsigned long long calls = 0;
         if (!sim_parse_number(value, calls) || calls == 0 || calls > U32_MAX)
             return false;
         cable.set_calls_before_gone(static_cast<unsigned long>(calls));
         return true;
     }},
    // TDO stuck: the chain answers nothing.
    {"broken", [](SIM_CABLE& cable, const std::string& value) {
         if (value != "0" && value != "1")
             return false;
         cable.chain().set_broken(value == "1");
         return true;
     }},
};

const CABLE_FAULT* find_cable_fault(const std::string& key)
{
    for (const CABLE_FAULT& row : k_cable_faults)
        if (row.key == key)
            return &row;
    return nullptr;
}

const DEVICE_KEY* find_node_key(const std::string& kind, const std::string& key)
{
    for (const DEVICE_KEY& row : k_node_keys)
        if (row.kind == kind && row.key == key)
            return &row;
    return nullptr;
}

const DEVICE_KEY* find_device_key(const std::string& kind, const std::string& key)
{
    for (const DEVICE_KEY& row : k_device_keys)
        if ((row.kind == kind || std::string(row.kind) == "*") && row.key == key)
            return &row;
    return nullptr;
}

// The keys a kind takes, for the message that refuses another.
std::string keys_of(const std::string& kind)
{
    std::string keys = "name, idcode, ir, idcode_instruction";
    for (const DEVICE_KEY& row : k_device_keys)
        if (row.kind == kind || std::string(row.kind) == "*")
            keys += std::string(", ") + row.key;
    return keys;
}


class PARSER
{
public:
    explicit PARSER(SIM_HARDWARE_FILE_ERROR& error) : m_error(error) {}

    std::unique_ptr<SIM_WORLD> parse(std::string_view text)
    {
        auto world = std::make_unique<SIM_WORLD>();
        int number = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t stop = std::min(text.find('\n', at), text.size());
            ++number;
            if (!parse_line(*world, std::string(text.substr(at, stop - at)))) {
                m_error.line = number;
                return nullptr;
            }
            at = stop + 1;
        }
        if (world->cable_count() == 0) {
            fail(text.empty() ? "the file is empty" : "the file describes no cable");
            return nullptr;
        }
        return world;
    }

private:
    bool fail(const std::string& message)
    {
        m_error.message = message;
        return false;
    }

    bool parse_line(SIM_WORLD& world, const std::string& line)
    {
        m_line_keys.clear();
        std::vector<TOKEN> tokens;
        if (line.find('\0') != std::string::npos)
            return fail("the line holds a NUL byte");
        if (!tokenize(line, tokens))
            return fail("a quote is not closed");
        if (tokens.empty())
            return true;
        if (tokens[0].text == "cable" && !tokens[0].quoted)
            return parse_cable(world, tokens);
        if (tokens[0].text == "device" && !tokens[0].quoted)
            return parse_device(world, tokens);
        if (tokens[0].text == "active_serial" && !tokens[0].quoted)
            return parse_active_serial(world, tokens);
        if (tokens[0].text == "node" && !tokens[0].quoted)
            return parse_node(world, tokens);
        if (tokens[0].text == "adapter" && !tokens[0].quoted)
            return parse_adapter(world, tokens);
        if (tokens[0].text == "socket_device" && !tokens[0].quoted)
            return parse_socket_device(world, tokens);
        return fail("unknown statement '" + tokens[0].text +
                    "' (expected cable, device, active_serial, node, adapter or socket_device)");
    }

    bool split_pair(const TOKEN& token, std::string& key, std::string& value)
    {
        std::size_t equals = token.text.find('=');
        if (equals == std::string::npos || equals == 0)
            return fail("expected key=value, found '" + token.text + "'");
        key = token.text.substr(0, equals);
        value = token.text.substr(equals + 1);
        // A second value would silently replace the first.
        if (!m_line_keys.insert(key).second)
            return fail("key '" + key + "' is given twice");
        return true;
    }

    bool number_of(const std::string& key, const std::string& value, unsigned long long& number)
    {
        if (!sim_parse_number(value, number))
            return fail("'" + value + "' is not a number for " + key);
        return true;
    }

    bool parse_cable(SIM_WORLD& world, const std::vector<TOKEN>& tokens)
    {
        if (tokens.size() < 2 || tokens[1].text.empty() || tokens[1].text.find('=') != std::string::npos)
            return fail("a cable needs a name");
        unsigned long long pid = 0, features = 0x1, id = 0, fixed_tck = 1;
        std::vector<std::pair<std::string, unsigned long long>> parameters;
        std::vector<std::pair<std::string, std::string>> faults;
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            std::string key, value;
            unsigned long long number = 0;
            if (!split_pair(tokens[i], key, value))
                return false;
            if (find_cable_fault(key)) {
                faults.emplace_back(key, value);
                continue;
            }
            if (!number_of(key, value, number))
                return false;
            if (key == "pid")
                pid = number;
            else if (key == "features")
                features = number;
            else if (key == "id")
                id = number;
            else if (key == "fixed_tck")
                fixed_tck = number;
            else
                parameters.emplace_back(key, number);
        }
        if (id != 0 && world.find_cable(static_cast<unsigned long>(id)))
            return fail("cable identifier " + std::to_string(id) + " is used twice");
        // A user picks a cable by its name: two of one name could not be told apart.
        for (std::size_t c = 0; c < world.cable_count(); ++c)
            if (world.cable(c).name() == tokens[1].text)
                return fail("cable name '" + tokens[1].text + "' is used twice");
        SIM_CABLE& cable = world.add_cable(tokens[1].text, static_cast<unsigned long>(pid),
                                           static_cast<unsigned long>(features), static_cast<unsigned long>(id));
        cable.set_fixed_tck_supported(fixed_tck != 0);
        for (const auto& [key, value] : faults)
            if (!find_cable_fault(key)->apply(cable, value))
                return fail("'" + value + "' is no value for " + key);
        for (const auto& [key, number] : parameters)
            if (!cable.set_parameter(key, static_cast<unsigned long>(number)))
                return fail("the cable has no parameter " + key + " (fixed_tck=0)");
        return true;
    }

    bool parse_device(SIM_WORLD& world, const std::vector<TOKEN>& tokens)
    {
        if (world.cable_count() == 0)
            return fail("a device comes before any cable");
        if (tokens.size() < 2 || tokens[1].text.find('=') != std::string::npos)
            return fail("a device needs a model kind");
        SIM_DEVICE_DESCRIPTION description;
        description.kind = tokens[1].text;
        if (!sim_is_model_kind(description.kind)) {
            std::string kinds;
            for (const std::string& kind : sim_model_kinds())
                kinds += (kinds.empty() ? "" : ", ") + kind;
            return fail("unknown device kind '" + description.kind + "' (the kinds: " + kinds + ")");
        }
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            std::string key, value;
            unsigned long long number = 0;
            if (!split_pair(tokens[i], key, value))
                return false;
            if (key == "name") {
                description.name = value;
            } else if (const DEVICE_KEY* row = find_device_key(description.kind, key); row && row->max == 0) {
                description.options[key] = value;
            } else if (row) {
                if (!number_of(key, value, number))
                    return false;
                if (number > row->max)
                    return fail(key + " " + value + " is larger than " + sim_hex(row->max) + ", the most it can be");
                description.options[key] = std::to_string(number);
            } else if (key == "idcode" || key == "ir" || key == "idcode_instruction") {
                if (!number_of(key, value, number))
                    return false;
                if (key == "ir" && (number < SIM_TAP_IR_LEAST || number > SIM_TAP_IR_MOST))
                    return fail("ir must be " + std::to_string(SIM_TAP_IR_LEAST) + " to " +
                                std::to_string(SIM_TAP_IR_MOST) + ", found " + value);
                if (number > 0xFFFFFFFFull)
                    return fail(key + " " + value + " does not fit in 32 bits");
                // IEEE 1149.1: an IDCODE's bit 0 is 1, which tells it from the 0 of BYPASS.
                if (key == "idcode" && number != 0 && (number & 1) == 0)
                    return fail("idcode " + value + " has bit 0 clear: an IDCODE has it set (0 for a device without one)");
                if (key == "idcode")
                    description.idcode = uint32_t(number);
                else if (key == "ir")
                    description.ir_length = unsigned(number);
                else
                    description.idcode_instruction = uint32_t(number);
            } else {
                return fail("unknown key '" + key + "' for a " + description.kind + " device (it takes " +
                            keys_of(description.kind) + ")");
            }
        }
        if (description.idcode != 0 && description.ir_length < 32 && description.idcode_instruction >> description.ir_length)
            return fail("idcode_instruction " + sim_hex(description.idcode_instruction) + " does not fit in ir=" +
                        std::to_string(description.ir_length) + " bits");
        SIM_CHAIN& chain = world.cable(world.cable_count() - 1).chain();
        if (chain.size() == SIM_CHAIN_MAX_DEVICES)
            return fail("a chain holds at most " + std::to_string(SIM_CHAIN_MAX_DEVICES) +
                        " devices, as the JTAG server scans no more");
        std::unique_ptr<SIM_TAP_DEVICE> device = sim_create_device(description);
        if (!device)
            return fail("device kind '" + description.kind + "' cannot be built");
        if (!device->description_fault().empty())
            return fail(device->description_fault());
        chain.add(std::move(device));
        return true;
    }

    // The key=value words after a statement's first word; false for a word that is none.
    bool options_of(const std::vector<TOKEN>& tokens, std::map<std::string, std::string>& options)
    {
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            std::string key, value;
            if (!split_pair(tokens[i], key, value))
                return false;
            options[key] = value;
        }
        return true;
    }

    // The serial flash on the last cable's active-serial header.
    bool parse_active_serial(SIM_WORLD& world, const std::vector<TOKEN>& tokens)
    {
        if (world.cable_count() == 0)
            return fail("an active-serial flash comes before any cable");
        // Without the feature no run reaches the header: a flash there would never be programmed.
        constexpr unsigned long ACTIVE_SERIAL_FEATURE = 0x8;
        if (!(world.cable(world.cable_count() - 1).features() & ACTIVE_SERIAL_FEATURE))
            return fail("active_serial: the cable has no active-serial feature (0x8 in its features)");
        std::map<std::string, std::string> options;
        if (!options_of(tokens, options))
            return false;
        std::string error;
        std::unique_ptr<SIM_SERIAL_FLASH> flash = SIM_SERIAL_FLASH::create(options, error);
        if (!flash)
            return fail(error);
        world.cable(world.cable_count() - 1).set_active_serial_target(std::move(flash));
        return true;
    }

    // An in-socket adapter on the last cable (keys in models/sim_socket_adapter.h).
    bool parse_adapter(SIM_WORLD& world, const std::vector<TOKEN>& tokens)
    {
        if (world.cable_count() == 0 || !(world.cable(world.cable_count() - 1).features() & 0x4))
            return fail("an adapter needs a cable with feature 0x4 before it");
        SIM_CABLE& cable = world.cable(world.cable_count() - 1);
        if (cable.parameter_target())
            return fail("the cable has an adapter already");
        std::map<std::string, std::string> options;
        if (!options_of(tokens, options))
            return false;
        std::string fault;
        std::unique_ptr<SIM_SOCKET_ADAPTER> adapter = SIM_SOCKET_ADAPTER::from_options(options, fault);
        if (!adapter)
            return fail(fault);
        cable.set_parameter_target(std::move(adapter));
        return true;
    }

    // A device behind the adapter of the last cable: "socket_device KIND key=value..." (the keys in
    // the model's header).
    bool parse_socket_device(SIM_WORLD& world, const std::vector<TOKEN>& tokens)
    {
        struct KIND
        {
            const char* name;
            std::unique_ptr<SIM_PARAMETER_TARGET> (*create)(const std::map<std::string, std::string>&, std::string&);
        };
        static const KIND kinds[] = {
            {"krn1", [](const std::map<std::string, std::string>& options, std::string& fault) -> std::unique_ptr<SIM_PARAMETER_TARGET> {
                 return SIM_KRN1_DEVICE::from_options(options, fault);
             }},
            {"kq2", [](const std::map<std::string, std::string>& options, std::string& fault) -> std::unique_ptr<SIM_PARAMETER_TARGET> {
                 return SIM_KQ2_SOCKET_DEVICE::from_options(options, fault);
             }},
        };
        auto* adapter = world.cable_count() == 0
                            ? nullptr
                            : dynamic_cast<SIM_SOCKET_ADAPTER*>(world.cable(world.cable_count() - 1).parameter_target());
        if (!adapter)
            return fail("a socket device needs an adapter line before it");
        if (adapter->device())
            return fail("the adapter holds a device already");
        if (tokens.size() < 2)
            return fail("a socket device needs a kind");
        const KIND* kind = nullptr;
        for (const KIND& row : kinds)
            if (tokens[1].text == row.name)
                kind = &row;
        if (!kind)
            return fail("unknown socket device kind '" + tokens[1].text + "'");
        std::map<std::string, std::string> options;
        if (!options_of(std::vector<TOKEN>(tokens.begin() + 1, tokens.end()), options))
            return false;
        std::string fault;
        std::unique_ptr<SIM_PARAMETER_TARGET> device = kind->create(options, fault);
        if (!device)
            return fail(fault);
        adapter->set_device(std::move(device));
        return true;
    }

    // ---- Debug-hub nodes: "node KIND type=N version=N instance=N manufacturer=N key=value..." adds a
    // node to the debug hub of the last device.
    bool parse_node(SIM_WORLD& world, const std::vector<TOKEN>& tokens)
    {
        SIM_TAP_DEVICE* device = last_device(world);
        if (!device)
            return fail("a node comes before any device");
        SIM_DEBUG_HUB* hub = device->debug_hub();
        if (!hub)
            return fail("device '" + device->name() + "' carries no debug hub");
        if (tokens.size() < 2 || tokens[1].text.find('=') != std::string::npos)
            return fail("a node needs a node kind");
        SIM_HUB_NODE_DESCRIPTION description;
        description.kind = tokens[1].text;
        if (!sim_is_hub_node_kind(description.kind))
            return fail("unknown node kind '" + description.kind + "'");
        const std::pair<const char*, unsigned*> fields[] = {{"manufacturer", &description.manufacturer},
                                                            {"type", &description.type},
                                                            {"version", &description.version},
                                                            {"instance", &description.instance}};
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            std::string key, value;
            if (!split_pair(tokens[i], key, value))
                return false;
            auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return key == f.first; });
            const DEVICE_KEY* row = find_node_key(description.kind, key);
            if (field == std::end(fields) && !row)
                return fail("unknown key '" + key + "' for a " + description.kind + " node");
            if (row && row->max == 0) {
                description.options[key] = value;
                continue;
            }
            unsigned long long number = 0;
            if (!number_of(key, value, number))
                return false;
            const unsigned long long most = row ? row->max : 0xFF;
            if (number > most)
                return fail(key + " " + value + " is larger than " + sim_hex(most) + ", the most it can be");
            if (row)
                description.options[key] = std::to_string(number);
            else
                *field->second = unsigned(number);
        }
        if (description.kind == "npfl" && description.options.count("part") != 0 &&
            devdb_find_nand_part(description.options["part"].c_str()) == nullptr)
            return fail("unknown NAND part '" + description.options["part"] + "'");
        std::unique_ptr<SIM_HUB_NODE> node = sim_create_hub_node(description);
        if (!node->description_fault().empty())
            return fail(node->description_fault());
        if (!hub->add_node(std::move(node)))
            return fail("the debug hub of '" + device->name() + "' holds no more nodes");
        return true;
    }

    static SIM_TAP_DEVICE* last_device(SIM_WORLD& world)
    {
        if (world.cable_count() == 0)
            return nullptr;
        SIM_CHAIN& chain = world.cable(world.cable_count() - 1).chain();
        return chain.size() == 0 ? nullptr : &chain.device(chain.size() - 1);
    }

    SIM_HARDWARE_FILE_ERROR& m_error;
    // The keys of the line being read.
    std::set<std::string> m_line_keys;
};

// The node lines of a device's debug hub.
void write_hub_nodes(std::ostream& out, SIM_TAP_DEVICE& device)
{
    SIM_DEBUG_HUB* hub = device.debug_hub();
    for (std::size_t n = 0; hub && n < hub->node_count(); ++n) {
        const SIM_HUB_NODE_DESCRIPTION& d = hub->node(n).description();
        out << "node " << d.kind << " manufacturer=" << d.manufacturer << " type=" << d.type << " version=" << d.version
            << " instance=" << d.instance;
        for (const auto& [key, value] : d.options)
            out << " " << key << "=" << value;
        out << "\n";
    }
}

std::string quoted_if_needed(const std::string& text)
{
    if (!text.empty() && text.find_first_of(" \t#\"=") == std::string::npos)
        return text;
    return "\"" + text + "\"";
}


} // namespace

std::string sim_hex(unsigned long long value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llX", value);
    return buffer;
}

std::unique_ptr<SIM_WORLD> sim_parse_hardware_text(const std::string& text, SIM_HARDWARE_FILE_ERROR& error)
{
    error = SIM_HARDWARE_FILE_ERROR{};
    return PARSER(error).parse(text);
}

std::unique_ptr<SIM_WORLD> sim_read_hardware_file(const std::string& path, SIM_HARDWARE_FILE_ERROR& error)
{
    error = SIM_HARDWARE_FILE_ERROR{};
    std::string reason;
    FIO_FILE_READER file;
    if (!file.open(path, &reason)) {
        error.message = "the file cannot be read: " + reason;
        return nullptr;
    }
    if (file.size() > SIM_HARDWARE_FILE_MOST) {
        error.message = "it is " + std::to_string(file.size()) + " bytes, more than a hardware description holds (" +
                        std::to_string(SIM_HARDWARE_FILE_MOST) + ": " + SIM_HARDWARE_FILE_MOST_WHY + ")";
        return nullptr;
    }
    // Read piece by piece as a text: the reading stops at the piece of its first NUL byte, which the
    // line that holds it refuses after the lines before it are read.
    std::size_t size = 0, nul_at = std::string::npos;
    const std::unique_ptr<char[]> text = fio_read_text_buffer(path, &size, &nul_at, &reason);
    if (!text) {
        error.message = "the file cannot be read: " + reason;
        return nullptr;
    }
    std::string lines(text.get(), size);
    if (nul_at != std::string::npos)
        lines += '\0';
    return PARSER(error).parse(lines);
}

std::string sim_write_hardware_text(const SIM_WORLD& world)
{
    std::ostringstream out;
    for (std::size_t c = 0; c < world.cable_count(); ++c) {
        SIM_CABLE& cable = world.cable(c);
        out << "cable \"" << cable.name() << "\" id=" << cable.id() << " pid=" << sim_hex(cable.pid())
            << " features=" << sim_hex(cable.features());
        if (!cable.fixed_tck_supported())
            out << " fixed_tck=0";
        for (const auto& [key, value] : cable.parameters())
            out << " " << key << "=" << value;
        out << "\n";
        if (const SIM_PARAMETER_TARGET* target = cable.parameter_target())
            out << target->describe() << "\n";
        for (std::size_t d = 0; d < cable.chain().size(); ++d) {
            const SIM_DEVICE_DESCRIPTION& description = cable.chain().device(d).description();
            out << "device " << description.kind << " name=" << quoted_if_needed(description.name) << " idcode=" << sim_hex(description.idcode)
                << " ir=" << description.ir_length << " idcode_instruction=" << sim_hex(description.idcode_instruction);
            for (const auto& [key, value] : description.options)
                out << " " << key << "=" << quoted_if_needed(value);
            out << "\n";
            write_hub_nodes(out, cable.chain().device(d));
        }
        if (const SIM_ACTIVE_SERIAL_TARGET* flash = cable.active_serial_target())
            if (const std::string keys = flash->as_description(); !keys.empty())
                out << "active_serial " << keys << "\n";
    }
    return out.str();
}

namespace {

// The embedded default world: one cable with a device of each family the engine serves, in chain
// order, and a serial configuration flash on its active-serial header; then the socket adapters and
// the quad-SPI loader's cable. A part is built by the model kind that registered a default device of
// its name, else by its preferred kind when that is registered, else as a generic TAP with the part's
// IDCODE; `follows` holds the lines after the device (the nodes of its debug hub). The FPGAs that
// carry flash loaders come last, so the earlier positions keep their indexes.
struct DEFAULT_PART
{
    const char* name;
    const char* preferred_kind;
    const char* line;     // the description line after "device <kind> "
    const char* follows;  // lines after the device line, each ending in a newline
};

constexpr DEFAULT_PART k_default_parts[] = {
    {"ar5c10", "generic", "name=ar5c10 idcode=0x020B10DD ir=10 ps_bits=4096", "node pr_ip type=113 version=2 regions=2\n"},
    {"zb2c240", "zebii_cpld", "name=zb2c240 idcode=0x020A10DD ir=10", ""},
    {"ts1s40", "sdm", "name=ts1s40 idcode=0x0341A0DD ir=10", ""},
    {"zb10m08", "flash_fpga", "name=zb10m08 idcode=0x031820DD ir=10", ""},
    {"kq1b64", "kq1_cpld", "name=kq1b64 idcode=0x01700B65 ir=10", ""},
    {"kq2b64", "kq2_cpld", "name=kq2b64 idcode=0x01710B65 ir=10", ""},
    {"kce1", "oskin", "name=kce1 idcode=0x0100A0DD ir=10", ""},
    {"KRN2", "krn2", "name=KRN2 idcode=0x0E0030DD ir=10", ""},
    {"ls3e20", "key_fpga", "name=ls3e20 idcode=0x02C120DD ir=10", ""},
    {"ar5c10", "sram_fpga", "name=ar5c10 idcode=0x020B10DD ir=10", "node sfl type=4 version=1 flash=KRNS1\n"},
    {"ar5c10", "sram_fpga", "name=ar5c10 idcode=0x020B10DD ir=10", "node pfl type=5 version=6 part=10\n"},
    {"ar5c10", "sram_fpga", "name=ar5c10 idcode=0x020B10DD ir=10", "node npfl type=12 part=VN128S08 rba=8\n"},
};

constexpr const char* k_default_active_serial = "active_serial flash=KRNS1\n";

// The in-socket families, each on an adapter cable of its own after the JTAG cable.
constexpr const char* k_default_socket_cables = "cable \"Socket-Config [USB-1]\" features=0x5\n"
                                                "adapter id=0x31\n"
                                                "socket_device krn1 name=krn1c4\n"
                                                "cable \"Socket-KQ2 [USB-2]\" features=0x5\n"
                                                "adapter id=0x21\n"
                                                "socket_device kq2 name=kq2b64\n";

// A loader FPGA with two quad-SPI flashes side by side behind its loader node, on a cable of its own
// so that the main cable's chain stays as the existing chain descriptions describe it.
constexpr const char* k_default_qspi_cable = "cable \"USB-QSPI [USB-3]\" pid=0x6001 features=0x1\n"
                                             "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                             "node qpfl type=11 count=2 mbit=128\n";

std::string name_in_line(const std::string& line)
{
    std::vector<TOKEN> tokens;
    tokenize(line, tokens);
    for (const TOKEN& token : tokens)
        if (token.text.rfind("name=", 0) == 0)
            return token.text.substr(5);
    return "";
}

} // namespace

std::string sim_default_hardware_text()
{
    std::vector<std::pair<std::string, std::string>> registered = sim_model_default_devices();
    std::vector<bool> used(registered.size(), false);
    std::string text = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0xB JtagClock=24000000\n";
    for (const DEFAULT_PART& part : k_default_parts) {
        std::string device = std::string(sim_is_model_kind(part.preferred_kind) ? part.preferred_kind : "generic") +
                             " " + part.line;
        for (std::size_t i = 0; i < registered.size(); ++i)
            if (!used[i] && name_in_line(registered[i].second) == part.name) {
                device = registered[i].first + " " + registered[i].second;
                used[i] = true;
                break;
            }
        text += "device " + device + "\n" + part.follows;
    }
    for (std::size_t i = 0; i < registered.size(); ++i)
        if (!used[i])
            text += "device " + registered[i].first + " " + registered[i].second + "\n";
    return text + k_default_active_serial + k_default_socket_cables + k_default_qspi_cable;
}

std::unique_ptr<SIM_WORLD> sim_load_process_world()
{
    const char* path = std::getenv("PGM_SIM_HARDWARE");
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = (path && *path) ? sim_read_hardware_file(path, error)
                                                       : sim_parse_hardware_text(sim_default_hardware_text(), error);
    std::string state_error;
    if (world && sim_state_load(*world, state_error))
        return world;
    if (world)
        return std::make_unique<SIM_WORLD>();  // the refused state's message is posted
    const char* source = (path && *path) ? path : "(default)";
    MSG_E message;
    if (error.line > 0)
        message.fill_args("Hardware description file %1!s!, line %2!d!: %3!s!/ESIM_BAD_HARDWARE_FILE", source,
                          error.line, error.message);
    else
        message.fill_args("Hardware description file %1!s!: %2!s!/ESIM_BAD_HARDWARE_FILE", source, error.message);
    message.set_id(MSG_SIM_BAD_HARDWARE_FILE);
    message.post();
    return std::make_unique<SIM_WORLD>();
}
