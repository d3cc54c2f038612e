// What pgmrun cables says about flash and sockets, through the programmer's queries and algorithms:
// the flash behind each FPGA's loader IP and each SDM device, and what sits in a socket adapter;
// and, for engage after a failed run, a missing loader IP and what a socket fault may be.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

#include <string>
#include <vector>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;

// One line per position of the chain (the TAPs the JTAG server hides left out): for an FPGA, the
// flash its loader IP names, or that no loader IP runs in it (not configured with one); for an SDM
// device, its quad-SPI and SD/MMC flash and its status; "" for the other devices.
std::vector<std::string> pgmrun_flash_lines(const HWL_HARDWARE& cable, const std::vector<HWL_DEVICE>& taps);

// What sits in the socket of an adapter cable: "krn1c4 in the socket (silicon ID ...)", or that the
// socket is empty, holds a device turned round or several devices, or what else the adapter and the
// device's identification said.
std::string pgmrun_socket_content(const HWL_HARDWARE& cable);

// The device an adapter cable's socket takes, by the adapter's ID ("krn1c4"); "" when no adapter
// answers or pgmrun does not know its socket.
std::string pgmrun_socket_device(const HWL_HARDWARE& cable);

// What a socket check's message tells of the socket ("a pin in the socket has no continuity: ..."),
// as pgmrun cables says it; "" for a message that tells nothing of the socket.
std::string pgmrun_socket_fault(unsigned message);

// Whether the element's flash operations need a flash loader IP that does not run in its FPGA: a
// child asks for work on a flash behind a loader, and the FPGA's debug hub shows no loader node (or
// no hub: the FPGA is not configured). False when the hub cannot be asked. `position` is the
// element's place on the cable's chain, from 0, hidden TAPs left out.
bool pgmrun_loader_missing(PGME_PROGRAMMER& programmer, const HWL_HARDWARE& cable, PGM_CHAIN_ELEMENT& element,
                           unsigned position);

// Where the FPGAs of the name sit on the cables' JTAG chains, for a file whose flash data go through
// a loader IP in one of them: "ar5c10 is device 1 and 10 of USB-Zapline [USB-0], whose device 10
// runs a serial flash loader now, and device 1 of USB-QSPI [USB-3]"; "" when no chain holds one.
std::string pgmrun_loader_fpga_places(const std::string& device_name);
// Whether a flash loader IP runs in the FPGA at the position (from 0, hidden TAPs left out) of the
// cable's chain now.
bool pgmrun_runs_loader(const HWL_HARDWARE& cable, unsigned position);
