// The thread service: mutexes, sleeping, and loading a library and finding its functions.
#pragma once

#include <string>

struct THR_MUTEX_IMPL;
using THR_MUTEX = THR_MUTEX_IMPL*;

THR_MUTEX thr_mutex_create();
void thr_mutex_destroy(THR_MUTEX mutex);
void thr_mutex_lock(THR_MUTEX mutex);
void thr_mutex_unlock(THR_MUTEX mutex);

// Sleeps on the platform clock (instant, and advancing virtual time, when the clock is virtual).
void thr_sleep_ms(unsigned milliseconds);
void thr_sleep_us(unsigned long long microseconds);

// Dynamic libraries. thr_drl_is_loadable returns 1 when the file exists and loads, 0 otherwise. A
// program that carries all its code (pgmrun) loads none: each load fails, and the error says why.
using THR_DRL_HANDLE = void*;
int thr_drl_is_loadable(const std::string& path);
THR_DRL_HANDLE thr_drl_load(const std::string& path);
void thr_drl_unload(THR_DRL_HANDLE handle);
// The text of the last loader error of this thread ("" when none).
std::string thr_drl_get_error();
void* thr_drl_find_function(THR_DRL_HANDLE handle, const std::string& name);
