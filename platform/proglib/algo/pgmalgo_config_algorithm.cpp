#include "platform/proglib/algo/pgmalgo_algorithms.h"

namespace {

constexpr uint64_t CONFIG_TIMEOUT_US = 10000000;

// Configuration and partial reconfiguration: the element's bitstream goes to the SDM as one
// configuration stream, a partial one marked as such (the SDM loads it into a region of the design
// it runs and refuses it without a matching design). After a full configuration the chain is read
// again, since a design may add or remove a TAP; a region leaves the chain as it was.
class PGMALGO_CONFIG_ALGORITHM : public PGMALGO_ON_ELEMENT<PGMALGO> {
public:
    using PGMALGO_ON_ELEMENT::PGMALGO_ON_ELEMENT;

protected:
    bool run(PGMALGO_ELEMENT& e) override
    {
        const bool check_conf_done = (e.get_flags() & PGMALGO_FLAG_SKIP_CONF_DONE_CHECK) == 0;
        const bool partial = get_create_args().engine_type == PGMALGO_ENGINE_PR;
        if (!stream_configuration(e.get_bv(), e.get_bv_size(), CONFIG_TIMEOUT_US, check_conf_done, partial))
            return false;
        return partial || update_elements_after_configuration();
    }
};

} // namespace

PGMALGO* pgmalgo_new_config_algorithm(const PGMALGO_CREATE_ARGS& args) { return new PGMALGO_CONFIG_ALGORITHM(args); }
