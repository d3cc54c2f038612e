// The holder of a custom engine's element list: one bare algorithm-library element per chain
// position. The library's custom object keeps the address of that list, so the holder outlives the
// custom object built over it.
#pragma once

#include <vector>

struct HWL_CHAIN;
class PGM_CHAIN_ELEMENT;
class PGMALGO_ELEMENT;

class PGME_UNIFIED_CUSTOM_ALGORITHM
{
public:
    // chain may be null (a simulator stands in for the cable); device_chain may not.
    PGME_UNIFIED_CUSTOM_ALGORITHM(HWL_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* device_chain);
    ~PGME_UNIFIED_CUSTOM_ALGORITHM();
    PGME_UNIFIED_CUSTOM_ALGORITHM(const PGME_UNIFIED_CUSTOM_ALGORITHM&) = delete;
    PGME_UNIFIED_CUSTOM_ALGORITHM& operator=(const PGME_UNIFIED_CUSTOM_ALGORITHM&) = delete;

    // Builds one element per chain position from the devices' JTAG information.
    bool create_pgmalgo_elements();
    void remove_pgmalgo_elements();

    HWL_CHAIN* get_hwl_chain() const { return m_hwl_chain; }
    std::vector<PGMALGO_ELEMENT*>* get_pgmalgo_elements() { return &m_pgmalgo_elements; }

private:
    HWL_CHAIN* m_hwl_chain;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    std::vector<PGMALGO_ELEMENT*> m_pgmalgo_elements;
};
