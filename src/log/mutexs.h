// mutexs: inter-process locks kept in one System V semaphore set keyed by the configuration file.
#pragma once

// Semaphores in the set; lock numbers 1 to 9 are working locks.
constexpr int MRL_MUTEX_COUNT = 10;
// The handle value that means no lock: lock and unlock on it do nothing.
constexpr int MRL_MUTEX_NULL = 0;

// Creates the set on first use (replacing a stale one) and sets *handle to number (0 to 9);
// returns 1, or -1 with a message on standard error and *handle unchanged.
int mrl_mutex_create_ext(int *handle, int number);
// Takes the lock *handle (waits while another process holds it); ends the process on failure.
void mrl_mutex_lock(const char *file, int line, const int *handle);
// Releases the lock *handle; ends the process on failure.
void mrl_mutex_unlock(const char *file, int line, const int *handle);
// Drops one created lock of this process, removes the set when none is left, sets *handle to 0.
void mrl_mutex_destroy(int *handle);

// Call sites name their own file and line for the failure messages.
#define MRL_MUTEX_LOCK(handle) mrl_mutex_lock(__FILE__, __LINE__, &(handle))
#define MRL_MUTEX_UNLOCK(handle) mrl_mutex_unlock(__FILE__, __LINE__, &(handle))
