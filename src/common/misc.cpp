// misc: guarded allocation, messages on standard error, error-number texts and the program name.
#include "common/misc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/str.h"

const char *progname = nullptr;
const char *const title_message = "Qorvane Monitor";

// Per thread: the delivery thread and the cycle each get their own text.
static thread_local char error_text[1024];

static constexpr int ALLOC_ATTEMPTS = 10;

static void (*critical_hook)(const char *text) = nullptr;

void mrl_set_critical_hook(void (*hook)(const char *text))
{
  critical_hook = hook;
}

// A critical line of the allocation guard: through the log once it has one, else on
// standard error as the log writes it before it is opened. Formatted on the stack:
// the allocator may be what failed.
__attribute__((format(printf, 1, 2))) static void critical(const char *fmt, ...)
{
  char text[1024];
  va_list args;
  va_start(args, fmt);
  mrl_vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (critical_hook != nullptr)
    critical_hook(text);
  else
    mrl_error("ERROR: %s", text);
}

[[noreturn]] static void out_of_memory(const char *file, int line, const char *what, size_t bytes)
{
  critical("[file:%s,line:%d] %s: out of memory. Requested %u bytes.", file, line, what,
             static_cast<unsigned>(static_cast<uint32_t>(bytes)));
  exit(255);
}

static void report_old(const char *file, int line, const char *what, const void *old)
{
  if (old != nullptr)
    critical("[file:%s,line:%d] %s: allocating already allocated memory. Please report this to Merlon developers.",
               file, line, what);
}

void *mrl_malloc2(const char *file, int line, void *old, size_t size)
{
  report_old(file, line, "mrl_malloc", old);
  if (size == 0)
    size = 1;
  for (int i = 0; i < ALLOC_ATTEMPTS; i++) {
    if (void *p = malloc(size))
      return p;
  }
  out_of_memory(file, line, "mrl_malloc", size);
}

void *mrl_calloc2(const char *file, int line, void *old, size_t count, size_t size)
{
  report_old(file, line, "mrl_calloc", old);
  if (count == 0)
    count = 1;
  if (size == 0)
    size = 1;
  for (int i = 0; i < ALLOC_ATTEMPTS; i++) {
    if (void *p = calloc(count, size))
      return p;
  }
  out_of_memory(file, line, "mrl_calloc", count * size);
}

void *mrl_realloc2(const char *file, int line, void *old, size_t size)
{
  if (size == 0)
    size = 1;
  for (int i = 0; i < ALLOC_ATTEMPTS; i++) {
    if (void *p = realloc(old, size))
      return p;
  }
  out_of_memory(file, line, "mrl_realloc", size);
}

char *mrl_strdup2(const char *file, int line, char *old, const char *text)
{
  free(old);
  for (int i = 0; i < ALLOC_ATTEMPTS; i++) {
    if (char *p = strdup(text))
      return p;
  }
  out_of_memory(file, line, "mrl_strdup", strlen(text) + 1);
}

void mrl_error(const char *fmt, ...)
{
  va_list args;

  // The message is formatted first so that its control characters can be escaped:
  // a value that holds a line break stays inside its own line.
  char text[4096];
  va_start(args, fmt);
  int n = vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  const char *head = progname != nullptr ? progname : "";
  // A line break that ends the message is its own (an empty line follows it); any
  // other control character is escaped.
  const bool own_break = n > 0 && n < static_cast<int>(sizeof(text)) && text[n - 1] == '\n';
  if (own_break)
    text[--n] = '\0';
  if (n >= 0 && n < static_cast<int>(sizeof(text)) &&
      mrl_escaped_size(text, static_cast<size_t>(n)) == static_cast<size_t>(n)) {
    // The common case allocates nothing: the out-of-memory report comes this way.
    fprintf(stderr, "%s [%li]: %s\n%s", head, static_cast<long>(getpid()), text, own_break ? "\n" : "");
    fflush(stderr);
    return;
  }
  std::string whole;
  if (n >= static_cast<int>(sizeof(text))) {
    whole.resize(static_cast<size_t>(n) + 1);
    va_start(args, fmt);
    vsnprintf(whole.data(), whole.size(), fmt, args);
    va_end(args);
    whole.resize(static_cast<size_t>(n));
  } else {
    whole.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
  }
  const std::string shown = mrl_escaped(whole);
  fprintf(stderr, "%s [%li]: %s\n", head, static_cast<long>(getpid()), shown.c_str());
  fflush(stderr);
}

const char *mrl_strerror(int err)
{
  mrl_snprintf(error_text, sizeof(error_text), "[%d] %s", err, strerror(err));
  return error_text;
}

const char *strerror_from_system()
{
  return mrl_strerror(errno);
}

const char *mrl_strerror_safe(int err, char *buf, size_t size)
{
  const char *text = strerrordesc_np(err);
  mrl_snprintf(buf, size, "[%d] %s", err, text != nullptr ? text : "Unknown error");
  return buf;
}
