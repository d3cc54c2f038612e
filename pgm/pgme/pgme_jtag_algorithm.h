// PGME_JTAG_ALGORITHM: the base of the algorithms that reach their devices through the run's
// multi-device shifter. It adds the instruction loader (the active devices take one instruction,
// every other device BYPASS, in one shift) and the IDCODE check most of them run at init.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"

class PGME_JTAG_CHAIN;

class PGME_JTAG_ALGORITHM : public PGME_ALGORITHM
{
public:
    // Modes of load_instruction: with the run-test-idle clocks after the instruction, or without.
    static constexpr unsigned MODE_WITH_IDLE = 1;
    static constexpr unsigned MODE_NO_IDLE = 2;

    // Reads the IDCODE of every active device of the range (the whole chain for index -1); the
    // number of devices that match, or 0 at the first one that does not.
    unsigned read_idcode(int device_index, bool display, bool report) override;
    bool set_active_device(int device_index, unsigned op_mask) override;
    // Loads instruction-table entry `instruction` into the active devices and BYPASS into the
    // others; mode 1 adds 16 run-test-idle clocks. `captured` receives the instruction register
    // captured from the first active device.
    virtual bool load_instruction(unsigned instruction, unsigned mode, unsigned long* captured);

protected:
    // The algorithm works on the shifter's chain.
    PGME_JTAG_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain,
                        const char* short_name, const char* description, const char* version,
                        bool quiet_open = false);
    ~PGME_JTAG_ALGORITHM() = default;

    // The flags of the CPLD and configuration-device algorithms: every position of the class's
    // families with an operation mask gets its flags for op_mask (pgme_write_op_flags); for index
    // -1 the active count is every such position. The shifter gets the padding and the flags. True
    // for -1, else when the position is active.
    bool set_claimed_flags(int device_index, unsigned op_mask);

    PGME_JTAG_CHAIN* m_jtag_chain;
};
