/*
 * Keeps the data of one device and settles who frees it. Flash and fuse bank descriptions pass to
 * unique pointers when added, while key and PUF input data are raw arrays that the setters and the
 * destructor overwrite and free by hand.
 */
#include "platform/proglib/algo/pgmalgo_element.h"

#include <cstring>

PGMALGO_ELEMENT::PGMALGO_ELEMENT(unsigned long family, unsigned long device, const PGMALGO_JTAG_INFO& jtag_info,
                                 unsigned index, unsigned long, void*)
    : m_family(family), m_device(device), m_jtag_info(jtag_info), m_index(index)
{
}

PGMALGO_ELEMENT::PGMALGO_ELEMENT(std::string name, unsigned long family, unsigned long device, unsigned long index)
    : m_dev_name(std::move(name)), m_family(family), m_device(device), m_index(unsigned(index))
{
}

namespace {
// Key and PUF data are secrets: overwritten before the memory goes back.
void release_secret(uint8_t* data, uint64_t n)
{
    // A plain memset just before the delete could be dropped as a dead store; explicit_bzero is
    // not.
    if (data && n)
        explicit_bzero(data, n);
    delete[] data;
}
} // namespace

PGMALGO_ELEMENT::~PGMALGO_ELEMENT()
{
    release_secret(m_key_bv, m_key_bv_size);
    // The wipe has to come before the delete, while the buffer still exists.
    m_puf_info.wipe();
    delete[] m_puf_info.get_bv();
}

void PGMALGO_ELEMENT::build(unsigned long family, unsigned long device, const PGMALGO_JTAG_INFO& jtag_info)
{
    m_family = family;
    m_device = device;
    m_jtag_info = jtag_info;
    // With zero here get_idcode falls back to the code in the new JTAG information instead of an
    // earlier override.
    m_idcode = 0;
    m_partial_init = false;
}

void PGMALGO_ELEMENT::set_key_bv_and_size(uint8_t* data, uint64_t n)
{
    // Handing over the buffer already held just updates the size; releasing it would leave
    // m_key_bv pointing at freed memory.
    if (data != m_key_bv)
        release_secret(m_key_bv, m_key_bv_size);
    m_key_bv = data;
    m_key_bv_size = n;
}

void PGMALGO_ELEMENT::add_flash_info(PGMALGO_FLASH_INFO* info)
{
    if (info)
        m_flash_infos.emplace_back(info);
}

PGMALGO_FLASH_INFO* PGMALGO_ELEMENT::get_flash_info(unsigned i) const
{
    return i < m_flash_infos.size() ? m_flash_infos[i].get() : nullptr;
}

void PGMALGO_ELEMENT::add_fuse_bank_info(PGMALGO_FUSE_BANK_INFO* bank)
{
    if (bank)
        m_fuse_banks.emplace_back(bank);
}

PGMALGO_FUSE_BANK_INFO* PGMALGO_ELEMENT::get_fuse_bank_info(unsigned i) const
{
    return i < m_fuse_banks.size() ? m_fuse_banks[i].get() : nullptr;
}

void PGMALGO_ELEMENT::set_puf_info(const PGMALGO_PUF_INFO& info)
{
    if (info.get_bv() != m_puf_info.get_bv()) {
        m_puf_info.wipe();
        delete[] m_puf_info.get_bv();
    }
    m_puf_info = info;
}
