// A lock that the thread holding it may take again (the hardware's lock: held by every JTAG client
// call, and taken again by the same thread inside a call, such as a run of node accesses or a state
// save during a call). Another thread waits.
//
// Every scan of a loader's flash write takes the hardware's lock a few times, so the path without
// contention is inline: one compare-and-swap to take it, one exchange to give it back, and an owner check for
// the re-entrant case. Only a thread that finds it taken sleeps (on the lock word), and only an
// owner that saw a sleeper wakes one. The owner is the POSIX thread handle (0 for nobody: no
// running thread has it), atomic because other threads read it to learn that it is not theirs;
// depth is only touched by the owner.
#pragma once

#include <pthread.h>

#include <atomic>

class THR_REENTRANT_LOCK
{
public:
    constexpr THR_REENTRANT_LOCK() = default;
    THR_REENTRANT_LOCK(const THR_REENTRANT_LOCK&) = delete;
    THR_REENTRANT_LOCK& operator=(const THR_REENTRANT_LOCK&) = delete;

    void lock()
    {
        if (held_here()) {
            ++m_depth;
            return;
        }
        int word = FREE;
        if (!m_word.compare_exchange_strong(word, TAKEN, std::memory_order_acquire))
            wait_for_it(word);
        take();
    }

    bool try_lock()
    {
        if (held_here()) {
            ++m_depth;
            return true;
        }
        int word = FREE;
        if (!m_word.compare_exchange_strong(word, TAKEN, std::memory_order_acquire))
            return false;
        take();
        return true;
    }

    void unlock()
    {
        if (--m_depth != 0)
            return;
        m_owner.store(NOBODY, std::memory_order_relaxed);
        if (m_word.exchange(FREE, std::memory_order_release) == WAITED_FOR)
            m_word.notify_one();
    }

private:
    // The lock word: a thread that had to wait leaves WAITED_FOR, so the owner knows to wake one.
    enum : int { FREE = 0, TAKEN = 1, WAITED_FOR = 2 };
    static constexpr pthread_t NOBODY = 0;

    // Only this thread ever stores its own handle, so a relaxed load tells it whether it holds the lock.
    bool held_here() const { return m_owner.load(std::memory_order_relaxed) == pthread_self(); }

    void take()
    {
        m_owner.store(pthread_self(), std::memory_order_relaxed);
        m_depth = 1;
    }

    // Another thread has it: mark the word as waited for and sleep until the word changes. Having
    // marked it, this thread leaves it marked when it gets the lock, since others may sleep too.
    void wait_for_it(int word)
    {
        if (word != WAITED_FOR)
            word = m_word.exchange(WAITED_FOR, std::memory_order_acquire);
        while (word != FREE) {
            m_word.wait(WAITED_FOR, std::memory_order_relaxed);
            word = m_word.exchange(WAITED_FOR, std::memory_order_acquire);
        }
    }

    std::atomic<int> m_word{FREE};
    std::atomic<pthread_t> m_owner{NOBODY};
    unsigned m_depth = 0;
};
