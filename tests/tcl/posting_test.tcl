# The package's posting rule seen from tclsh, through a test-only extension that posts messages.
lassign $argv build_dir chainshell_library probe_library
source [file join [file dirname [info script]] check.tcl]

lappend auto_path $build_dir
package require ::pellwin::pgmtcl
load $probe_library Pgmtclprobe

set ::keep untouched
check "error becomes the result" [run_captured {pgmtcl_probe_post error {/tmp/50%d.sof}}] \
    {1 {Cannot save or open file /tmp/50%d.sof} {}}
check "information is printed" [run_captured {set ::keep; pgmtcl_probe_post info {6 MHz}}] \
    [list 0 {} "Hardware frequency is auto-adjusted to 6 MHz\n"]

finish
