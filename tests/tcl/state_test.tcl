# The devices' state kept in a folder, seen from tclsh: a command whose changes cannot be kept fails
# with the text and errorCode the README gives. argv: {build-folder chainshell-library state-folder}.
lassign $argv build_dir chainshell_library folder
source [file join [file dirname [info script]] check.tcl]

set ::env(PGM_SIM_STATE) $folder
lappend auto_path $build_dir
package require ::pellwin::pgmtcl
namespace import ::pellwin::pgmtcl::*

check "start" [run_captured {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3}] {0 {} {}}
check "open the quad-SPI flash" [lindex [run_captured {pgmtcl_send_command -cmd_code 0x32}] 0] 0
check "select its chip" [lindex [run_captured {pgmtcl_send_command -cmd_code 0x34 -cmd_param 0}] 0] 0
# A folder stands where the state file is written: what a write to the flash changed cannot be kept.
file mkdir [file join $folder cable-1.state]
check "a change that cannot be kept" [run_error {pgmtcl_send_command -cmd_code 0x39 -cmd_param {0 1 0x12345678}}] \
    {1 {What the command wrote to the device could not be kept.} {PGMTCL STATE}}

finish
