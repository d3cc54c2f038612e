/*
 * Locks and savers gather in one shared record, and registering the first hooks a handler into
 * atexit. At exit that handler raises a flag that parks threads calling gen_wait_if_exiting, takes
 * the locks for good, then runs the savers. gen_save_now runs the same savers earlier, without
 * taking the registered locks.
 */
#include "platform/corelib/corelib_exit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using SAVER = bool (*)();

struct EXIT_WORK
{
    std::mutex mutex;
    std::vector<std::recursive_mutex*> holds;
    std::vector<SAVER> savers;
    bool registered = false;
    std::atomic<bool> exiting{false};
};

// Never destroyed: the exit handler and the threads still at work as the process ends use it.
EXIT_WORK& exit_work()
{
    static EXIT_WORK* const work = new EXIT_WORK;
    return *work;
}

void run_exit_work()
{
    EXIT_WORK& work = exit_work();
    work.exiting = true;
    std::vector<std::recursive_mutex*> holds;
    std::vector<SAVER> savers;
    {
        // The lists are swapped out so that the mutex is free again before the waits below: a
        // thread holding a registered lock may need it to finish.
        const std::lock_guard<std::mutex> lock(work.mutex);
        holds.swap(work.holds);
        savers.swap(work.savers);
    }
    for (std::recursive_mutex* hold : holds)
        hold->lock();
    for (SAVER save : savers)
        (void)save();
}

template <typename ITEM>
void add_once(std::vector<ITEM>& items, ITEM item)
{
    EXIT_WORK& work = exit_work();
    const std::lock_guard<std::mutex> lock(work.mutex);
    if (std::find(items.begin(), items.end(), item) == items.end())
        items.push_back(item);
    // A failed atexit leaves the flag false, so the next registration tries again.
    if (!work.registered)
        work.registered = std::atexit(run_exit_work) == 0;
}

} // namespace

void gen_at_exit_hold(std::recursive_mutex& lock) { add_once(exit_work().holds, &lock); }

void gen_at_exit_save(bool (*save)()) { add_once(exit_work().savers, save); }

void gen_wait_if_exiting()
{
    if (!exit_work().exiting)
        return;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

bool gen_save_now()
{
    std::vector<SAVER> savers;
    {
        EXIT_WORK& work = exit_work();
        const std::lock_guard<std::mutex> lock(work.mutex);
        savers = work.savers;
    }
    bool saved = true;
    // Calling save() ahead of testing saved lets the later savers run after one fails.
    for (SAVER save : savers)
        saved = save() && saved;
    return saved;
}
