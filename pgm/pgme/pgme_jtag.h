// PGME_JTAG_CHAIN: instruction and data shifts of several devices of one JTAG chain in one scan.
//
// An algorithm chooses the positions that take part through the `active` flag of its operation
// flags (set_mask); the JTAG client's multi-device calls put every other device in BYPASS. The
// shifter owns nothing: not the chain, the flags, the handles or the data.
//
// Conventions of the vector forms: a data list holds one entry per chain element in chain order
// (entries of inactive elements are not read); the handle array holds one handle per active
// element, in chain order, as PGME_ALGORITHM::m_open_ids holds them after open_devices. Run-test-idle,
// flush and the captured value use the first handle. The unnamed parameters are accepted and not read.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <vector>

class PGM_BIT_ARRAY;
class PGM_CHAIN_ELEMENT;

class PGME_JTAG_CHAIN
{
public:
    explicit PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    // Over a chain with an algorithm's flag array (null: set_mask before a multi-device shift).
    PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>* chain, PGME_ALG_OP_MASK* mask);
    // Shares the chain and the flags of the original.
    PGME_JTAG_CHAIN(const PGME_JTAG_CHAIN& other) = default;
    virtual ~PGME_JTAG_CHAIN();

    virtual bool load_ir(const std::vector<const PGM_BIT_ARRAY*>& instructions, unsigned, HWL_OPEN** handles,
                         unsigned run_test_idle, unsigned long* captured);
    virtual bool load_ir(const PGM_BIT_ARRAY& instruction, unsigned, HWL_OPEN* handle, unsigned run_test_idle);
    virtual bool load_ir(unsigned n_bits, const unsigned char* bits, unsigned, HWL_OPEN* handle,
                         unsigned run_test_idle);
    virtual bool load_dr(const std::vector<const PGM_BIT_ARRAY*>& data, unsigned, HWL_OPEN** handles,
                         unsigned run_test_idle);
    virtual bool load_dr(const PGM_BIT_ARRAY& data, unsigned, HWL_OPEN* handle, unsigned run_test_idle);
    // Sends n_bits in pieces of chunk_bits (a multiple of 8; 0 sends all bits in one piece), the
    // pieces joined into one scan by the client's continuation flags.
    virtual bool load_dr(unsigned n_bits, const unsigned char* bits, unsigned, HWL_OPEN* handle,
                         unsigned run_test_idle, unsigned chunk_bits);
    // The same, with only the first data_bits of the scan from bits and zeros after them, so that
    // clocks past the data need no room in the caller's buffer.
    virtual bool load_dr_then_zeros(unsigned n_bits, unsigned data_bits, const unsigned char* bits, unsigned,
                                    HWL_OPEN* handle, unsigned run_test_idle, unsigned chunk_bits);
    virtual bool read_dr(const std::vector<PGM_BIT_ARRAY*>& data, bool, unsigned, HWL_OPEN** handles,
                         unsigned run_test_idle);
    virtual bool read_dr(PGM_BIT_ARRAY& data, bool, unsigned, HWL_OPEN* handle, unsigned run_test_idle);
    virtual bool read_dr(unsigned n_bits, unsigned char* bits, bool, unsigned, HWL_OPEN* handle,
                         unsigned run_test_idle);
    // Reads `shifts` registers of bits_per_shift bits from every active device and packs the bits
    // after the first skip_bits of each, scan after scan, into out[position] of the device.
    virtual bool read_dr_loop(unsigned char** out, unsigned char bits_per_shift, HWL_OPEN** handles,
                              unsigned shifts, unsigned skip_bits);
    // Writes `blocks` consecutive blocks of bits_per_shift bits from data[position] of every active
    // device, the client repeating each scan until the devices' two status bits read ready.
    virtual bool load_dr_loop(const unsigned char** data, unsigned char bits_per_shift, HWL_OPEN** handles,
                              unsigned blocks, unsigned run_test_idle);
    virtual bool swap_dr(const std::vector<const PGM_BIT_ARRAY*>& tdi, const std::vector<PGM_BIT_ARRAY*>& tdo,
                         unsigned, HWL_OPEN** handles, unsigned run_test_idle);
    virtual bool swap_dr(const PGM_BIT_ARRAY& tdi, PGM_BIT_ARRAY& tdo, unsigned, HWL_OPEN* handle,
                         unsigned run_test_idle);
    virtual bool swap_dr(unsigned n_bits, const unsigned char* tdi, unsigned char* tdo, unsigned, HWL_OPEN* handle,
                         unsigned run_test_idle);
    virtual void set_padding(unsigned devices_after, unsigned ir_bits_after, unsigned devices_before,
                             unsigned ir_bits_before);
    // The bypassed devices and instruction bits before and after a position; DEFAULT_STATE clears them.
    virtual void set_padding(unsigned position);
    virtual void get_padding(unsigned& devices_after, unsigned& ir_bits_after, unsigned& devices_before,
                             unsigned& ir_bits_before);
    // The flags of the algorithm now using the shifter, indexed by chain position. The array must
    // stay in place while set: an algorithm sets it again after its arrays change.
    virtual void set_mask(PGME_ALG_OP_MASK* mask);
    virtual bool jtag_delay(unsigned microseconds, HWL_OPEN* handle);

    PGM_CHAIN_ELEMENT* operator[](int i) const { return (*m_device_chain)[static_cast<std::size_t>(i)]; }
    const std::vector<PGM_CHAIN_ELEMENT*>* device_chain() const { return m_device_chain; }
    unsigned size() const { return static_cast<unsigned>(m_device_chain->size()); }

private:
    PGME_JTAG_CHAIN& operator=(const PGME_JTAG_CHAIN& other);

    // The chain indexes of the active elements, in chain order.
    void collect_active(std::vector<unsigned>& active) const;
    bool run_test_idle_after(HWL_OPEN* handle, unsigned clocks);
    // The end of a multi-device shift: false when the client's error is reported, else the
    // run-test-idle clocks on the first handle (none when no device is active).
    bool finish_multiple(int error, std::size_t n_active, HWL_OPEN** handles, unsigned clocks);

    const std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    // The chain's elements when the instruction bits before each position were summed
    // (m_ir_bits_to[i]: positions 0 to i - 1): each device's selection reads its padding from them.
    std::vector<const PGM_CHAIN_ELEMENT*> m_summed_elements;
    std::vector<unsigned> m_ir_bits_to;
    PGME_ALG_OP_MASK* m_mask = nullptr;
    [[maybe_unused]] bool m_padding_flag = false;
    unsigned m_devices_after = 0;
    unsigned m_ir_bits_after = 0;
    unsigned m_devices_before = 0;
    unsigned m_ir_bits_before = 0;
    [[maybe_unused]] int m_last = 3;
};
