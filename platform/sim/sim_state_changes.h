// The one call a model makes when it changed what it keeps (a memory, a key, a fuse, a register
// that lasts): the cable it is driven through is saved at the next save point (sim_state.h). The
// parts models are built from (SIM_MEMORY_ARRAY, SIM_SPARSE_MEMORY, the FPGA's configuration, the
// flashes) make it themselves. Outside a drive call (a test setting a model up) it marks nothing.
#pragma once

void sim_state_changed();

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
