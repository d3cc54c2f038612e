/*
 * Takes a snapshot of a cable's physical chain and keeps a whole-chain handle with it. open_chain
 * locks, reads, opens and unlocks in one go, so the stored records and the handle come from one
 * locked period. get_chain_info then hands out copies of the snapshot without touching the cable.
 * Closing clears handle and records together, and reopening or destroying the object closes first.
 */
#include "platform/jtagapi/jtagapi_rudu_manual.h"

#include "platform/jtagapi/jtagapi_rudu.h"

#include <algorithm>

RUDU_MANUAL::RUDU_MANUAL(const std::string& client_name, HWL_CHAIN* chain) : m_client_name(client_name), m_chain(chain) {}

RUDU_MANUAL::~RUDU_MANUAL() { close_chain(); }

bool RUDU_MANUAL::open_chain(const std::string& client_name)
{
    close_chain();
    m_client_name = client_name;
    if (hwl_lock_chain(m_chain, RUDU::LOCK_TIMEOUT_MS) != HWL_OK)
        return false;
    unsigned long count = 0;
    // Asks with no buffer: a chain with TAPs answers HWL_ERR_NEED_BUFFER and sets count, while an
    // empty one answers HWL_OK and skips the second read.
    HWL_ERROR result = hwl_read_tap_chain(m_chain, &count, nullptr, true);
    std::vector<HWL_DEVICE> records(count);
    if (result == HWL_ERR_NEED_BUFFER)
        result = hwl_read_tap_chain(m_chain, &count, records.data(), true);
    if (result == HWL_OK)
        result = hwl_open_entire_device_chain(m_chain, &m_open, 1, m_client_name.c_str());
    // Unlocks before the result is looked at, so a failed read or open leaves no lock behind.
    RUDU::unlock_chain(m_chain);
    if (result != HWL_OK) {
        m_open = nullptr;
        return false;
    }
    records.resize(std::min<std::size_t>(records.size(), count));
    for (const HWL_DEVICE& record : records)
        m_taps.push_back(RUDU_TAP_INFO{record.idcode, record.ir_length,
                                       (record.features & HWL_DEVICE_FEATURE_DUMMY) != 0, record.name});
    return true;
}

RUDU_TAP_INFO* RUDU_MANUAL::get_chain_info(unsigned long* tap_count, unsigned long* device_count) const
{
    if (!m_open || !tap_count || !device_count)
        return nullptr;
    *tap_count = static_cast<unsigned long>(m_taps.size());
    *device_count = static_cast<unsigned long>(
        std::count_if(m_taps.begin(), m_taps.end(), [](const RUDU_TAP_INFO& tap) { return !tap.is_dummy; }));
    // At least one element, so an empty chain still gives a non-null pointer.
    RUDU_TAP_INFO* copy = new RUDU_TAP_INFO[m_taps.size() ? m_taps.size() : 1];
    std::copy(m_taps.begin(), m_taps.end(), copy);
    return copy;
}

void RUDU_MANUAL::close_chain()
{
    if (m_open)
        RUDU::close_device(m_open);
    m_open = nullptr;
    m_taps.clear();
}
