// A process's Tcl session on the default world's SDM device, its devices' state kept in a folder: the
// world is built from the folder as a new process builds it, and put back empty at the end.
#pragma once

#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_world.h"
#include "support/pgmtcl/tcl_test_interp.h"

#include <fmt/format.h>

#include <memory>
#include <string>

class SDM_STATE_SESSION {
public:
    explicit SDM_STATE_SESSION(const std::string& folder)
    {
        gen_clock_set_virtual(true);
        gen_set_sim_state_folder(folder);
        sim_install_world(nullptr);
        Pgmtcl_Init(m_interp.get());
        m_started = m_interp.eval("::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3") ==
                    TCL_OK;
    }
    ~SDM_STATE_SESSION()
    {
        m_interp.destroy();
        sim_install_world(std::make_unique<SIM_WORLD>());
        gen_set_sim_state_folder("");
    }
    SDM_STATE_SESSION(const SDM_STATE_SESSION&) = delete;
    SDM_STATE_SESSION& operator=(const SDM_STATE_SESSION&) = delete;

    bool started() const { return m_started; }
    TCL_TEST_INTERP& interp() { return m_interp; }
    // The command's result: {COMMAND words} {RESPONSE words}; "" when it failed.
    std::string send(unsigned code, const std::string& params = "")
    {
        std::string script = fmt::format("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code {:#x}", code);
        if (!params.empty())
            script += " -cmd_param {" + params + "}";
        return m_interp.eval(script) == TCL_OK ? m_interp.result() : "";
    }

private:
    TCL_TEST_INTERP m_interp;
    bool m_started = false;
};
