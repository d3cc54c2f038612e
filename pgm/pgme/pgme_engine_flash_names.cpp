// PGME_PROGRAMMER: the names and count of the CFI flashes behind a device, and the NAND flash behind
// one, each from a short-lived loader object over a copy of the caller's chain.
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_npfl_algorithm.h"
#include "pgm/pgme/pgme_pfl_algorithm.h"

namespace
{
// Runs one query on a loader object built for this programmer's cable (none: a null chain and 0).
template <typename QUERY>
auto with_pfl(PGME_PROGRAMMER& programmer, std::vector<PGM_CHAIN_ELEMENT*>& chain, QUERY query)
{
    PGME_JTAG_CHAIN jtag_chain(&chain, nullptr);
    PGME_PFL_ALGORITHM pfl(&programmer, &jtag_chain, programmer.get_chain_id(), int(programmer.get_hwl_hardware_id()),
                           false);
    return query(pfl);
}
} // namespace

std::string PGME_PROGRAMMER::get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    return with_pfl(*this, chain, [&](PGME_PFL_ALGORITHM& pfl) { return pfl.get_cfi_name_string(int(device_index)); });
}

void PGME_PROGRAMMER::get_cfi_name_list(std::vector<std::string>* names, std::vector<PGM_CHAIN_ELEMENT*> chain,
                                        unsigned device_index, unsigned count)
{
    with_pfl(*this, chain, [&](PGME_PFL_ALGORITHM& pfl) {
        pfl.get_cfi_name_list(names, int(device_index), int(count));
        return 0;
    });
}

unsigned PGME_PROGRAMMER::get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    return with_pfl(*this, chain,
                    [&](PGME_PFL_ALGORITHM& pfl) { return unsigned(pfl.get_n_cfi_flash(int(device_index))); });
}

std::string PGME_PROGRAMMER::get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    if (!get_chain_id() || device_index >= chain.size())
        return "";
    PGME_JTAG_CHAIN jtag_chain(&chain, nullptr);
    PGME_NPFL_ALGORITHM nand(this, &jtag_chain, get_chain_id(), int(get_hwl_hardware_id()));
    return nand.get_npfl_device_name(int(device_index));
}
