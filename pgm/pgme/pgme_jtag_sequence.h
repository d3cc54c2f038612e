// PGME_JTAG_SEQUENCE: the fixed order in which a JTAG run (modes 1 and 2) builds the algorithm
// objects and calls their stages over one working chain.
//
// Each algorithm class has one calling block, a member function, called from run() at its place in
// the order; its object lives in a member and is destroyed by destroy_objects() in the order given
// there. A stage runs only while the run is still ok and the algorithm serves a device for the
// stage's operation mask; a failure skips every later stage of every later algorithm (their objects
// are still built and their devices counted). Adding an algorithm class means: a member for its
// object, its block at its place in run(), and its entries in close_on_failure() and
// destroy_objects().
#pragma once

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_io_types.h"

#include <memory>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGME_ALGORITHM;
class PGME_ASC_ALGORITHM;
class PGME_JTAG_CHAIN;
class PGME_JTAG_SRAM_ALGORITHM;
class PGME_PROGRAMMER;

class PGME_JTAG_SEQUENCE
{
public:
    // jtag_chain is the run's shifter; the sequence may replace it when the chain changes.
    PGME_JTAG_SEQUENCE(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                       std::unique_ptr<PGME_JTAG_CHAIN>& jtag_chain, bool two_pass, unsigned long* status);
    ~PGME_JTAG_SEQUENCE();
    PGME_JTAG_SEQUENCE(const PGME_JTAG_SEQUENCE&) = delete;
    PGME_JTAG_SEQUENCE& operator=(const PGME_JTAG_SEQUENCE&) = delete;

    // Runs every block in order, closes the devices on failure, posts the summary message and
    // destroys the objects; the run's result.
    bool run();

private:
    // The standard gate: the number of devices the algorithm serves for the stage's mask, or 0 when
    // the run has failed; the stage runs when it is not 0.
    unsigned gate(PGME_ALGORITHM& algorithm, unsigned op_mask);

    // Blocks, in the order run() calls them.
    void run_sram();
    void run_active_serial();
    void end_stages();
    void close_on_failure();
    void destroy_objects();

    PGME_PROGRAMMER& m_programmer;
    PGM_PROGRAMMING_MODE m_mode;
    std::vector<PGM_CHAIN_ELEMENT*>& m_chain;
    std::unique_ptr<PGME_JTAG_CHAIN>& m_jtag_chain;
    HWL_CHAIN* m_cable_chain;
    bool m_two_pass;
    unsigned long* m_status;
    bool m_ok = true;

    std::unique_ptr<PGME_JTAG_SRAM_ALGORITHM> m_sram;
    std::unique_ptr<PGME_ASC_ALGORITHM> m_asc;
};
