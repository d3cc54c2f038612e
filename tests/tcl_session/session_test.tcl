# A Tcl session against a simulated world: argv is {build-folder chainshell-library}.
lassign $argv build_dir chainshell_library
source [file join [file dirname [info script]] .. tcl check.tcl]

# The world: an SDM device at index 2 of the first cable, another alone on the second cable. The
# platform reads the description named by PGM_SIM_HARDWARE when the first cable is looked up.
set world [file join [file normalize [pwd]] session_world_[pid].txt]
set f [open $world w]
puts $f {cable "USB-Zapline [USB-0]" pid=0x6001 features=0xB JtagClock=24000000
device generic name=ar5c10 idcode=0x020B10DD ir=10
device sdm name=ts1s40 idcode=0x0341A0DD ir=10
device generic name=kq1a32 idcode=0x01700A33 ir=10
cable "USB-Zapline [USB-1]" pid=0x6001 features=0x1
device sdm name=ts1s40 idcode=0x0341A0DD ir=10}
close $f
set ::env(PGM_SIM_HARDWARE) $world

lappend auto_path $build_dir
package require ::pellwin::pgmtcl
namespace import ::pellwin::pgmtcl::*

# No device selected yet.
check "send before start" [run_error {pgmtcl_send_command -cmd_code 0x12}] {1 {Operation failed. No session is started: pgmtcl_start_pct selects a cable and a device first.} {PGMTCL NO_SESSION}}

check "start" [run_captured {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 2}] {0 {} {}}
check "chip ID" [run_captured {pgmtcl_send_command -cmd_code 0x12}] \
    {0 {{COMMAND 00000012} {RESPONSE {00002000 89ABCDEF 01234567}}} {}}
check "abbreviated options" [run_captured {pgmtcl_send_command -cmd_c 0x47 -cmd_p 1}] \
    {0 {{COMMAND {00001047 00000001}} {RESPONSE 00000000}} {}}
check "parameters" [run_captured {pgmtcl_send_command -cmd_code 0x5C -cmd_param {0x100000 0}}] \
    {0 {{COMMAND {0000205C 00100000 00000000}} {RESPONSE 00000000}} {}}
check_match "refused command" [run_captured {pgmtcl_send_command -cmd_code 0x7FF}] \
    {1 {Operation failed. Error code 0x001*} {}}

# Bad values are Tcl errors that reach no device.
check "empty code" [lrange [run_captured {pgmtcl_send_command -cmd_code {}}] 0 1] \
    {1 {Invalid cmd_code value. The value cannot be empty.}}
check "bad code" [lrange [run_captured {pgmtcl_send_command -cmd_code zz}] 0 1] {1 {Invalid cmd_code value zz.}}
check "bad parameter" [lrange [run_captured {pgmtcl_send_command -cmd_code 1 -cmd_param {1 x}}] 0 1] \
    {1 {Invalid cmd_param value 1 x}}
check "too many parameters" [run_error [list pgmtcl_send_command -cmd_code 0 -cmd_param [lrepeat 2048 0]]] \
    {1 {Invalid cmd_param value: a mailbox command carries at most 2047 parameter words, not 2048.} {PGMTCL VALUE}}

# A second interpreter has a session of its own on the other cable; the first keeps its device.
interp create child
child eval [list load $chainshell_library Pgmtcl]
check "child start" [child eval {::pellwin::pgmtcl::pgmtcl_start_pct -ca {USB-Zapline [USB-1]}}] {}
check "child send" [child eval {::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x10}] \
    {{COMMAND 00000010} {RESPONSE {00001000 0341A0DD}}}
check "first session unchanged" [lindex [run_captured {pgmtcl_send_command -cmd_code 0x10}] 0] 0
check "child end" [child eval {::pellwin::pgmtcl::pgmtcl_end_pct}] {}
check "child ended" [child eval {catch {::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x10} r; set r}] \
    {Operation failed. No session is started: pgmtcl_start_pct selects a cable and a device first.}
interp delete child
check "first session after the child" [lindex [run_captured {pgmtcl_send_command -cmd_code 0x10}] 0] 0

# Device selection failures are the session's messages.
check "device without SDM" [run_captured {pgmtcl_start_pct -cable USB-Zapline\ \[USB-0\]}] {0 {} {}}
check "send to it" [run_error {pgmtcl_send_command -cmd_code 0x10}] \
    {1 {Operation failed. Requested operation is not supported for the target device at device index 1.} {PGMTCL 22584}}

# A failed start leaves the running session as it was; errorCode carries the message number.
check "start on the SDM" [lindex [run_captured {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -d 2}] 0] 0
foreach {name script expected} {
    "index 0" {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 0}
        {1 {Device index 0 is invalid. The device index must start with 1.} {PGMTCL 22583}}
    "index past the chain" {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -d 4}
        {1 {Device index 4 must be less than device index of physical JTAG chain. Check board or choose legal device index.} {PGMTCL 22585}}
    "the largest index read as signed" {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -d 2147483647}
        {1 {Device index 2147483647 must be less than device index of physical JTAG chain. Check board or choose legal device index.} {PGMTCL 22585}}
    "an index read as negative" {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -d 2147483648}
        {1 {Device index 2147483648 is invalid. The device index must start with 1.} {PGMTCL 22583}}
    "the largest index" {pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -d 4294967295}
        {1 {Device index 4294967295 is invalid. The device index must start with 1.} {PGMTCL 22583}}
    "several cables match" {pgmtcl_start_pct -c USB-Zapline}
        {1 {More than one programming cable found in available hardware list but correct programming cable is not specified} {PGMTCL 22587}}
    "no such cable" {pgmtcl_start_pct -c Ethernet}
        {1 {Programming hardware cable not detected} {PGMTCL 22586}}
    "bad code" {pgmtcl_send_command -cmd_code 0xZZ} {1 {Invalid cmd_code value 0xZZ.} {PGMTCL VALUE}}
    "code wider than the header's 11 bits" {pgmtcl_send_command -cmd_code 0x810}
        {1 {Invalid cmd_code value 0x810.} {PGMTCL VALUE}}
} {
    check $name [run_error $script] $expected
    check "$name keeps the session" [run_error {pgmtcl_send_command -cmd_code 0x10}] \
        {0 {{COMMAND 00000010} {RESPONSE {00001000 0341A0DD}}} {}}
}
check "refused command's errorCode" [lindex [run_error {pgmtcl_send_command -cmd_code 0x7FF}] 2] {PGMTCL SDM 1}

check "restart" [lindex [run_captured {pgmtcl_start_pct -cab {USB-Zapline [USB-0]} -device_i 2}] 0] 0
check "end" [run_captured {pgmtcl_end_pct}] {0 {} {}}
check "send after end" [run_error {pgmtcl_send_command -cmd_code 0x10}] {1 {Operation failed. No session is started: pgmtcl_start_pct selects a cable and a device first.} {PGMTCL NO_SESSION}}

file delete $world
finish
