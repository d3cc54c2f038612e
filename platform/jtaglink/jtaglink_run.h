// Inside the platform: the world's lock as the JTAG client's calls hold it, and runs of calls through
// one device handle under a single hold of it (the debug-hub client's node accesses: the device's
// USER instruction, its data scan, idle clocks).
//
// A step of a run is the hwl_* call of its name, made by the same code: it joins the call log, takes
// an injected fault, counts as a call on the cable, checks the locks and the device, and gives the
// same result. The run only finds once what every call would find again: the world's lock, the
// server of the world, whether the test bench waits for calls, the handle's records and the TAP of
// its device.
#pragma once

#include "platform/jtaglink/jtaglink_server.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// The world's lock held for one client call, or for a run of them, and the server of the world.
class JTL_CALL
{
public:
    JTL_CALL() : lock(jtl_hardware_mutex()) {}
    JTL_CALL(const JTL_CALL&) = delete;
    JTL_CALL& operator=(const JTL_CALL&) = delete;

    // Found on first use, inside the call's own error handling (a new world's server is made then).
    JTL_SERVER& server()
    {
        if (!m_server)
            m_server = &JTL_SERVER::current();
        return *m_server;
    }
    // After the world was unlocked for a while: it may have been replaced meanwhile.
    void relock()
    {
        lock.lock();
        m_server = nullptr;
        m_bench = BENCH::NOT_ASKED;
    }

    // The test-bench hooks of a call made under this hold (JTL_HARDWARE::test_bench). Whether any
    // call needs them is asked once per hold: a fault is armed and the log turned on only between
    // client calls, so a run of calls with neither skips the hooks of every call.
    // No test-bench hook is waiting for the calls of this hold (asked by a call already).
    bool quiet() const { return m_bench == BENCH::QUIET; }

    template <typename DETAIL>
    int test_bench(const char* operation, DETAIL detail)
    {
        if (m_bench == BENCH::QUIET) [[likely]]
            return 0;
        return test_bench_asked(operation, detail);
    }

    std::unique_lock<THR_REENTRANT_LOCK> lock;

private:
    // Out of the callers' way: the hooks build a log line, and a step that runs without them (the
    // bulk of a loader's) then keeps a small frame.
    template <typename DETAIL>
    [[gnu::noinline, gnu::cold]] int test_bench_asked(const char* operation, DETAIL detail)
    {
        if (m_bench == BENCH::NOT_ASKED)
            m_bench = server().hardware().test_bench_armed() ? BENCH::ARMED : BENCH::QUIET;
        return m_bench == BENCH::QUIET ? 0 : server().hardware().test_bench(operation, detail);
    }

    JTL_SERVER* m_server = nullptr;
    enum class BENCH { NOT_ASKED, QUIET, ARMED } m_bench = BENCH::NOT_ASKED;
};

class JTL_HANDLE_RUN : public JTL_CALL
{
public:
    // Holds the world from here to the run's end; the handle may be named later (use).
    explicit JTL_HANDLE_RUN(HWL_OPEN* handle = nullptr) : m_handle(handle) {}

    void use(HWL_OPEN* handle)
    {
        m_handle = handle;
        m_found = FOUND::NOT_YET;
    }

    // The steps, as hwl_access_ir (value form), hwl_access_dr and hwl_run_test_idle.
    HWL_ERROR access_ir(unsigned long value, unsigned long* captured, unsigned flags);
    HWL_ERROR access_dr(unsigned length, unsigned flags, unsigned write_offset, unsigned write_length,
                        const unsigned char* write_bits, unsigned read_offset, unsigned read_length,
                        unsigned char* read_bits);
    HWL_ERROR run_test_idle(unsigned long clocks);
    // Two steps: access_ir(instruction, nullptr, HWL_ACCESS_KEEP_HELD), then a data scan of length
    // bits from tdi into tdo (either may be null), with their results. When the TAP holds the
    // instruction already and no test-bench hook waits, nothing moved between the two steps, so the
    // data step counts its call on the cable and scans without checking again what the first checked.
    HWL_ERROR access_held_dr(unsigned long instruction, unsigned length, const unsigned char* tdi, unsigned char* tdo);

    // The frame of every call through the handle, for the JTAG client's own calls (defined there):
    // the test-bench hooks, the handle, the cable's call count, then work(run, target); a step
    // that drives the chain also checks the locks and that the device answers.
    template <typename DETAIL, typename WORK>
    HWL_ERROR call(const char* operation, DETAIL detail, WORK work);
    template <typename DETAIL, typename WORK>
    HWL_ERROR shift(const char* operation, DETAIL detail, WORK work);

private:
    // Used only by the steps (jtaglink_client.cpp), where it is folded in: a library's own function
    // is otherwise kept out of line.
    inline bool found();

    HWL_OPEN* m_handle;
    enum class FOUND { NOT_YET, YES, NO } m_found = FOUND::NOT_YET;
    JTL_HANDLE_TARGET m_target;
};
