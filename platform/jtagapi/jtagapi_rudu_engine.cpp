/*
 * Drives several devices of one JTAG chain together, with one element per position holding its
 * handle, instruction and data-register access. The usual order is setup_element,
 * open_hwl_devices, the set_ calls, the send_ calls and delay, then flush. The send_ calls and
 * delay only append steps to m_queue; flush runs them in order, so hardware errors and read data
 * appear there. Queued scans keep raw handles and read pointers, so flush before closing devices
 * or releasing read buffers.
 */
#include "platform/jtagapi/jtagapi_rudu_engine.h"

#include "platform/jtagapi/jtagapi_rudu.h"

#include <algorithm>
#include <memory>

namespace {

// Whether a position argument (-1: every position) takes in the element at p.
bool takes_in(long position, std::size_t p) { return position < 0 || std::size_t(position) == p; }

} // namespace

// The number of elements is fixed here, with positions counted from 0. The chain is borrowed:
// nothing in the class closes it.
RUDU_ENGINE::RUDU_ENGINE(const char* description, HWL_CHAIN* chain, unsigned long element_count, unsigned pack_style)
    : m_description(description ? description : ""), m_chain(chain), m_pack_style(pack_style), m_elements(element_count)
{
}

// Steps still queued are dropped, not run.
RUDU_ENGINE::~RUDU_ENGINE() { close_hwl_devices(-1); }

// Null beyond the last position makes the setters ignore such a position silently.
RUDU_ENGINE::ELEMENT* RUDU_ENGINE::element(unsigned long position)
{
    return position < m_elements.size() ? &m_elements[position] : nullptr;
}

// The lowest open position stands for the whole engine in locking, delays and the final flush.
HWL_OPEN* RUDU_ENGINE::first_handle() const
{
    for (const ELEMENT& e : m_elements)
        if (e.handle)
            return e.handle;
    return nullptr;
}

void RUDU_ENGINE::setup_element(unsigned long position, int family, unsigned claim_type)
{
    if (ELEMENT* e = element(position)) {
        e->set_up = true;
        e->claim_type = claim_type;
    }
}

bool RUDU_ENGINE::is_possible_active(unsigned long position) const
{
    return position < m_elements.size() && m_elements[position].set_up;
}

// Elements that already have a handle are skipped, so a repeated call opens just what is missing.
// After a failure the devices opened earlier in the loop stay open until close_hwl_devices or the
// destructor.
HWL_ERROR RUDU_ENGINE::open_hwl_devices(long position)
{
    if (HWL_ERROR locked = hwl_lock_chain(m_chain, RUDU::LOCK_TIMEOUT_MS))
        return locked;
    HWL_ERROR result = HWL_OK;
    for (std::size_t p = 0; p < m_elements.size() && result == HWL_OK; ++p) {
        ELEMENT& e = m_elements[p];
        if (!e.set_up || e.handle || !takes_in(position, p))
            continue;
        result = hwl_open_device(m_chain, p, &e.handle, nullptr, 0, m_description.c_str());
        if (result != HWL_OK)
            e.handle = nullptr;
    }
    // Reached after a failed open as well, so the chain lock is not left held.
    RUDU::unlock_chain(m_chain);
    // One device lock serves all elements. It is taken again here if the device that carried it
    // was closed in the meantime.
    if (result == HWL_OK && !m_locked) {
        m_locked = first_handle();
        if (m_locked) {
            result = hwl_lock(m_locked, RUDU::LOCK_TIMEOUT_MS, m_pack_style);
            if (result != HWL_OK)
                m_locked = nullptr;
        }
    }
    return result;
}

