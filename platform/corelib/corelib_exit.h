// What the process does as it ends (exit) while other threads may still be at work: first it takes
// the locks a library's commands hold (and keeps them, so that no command starts or goes on), then
// it runs the savers (the simulated boards' state). Registered in any order, they run in that one;
// each once. A lock registered here must live as long as the process.
#pragma once

#include <mutex>

void gen_at_exit_hold(std::recursive_mutex& lock);
// A saver returns false when it could not save (after posting why).
void gen_at_exit_save(bool (*save)());
// A thread about to take a held lock calls this first: once the process has begun to exit it waits
// there for the end, so that the exit takes the locks at once instead of queuing behind new commands.
void gen_wait_if_exiting();
// Runs the savers now, before the process ends: false when one of them could not save.
bool gen_save_now();
