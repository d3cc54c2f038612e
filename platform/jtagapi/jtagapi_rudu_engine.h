// A multi-device JTAG engine over one cable's chain: positions are set up, opened together, and given
// queued instructions and data-register accesses that one scan sends to all of them (the others in
// BYPASS). Every call returns a JTAG-client error code (0 for success).
//
// The queue keeps its instructions and accesses until reset, so a caller can send the same accesses
// again after moving its buffer pointers. Sends and delays are only queued: flush runs them in order
// and returns the first error. Write data is copied when a send is queued; read buffers are filled at
// flush, so a caller keeps them until then.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class RUDU_ENGINE
{
public:
    RUDU_ENGINE(const char* description, HWL_CHAIN* chain, unsigned long element_count, unsigned pack_style);
    ~RUDU_ENGINE();
    RUDU_ENGINE(const RUDU_ENGINE&) = delete;
    RUDU_ENGINE& operator=(const RUDU_ENGINE&) = delete;

    // Marks a position to be opened (family: the device family; claim_type: HWL_CLAIM_TYPE).
    void setup_element(unsigned long position, int family, unsigned claim_type);
    bool is_possible_active(unsigned long position) const;
    // Opens (and locks, by the first opened handle) the set-up positions, or one of them (-1: all).
    HWL_ERROR open_hwl_devices(long position);
    HWL_ERROR close_hwl_devices(long position);

    // Forgets the queued instructions and accesses (-1: of every position).
    void reset(long position);
    void set_instruction(unsigned length, unsigned long value, unsigned long position);
    HWL_ERROR send_instruction(unsigned flags, bool capture);
    // Queues an access of length bits with a zeroed write buffer of bits_written and a read buffer of
    // bits_read (register bits from 0).
    void set_dr_access(unsigned length, unsigned bits_written, unsigned bits_read, unsigned long position,
                       unsigned flags);
    unsigned char* get_element_write_dr_data(unsigned long position);
    unsigned char* get_element_read_dr_data(unsigned long position);
    // The next sends write from / read into the caller's buffer; (0, null) returns to the engine's own.
    void set_dr_write_access_ptr(unsigned bits, const unsigned char* buffer, unsigned long position);
    void set_dr_read_access_ptr(unsigned bits, unsigned char* buffer, unsigned long position);
    HWL_ERROR send_dr(unsigned mode);
    HWL_ERROR delay(unsigned long microseconds);
    HWL_ERROR flush();

private:
    struct ELEMENT
    {
        bool set_up = false;
        unsigned claim_type = HWL_CLAIM_EXCLUSIVE;
        HWL_OPEN* handle = nullptr;
        bool has_instruction = false;
        unsigned long instruction = 0;
        bool has_access = false;
        unsigned length = 0;
        unsigned write_bits = 0;
        unsigned read_bits = 0;
        unsigned own_write_bits = 0;  // the engine's own buffers
        unsigned own_read_bits = 0;
        std::vector<unsigned char> write_data;
        std::vector<unsigned char> read_data;
        const unsigned char* write_pointer = nullptr;
        unsigned char* read_pointer = nullptr;
    };

    ELEMENT* element(unsigned long position);
    HWL_OPEN* first_handle() const;

    using STEP = std::function<HWL_ERROR()>;
    std::vector<STEP> m_queue;

    std::string m_description;
    HWL_CHAIN* m_chain;
    unsigned m_pack_style;
    std::vector<ELEMENT> m_elements;
    HWL_OPEN* m_locked = nullptr;
};