HWL_ERROR RUDU_ENGINE::close_hwl_devices(long position)
{
    HWL_ERROR result = HWL_OK;
    for (std::size_t p = 0; p < m_elements.size(); ++p) {
        ELEMENT& e = m_elements[p];
        if (!e.handle || !takes_in(position, p))
            continue;
        // The lock must be released while its handle is still open. Clearing m_locked lets the
        // next open_hwl_devices lock another device.
        if (e.handle == m_locked) {
            hwl_unlock(m_locked);
            m_locked = nullptr;
        }
        // A failed close does not stop the loop: the remaining devices are still closed, the first
        // error is returned, and the handle is forgotten either way so that it is not closed
        // twice.
        HWL_ERROR closed = hwl_close_device(e.handle);
        if (result == HWL_OK)
            result = closed;
        e.handle = nullptr;
    }
    return result;
}

// Handles, set-up marks and queued steps survive a reset. The buffers are zeroed but keep their
// size, so a queued read into them still has a valid target.
void RUDU_ENGINE::reset(long position)
{
    for (std::size_t p = 0; p < m_elements.size(); ++p) {
        if (!takes_in(position, p))
            continue;
        ELEMENT& e = m_elements[p];
        e.has_instruction = false;
        e.has_access = false;
        std::fill(e.write_data.begin(), e.write_data.end(), 0);  // they may have held key words
        std::fill(e.read_data.begin(), e.read_data.end(), 0);
        e.write_pointer = nullptr;
        e.read_pointer = nullptr;
    }
}

void RUDU_ENGINE::set_instruction(unsigned length, unsigned long value, unsigned long position)
{
    if (ELEMENT* e = element(position)) {
        e->has_instruction = true;
        e->instruction = value;
    }
}

// An instruction stays set until reset, so a second call sends it again. The step holds copies of
// the handles and values, so a later set_instruction does not alter it. A missing handle is
// reported before anything is queued.
HWL_ERROR RUDU_ENGINE::send_instruction(unsigned flags, bool capture)
{
    std::vector<HWL_OPEN*> handles;
    std::vector<unsigned long> values;
    for (ELEMENT& e : m_elements)
        if (e.has_instruction) {
            if (!e.handle)
                return HWL_ERR_INVALID_HANDLE;
            handles.push_back(e.handle);
            values.push_back(e.instruction);
        }
    m_queue.push_back([handles, values] {
        return hwl_access_ir_multiple(unsigned(handles.size()), handles.data(), values.data(), nullptr);
    });
    return HWL_OK;
}

// Buffer sizes round up to whole bytes: 12 bits need (12 + 7) / 8 = 2 bytes, and 0 bits leave the
// buffer empty. Resizing can move the read buffer, so flush a queued read into it before calling
// this again for the same position.
void RUDU_ENGINE::set_dr_access(unsigned length, unsigned bits_written, unsigned bits_read, unsigned long position,
                                unsigned flags)
{
    if (ELEMENT* e = element(position)) {
        e->has_access = true;
        e->length = length;
        e->write_bits = e->own_write_bits = bits_written;
        e->read_bits = e->own_read_bits = bits_read;
        e->write_data.assign((bits_written + 7) / 8, 0);
        e->read_data.assign((bits_read + 7) / 8, 0);
        e->write_pointer = nullptr;
        e->read_pointer = nullptr;
    }
}

// The pointer holds until the next set_dr_access for the position. Fill the buffer before send_dr,
// which copies it.
unsigned char* RUDU_ENGINE::get_element_write_dr_data(unsigned long position)
{
    ELEMENT* e = element(position);
    return (e && e->has_access && !e->write_data.empty()) ? e->write_data.data() : nullptr;
}

unsigned char* RUDU_ENGINE::get_element_read_dr_data(unsigned long position)
{
    ELEMENT* e = element(position);
    return (e && e->has_access && !e->read_data.empty()) ? e->read_data.data() : nullptr;
}

// A null buffer goes back to the element's own data and bit count. The caller's buffer is read
// during send_dr and may be released after that.
void RUDU_ENGINE::set_dr_write_access_ptr(unsigned bits, const unsigned char* buffer, unsigned long position)
{
    if (ELEMENT* e = element(position)) {
        e->write_pointer = buffer;
        e->write_bits = buffer ? bits : e->own_write_bits;
    }
}

