#include "platform/corelib/corelib_reentrant_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace
{

bool taken_from_another_thread(THR_REENTRANT_LOCK& lock)
{
    bool taken = false;
    std::thread([&] {
        taken = lock.try_lock();
        if (taken)
            lock.unlock();
    }).join();
    return taken;
}

TEST(ReentrantLockTest, TheHolderTakesItAgainAndOthersOnlyAfterItsLastRelease)
{
    THR_REENTRANT_LOCK lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock());
    lock.lock();
    EXPECT_FALSE(taken_from_another_thread(lock));
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(taken_from_another_thread(lock));
    lock.unlock();
    EXPECT_TRUE(taken_from_another_thread(lock));
}

// Threads that wait for one another, each taking the lock again inside its hold: no increment is
// lost, and the thread sanitizer sees every access of the counter ordered by the lock.
TEST(ReentrantLockTest, ContendingThreadsEachHoldItAlone)
{
    THR_REENTRANT_LOCK lock;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                std::lock_guard<THR_REENTRANT_LOCK> outer(lock);
                std::lock_guard<THR_REENTRANT_LOCK> inner(lock);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, long(THREADS) * ROUNDS);
}

} // namespace
