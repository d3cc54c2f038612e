// The programmer's serial-flash name query: a short-lived serial flash loader names the flash.
#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_sfl_algorithm.h"

std::string PGME_PROGRAMMER::get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    std::vector<PGM_CHAIN_ELEMENT*>* view = get_device_chain_with_dummy_jtag_bit("SFL Rudu Engine", &chain, get_chain_id());
    std::string name;
    {
        PGME_SFL_ALGORITHM sfl(this, view, get_chain_id(), unsigned(get_hwl_hardware_id()));
        sfl.set_enhanced(true);
        unsigned silicon_id = 0, jedec_id = 0;
        const unsigned position = unsigned(get_tap_position_in_chain_with_dummy_jtag_bit(view, device_index));
        name = sfl.read_flash_device_name(position, &silicon_id, &jedec_id);
    }
    delete_device_chain_with_dummy_jtag_bit(view);
    if (!name.empty())
        pgme_debug_print(2, "%s", safe_format("Generic flash name = %s", name).c_str());
    return name;
}