// Unlike a write buffer, this one is filled when flush runs the scan, so it must live until then.
void RUDU_ENGINE::set_dr_read_access_ptr(unsigned bits, unsigned char* buffer, unsigned long position)
{
    if (ELEMENT* e = element(position)) {
        e->read_pointer = buffer;
        e->read_bits = buffer ? bits : e->own_read_bits;
    }
}

HWL_ERROR RUDU_ENGINE::send_dr(unsigned mode)
{
    // One queued scan: the handles, lengths and read targets as they stand now, and a copy of the
    // bits to write.
    struct SCAN
    {
        std::vector<HWL_OPEN*> handles;
        std::vector<unsigned> lengths, write_offsets, write_lengths, read_offsets, read_lengths;
        std::vector<std::vector<unsigned char>> write_copies;
        std::vector<unsigned char*> reads;
    };
    // Shared ownership lets the step wipe the write copies in place, and copying the step does not
    // duplicate the bits.
    auto scan = std::make_shared<SCAN>();
    for (ELEMENT& e : m_elements) {
        if (!e.has_access)
            continue;
        if (!e.handle)
            return HWL_ERR_INVALID_HANDLE;
        scan->handles.push_back(e.handle);
        scan->lengths.push_back(e.length);
        scan->write_offsets.push_back(0);
        scan->read_offsets.push_back(0);
        const unsigned char* write = e.write_pointer ? e.write_pointer : e.write_data.data();
        unsigned char* read = e.read_pointer ? e.read_pointer : e.read_data.data();
        // Without a buffer the length is forced to 0, which also makes the copy below an empty
        // range.
        const unsigned write_bits = write ? e.write_bits : 0;
        scan->write_lengths.push_back(write_bits);
        scan->read_lengths.push_back(read ? e.read_bits : 0);
        scan->write_copies.emplace_back(write, write + (write_bits + 7) / 8);
        scan->reads.push_back(read);
    }
    m_queue.push_back([scan] {
        std::vector<const unsigned char*> writes;
        for (const auto& copy : scan->write_copies)
            writes.push_back(copy.empty() ? nullptr : copy.data());
        HWL_ERROR result = hwl_access_dr_multiple(
            unsigned(scan->handles.size()), 0, scan->handles.data(), scan->lengths.data(), scan->write_offsets.data(),
            scan->write_lengths.data(), writes.data(), scan->read_offsets.data(), scan->read_lengths.data(),
            scan->reads.data());
        for (auto& copy : scan->write_copies)
            std::fill(copy.begin(), copy.end(), 0);  // the bits may be key words
        return result;
    });
    return HWL_OK;
}

HWL_ERROR RUDU_ENGINE::delay(unsigned long microseconds)
{
    if (!first_handle())
        return HWL_ERR_INVALID_HANDLE;
    // The handle is looked up again when the step runs, because the device open now may be closed
    // by then.
    m_queue.push_back([this, microseconds] {
        HWL_OPEN* handle = first_handle();
        return handle ? hwl_delay(handle, microseconds) : HWL_ERR_INVALID_HANDLE;
    });
    return HWL_OK;
}

// The first error ends the run: later steps are discarded, not kept for another flush.
HWL_ERROR RUDU_ENGINE::flush()
{
    std::vector<STEP> queue;
    // Swapping empties m_queue first, so no step can run twice, whatever the outcome.
    queue.swap(m_queue);
    HWL_ERROR result = HWL_OK;
    for (STEP& step : queue)
        if (result == HWL_OK)
            result = step();
    // With no open device the final hardware flush is skipped, and an empty queue then gives
    // HWL_OK.
    HWL_OPEN* handle = first_handle();
    if (result == HWL_OK && handle)
        result = hwl_flush(handle);
    return result;
}
