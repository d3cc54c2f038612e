# The package as a Tcl user meets it: argv is {build-folder chainshell-library probe-library}.
lassign $argv build_dir chainshell_library probe_library
source [file join [file dirname [info script]] check.tcl]

lappend auto_path $build_dir
check "package require" [package require ::pellwin::pgmtcl] 1.0
check "package present" [package present ::pellwin::pgmtcl] 1.0
check "commands" [lsort [info commands ::pellwin::pgmtcl::*]] \
    {::pellwin::pgmtcl::pgmtcl_end_pct ::pellwin::pgmtcl::pgmtcl_send_command ::pellwin::pgmtcl::pgmtcl_start_pct}
namespace import ::pellwin::pgmtcl::*

# A child interpreter loads the library directly.
interp create child
check "load" [child eval [list load $chainshell_library Pgmtcl]] ""
check "load provides" [child eval {package present ::pellwin::pgmtcl}] 1.0
check "load commands" [llength [child eval {info commands ::pellwin::pgmtcl::*}]] 3
interp delete child

check "abbreviated option" [run_captured {pgmtcl_start_pct -ca USB-1 -d 2}] \
    {1 {Programming hardware cable not detected} {}}
check "abbreviated option of send" [run_error {pgmtcl_send_command -cmd_c 0x10}] \
    {1 {Operation failed. No session is started: pgmtcl_start_pct selects a cable and a device first.} {PGMTCL NO_SESSION}}
check "ambiguous option" [lrange [run_captured {pgmtcl_send_command -cmd 0x10}] 0 1] \
    {1 {Ambiguous option -cmd for pgmtcl_send_command: could be -cmd_code, -cmd_param}}
check_match "unknown option" [lindex [run_captured {pgmtcl_start_pct -cmd_code 1}] 1] \
    "Unknown option -cmd_code for pgmtcl_start_pct. Usage: pgmtcl_start_pct -cable <string>*"
check "help" [run_captured {pgmtcl_start_pct -help}] [list 0 {} [join {
    "Usage: pgmtcl_start_pct -cable <string> \[-device_index <unsigned>\]"
    "Options:"
    "  -cable <string>  (required)"
    "      the cable's name, or a start of it that only one cable's name has"
    "  -device_index <unsigned>  (optional)"
    "      the device's position on the cable's JTAG chain, 1 for the first; decimal or 0x hexadecimal; default 1"
    ""} \n]]
check_match "help of send" [lindex [run_captured {pgmtcl_send_command -help}] 2] \
    "*-cmd_code <string>  (required)\n      the mailbox command code: one number, decimal or 0x hexadecimal\n*-cmd_param*separated by blanks, commas or semicolons; at most 2047\n"
check "bad option value" [lindex [run_error {pgmtcl_start_pct -cable x -device_index 1x}] 2] {PGMTCL USAGE}
check "short help of a command without options" [run_captured {pgmtcl_end_pct -h}] \
    [list 0 {} "Usage: pgmtcl_end_pct\n"]

# Unloading takes the commands and the package away again.
unload $chainshell_library
check "unloaded commands" [info commands ::pellwin::pgmtcl::*] ""
check "unloaded package" [catch {package present ::pellwin::pgmtcl}] 1

finish
