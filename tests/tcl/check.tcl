# Tiny check helpers shared by the scripts: [check name got expected], then [finish].
set ::failures 0
set ::checks 0

proc check {name got expected} {
    incr ::checks
    if {$got ne $expected} {
        incr ::failures
        puts "FAIL: $name\n  got:      [list $got]\n  expected: [list $expected]"
    }
}

proc check_match {name got pattern} {
    incr ::checks
    if {![string match $pattern $got]} {
        incr ::failures
        puts "FAIL: $name\n  got:     [list $got]\n  pattern: [list $pattern]"
    }
}

# Runs a script with stdout captured; returns {status result printed}.
namespace eval ::capture {
    variable text {}
    proc initialize {handle mode} { return {initialize finalize write} }
    proc finalize {handle} {}
    proc write {handle data} { append ::capture::text $data; return {} }
    namespace export *
    namespace ensemble create
}
proc run_captured {script} {
    set ::capture::text {}
    chan push stdout ::capture
    set status [catch {uplevel #0 $script} result]
    chan pop stdout
    return [list $status $result $::capture::text]
}

# Runs a script; returns {status result errorCode}.
proc run_error {script} {
    set status [catch {uplevel #0 $script} result options]
    set code [expr {[dict exists $options -errorcode] ? [dict get $options -errorcode] : {}}]
    return [list $status $result $code]
}

proc finish {} {
    if {$::failures} {
        puts "$::failures of $::checks checks failed"
        exit 1
    }
    puts "$::checks checks passed"
    exit 0
}
