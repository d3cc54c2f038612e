// The one call a model makes when it changed what it keeps (a memory, a key, a fuse, a register
// that lasts): the cable it is driven through is saved at the next save point (sim_state.h). The
// parts models are built from (SIM_MEMORY_ARRAY, SIM_SPARSE_MEMORY, the FPGA's configuration, the
// flashes) make it themselves. Outside a drive call (a test setting a model up) it marks nothing.
#pragma once

namespace sim_detail
{
// The cable whose drive call runs on this thread (SIM_STATE_CHANGES_GO_TO): what the models mark
// changed is its. Constant-initialised, so a use needs no check that it was set up.
extern constinit thread_local bool* t_changes;
} // namespace sim_detail

// Inline: a flash model marks a change on every word it programs.
inline void sim_state_changed()
{
    if (sim_detail::t_changes)
        *sim_detail::t_changes = true;
}

// Sets a value the model keeps (a flag, a status word, a key), marking the change when it is one:
// a model that sets the same value again, as on every reset, changes nothing.
template <typename VALUE, typename NEW>
void sim_keep(VALUE& kept, const NEW& value)
{
    if (kept == value)
        return;
    kept = value;
    sim_state_changed();
}
