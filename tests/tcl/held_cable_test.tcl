# A cable another process holds (its state folder's lock), seen from tclsh: a session's start is
# refused with the engine's "Device chain in use", the cable and who holds it, as pgmrun says them.
# argv: {build-folder chainshell-library state-folder holder}.
lassign $argv build_dir chainshell_library folder holder
source [file join [file dirname [info script]] check.tcl]

set ::env(PGM_SIM_STATE) $folder
lappend auto_path $build_dir
package require ::pellwin::pgmtcl
namespace import ::pellwin::pgmtcl::*

check "a start on the held cable" [run_error {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3}] \
    [list 1 "Device chain in use: cable USB-Zapline \[USB-0\] is in use by $holder" {PGMTCL 209035}]

finish
