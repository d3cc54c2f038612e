// The instruction-register lengths of a chain description against the cable's chain. A device
// without an IDCODE is known to the chain by the IR length its description gives alone: a wrong one
// shifts every later instruction into the wrong register, and the run fails far from the cause.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

// When the description names a device without an IDCODE: measures the total IR length of the
// cable's chain (hwl_measure_ir_length, which leaves every TAP in BYPASS) and compares it with the
// lengths the description gives, the hidden TAPs' added. False, after saying on stderr which
// positions are ID-less, the ir= each is given and what the chain leaves for them, when they do not
// add up. True when they do, when the description names no such device, or when the chain cannot
// be measured or compared (the run's own checks report that).
bool pgmrun_ir_lengths_add_up(const HWL_HARDWARE& cable, const std::vector<PGM_CHAIN_ELEMENT*>& chain);

// program-device's chain has no description to give a device without an IDCODE its IR length. When
// the cable's chain has such a device whose length the JTAG server does not know, measures the
// chain's total as pgmrun_ir_lengths_add_up does: when that leaves the length to one such device
// alone, tells the JTAG server (hwl_define_device), says so on stdout and returns true. False, after
// saying on stderr which devices have no IDCODE, why the chain does not tell their lengths and that
// engage takes them (ir=), when it does not. True when there is no such device, or when the chain
// cannot be read or measured (the run's own scan reports that).
bool pgmrun_size_idless_devices(const HWL_HARDWARE& cable);

// The IR length the engine's scan takes for a TAP: the JTAG server's, else the device database's for
// its IDCODE; 0 when neither knows it.
unsigned pgmrun_known_ir_length(const HWL_DEVICE& tap);

// The IR length the measured chain leaves the one device of the cable's chain (`taps`, as
// pgmrun_read_taps gives them) whose length nobody knows (neither the JTAG server nor, by its
// IDCODE, the device database), with or without an IDCODE: measured as pgmrun_size_idless_devices
// measures but told to nobody; 0 when the chain has no such device or does not tell its length
// (several of them, no measure, a length no TAP has).
unsigned long pgmrun_unsized_length(const HWL_HARDWARE& cable, const std::vector<HWL_DEVICE>& taps);

// After a run that failed on the chain's scan (HWL_ERR_BAD_JTAG_CHAIN): says on stderr why the JTAG
// server cannot scan the cable's chain, when a scan again says why (the lengths it knows for the
// chain's TAPs against what the chain measures).
void pgmrun_tell_scan_fault(const HWL_HARDWARE& cable);
