// A Tcl interpreter for in-process tests, and a way to read what is printed to its stdout.
#pragma once

#include <tcl.h>

#include <string>

class TCL_TEST_INTERP {
public:
    TCL_TEST_INTERP()
    {
        Tcl_FindExecutable(nullptr);
        m_interp = Tcl_CreateInterp();
    }
    ~TCL_TEST_INTERP()
    {
        if (m_interp) {
            Tcl_DeleteInterp(m_interp);
        }
    }
    TCL_TEST_INTERP(const TCL_TEST_INTERP&) = delete;
    TCL_TEST_INTERP& operator=(const TCL_TEST_INTERP&) = delete;

    Tcl_Interp* get() const { return m_interp; }

    // Runs a script; returns the Tcl status and leaves the result in result().
    int eval(const std::string& script) { return Tcl_EvalEx(m_interp, script.c_str(), -1, TCL_EVAL_GLOBAL); }
    std::string result() const { return Tcl_GetStringResult(m_interp); }

    // Sends the interpreter's stdout into a variable; printed() returns what arrived since.
    void capture_stdout()
    {
        eval("namespace eval ::capture { variable text {}\n"
             "  proc initialize {handle mode} { return {initialize finalize write} }\n"
             "  proc finalize {handle} {}\n"
             "  proc write {handle data} { append ::capture::text $data; return {} }\n"
             "  namespace export *; namespace ensemble create }\n"
             "chan push stdout ::capture");
    }
    std::string printed() const
    {
        const char* text = Tcl_GetVar(m_interp, "::capture::text", TCL_GLOBAL_ONLY);
        return text ? text : "";
    }

    // Deletes the interpreter now (the destructor then does nothing).
    void destroy()
    {
        Tcl_DeleteInterp(m_interp);
        m_interp = nullptr;
    }

private:
    Tcl_Interp* m_interp = nullptr;
};
