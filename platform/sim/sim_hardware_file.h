// The hardware description file: the simulated cables and their chains for a run of the programs.
//
// A text file, one statement per line; '#' starts a comment; values may be quoted ("...") and
// numbers are decimal or 0x hexadecimal.
//
//   cable "USB-Zapline [USB-0]" pid=0x6001 features=0xB JtagClock=24000000
//   device generic name=ar5c10 idcode=0x020B10DD ir=10 ps_bits=4096
//   device generic name=NOID ir=8                 # no IDCODE (idcode=0 or none)
//   device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE  # a TAP the server hides
//
// A cable line names the cable (quoted) and takes pid, features, id (the identifier
// hwl_find_hardware takes; 1, 2, ... by default) and any further key as a numeric cable parameter
// (JtagClock in Hz, default 24000000; JtagClockAutoAdjust=1 with JtagClockAdjusted=<Hz> makes a chain
// scan lower the clock; MaxShiftLen).
// Each device line adds a device to the last cable, from the cable's TDI towards its TDO: the model
// kind first, then name, idcode, ir, idcode_instruction (default 0x059, the IDCODE instruction of the
// device database's families; it must fit in ir bits) and the numeric keys the kind takes, each with
// its largest value (the table in sim_hardware_file.cpp); any other key is refused. A cable holds at
// most SIM_CHAIN_MAX_DEVICES devices. A file without a cable is refused.
// An active_serial line puts a serial flash on the last cable's active-serial header
// ("active_serial flash=KRNQ256 status=0x1C"; the keys in models/sim_serial_flash.h).
// An adapter line puts an in-socket programming adapter on the last cable, which needs feature 0x4
// ("adapter id=0x21 socket=device open=18"; the keys in models/sim_socket_adapter.h). A socket_device
// line puts a device without a JTAG port in that adapter ("socket_device krn1 name=krn1c4"; the
// keys in the model's header, models/sim_krn1.h).
//
// The file is named by the environment variable PGM_SIM_HARDWARE; without it the embedded default
// world is used. A file that cannot be read or parsed is refused with a message naming the file, the
// line and the fault, and the world then has no cable. A file larger than SIM_HARDWARE_FILE_MOST is
// refused unread, and the reading stops at a NUL byte (a text holds none), which its line refuses.
#pragma once

#include "platform/sim/sim_world.h"

#include <cstddef>
#include <memory>
#include <string>

// The most bytes a hardware description file is read at: room for a thousand device lines, each
// with the most PUF data an SDM device takes (8184 bytes, 16368 hex digits).
constexpr std::size_t SIM_HARDWARE_FILE_MOST = std::size_t(16) << 20;
constexpr const char* SIM_HARDWARE_FILE_MOST_WHY = "room for a thousand device lines, each with the most PUF data "
                                                   "a device takes in hex";

struct SIM_HARDWARE_FILE_ERROR
{
    int line = 0;           // 0 when the fault is not on a line (the file cannot be read)
    std::string message;
};

// A number as a description writes it ("0x1C").
std::string sim_hex(unsigned long long value);

// Parses a description; null with the error filled when it is malformed.
std::unique_ptr<SIM_WORLD> sim_parse_hardware_text(const std::string& text, SIM_HARDWARE_FILE_ERROR& error);
std::unique_ptr<SIM_WORLD> sim_read_hardware_file(const std::string& path, SIM_HARDWARE_FILE_ERROR& error);
// The description of a world (parsing it gives the same cables, devices and parameters).
std::string sim_write_hardware_text(const SIM_WORLD& world);
// The text of the embedded default world: one cable "USB-Zapline [USB-0]" with ar5c10, zb2c240 and
// ts1s40 (an SDM device when the "sdm" kind is registered); a model kind registered with a default
// device takes the place of the part of that name or joins the chain (SIM_MODEL_REGISTRAR).
std::string sim_default_hardware_text();
// The world of a run: the file named by PGM_SIM_HARDWARE, else the default world, with the state
// its devices kept from earlier processes (sim_state.h). A bad file, or a saved state that is
// damaged or made for other hardware, posts the error message and gives an empty world.
std::unique_ptr<SIM_WORLD> sim_load_process_world();
