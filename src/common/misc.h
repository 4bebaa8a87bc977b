// misc: guarded allocation, messages on standard error, error-number texts and the program name.
#pragma once

#include <cstddef>

// The program name, the prefix of every standard-error line; set by main.
extern const char *progname;
// "Qorvane Monitor": the title of the version text and the system-log identity.
extern const char *const title_message;

// Guarded allocation: never returns null. After ten failed attempts it logs a
// critical line naming the calling file and line and exits with status 255.
// Call sites use the macros below, which supply their own file and line.
void *mrl_malloc2(const char *file, int line, void *old, size_t size);
void *mrl_calloc2(const char *file, int line, void *old, size_t count, size_t size);
void *mrl_realloc2(const char *file, int line, void *old, size_t size);
char *mrl_strdup2(const char *file, int line, char *old, const char *text);

// A new block; a non-null old is reported as a caller's fault and left alone.
#define mrl_malloc(old, size) mrl_malloc2(__FILE__, __LINE__, (old), (size))
// A new zeroed block of count elements; old as for mrl_malloc.
#define mrl_calloc(old, count, size) mrl_calloc2(__FILE__, __LINE__, (old), (count), (size))
// old resized (moved when needed); old may be null.
#define mrl_realloc(old, size) mrl_realloc2(__FILE__, __LINE__, (old), (size))
// A new copy of text; old is freed first, so text must not lie inside old.
#define mrl_strdup(old, text) mrl_strdup2(__FILE__, __LINE__, (old), (text))

// Sets the function that takes the allocation guard's critical lines (the log, once
// open); without one they go to standard error as "ERROR: " lines.
void mrl_set_critical_hook(void (*hook)(const char *text));
// Writes "progname [pid]: message" and a line feed to standard error, then flushes it.
void mrl_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "[errno] text" in a buffer of the calling thread that its next call overwrites.
const char *mrl_strerror(int err);
// mrl_strerror of the current errno.
const char *strerror_from_system();
// "[errno] text" as mrl_strerror writes it, into buf of size bytes, for a signal
// handler: no locale, no lock, no allocation. Returns buf.
const char *mrl_strerror_safe(int err, char *buf, size_t size);
