// Fuzz target: the whole configuration reader on a file made of the input, with its
// includes. The reader ends the process on a bad file: here exit() jumps back to the
// target instead (the build wraps exit), which then checks that the status is 1 and
// closes what the abandoned reader still held open. While the reader runs, every
// path it opens is taken relative to a private sandbox directory with a few fixture
// files; absolute paths and ".." are refused, so no input reads the machine's files.
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/cfg.h"
#include "settings/settings.h"
#include "fuzz_check.h"

extern "C" {
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *file);
int __real_stat(const char *path, struct stat *sb);
DIR *__real_opendir(const char *path);
int __real_closedir(DIR *dir);
}

static std::string sandbox;
static bool armed = false;  // true while the reader runs
static jmp_buf back;
static int exit_status = 0;
// What the reader holds open, in plain arrays: fclose runs after static destructors too.
// The include depth bounds each at 10 (a file and a directory per level).
static FILE *open_files[16];
static DIR *open_dirs[16];
static int open_file_count = 0;
static int open_dir_count = 0;

template <typename T> static void remember(T **list, int *count, T *item)
{
  CHECK(*count < 16);
  list[(*count)++] = item;
}

template <typename T> static void forget(T **list, int *count, T *item)
{
  for (int i = 0; i < *count; i++) {
    if (list[i] == item) {
      list[i] = list[--*count];
      return;
    }
  }
}

// The sandbox path of a path the reader asked for; empty when it is refused.
static std::string confined(const char *path)
{
  if (path == nullptr || path[0] == '/' || strstr(path, "..") != nullptr)
    return std::string();
  return sandbox + "/" + path;
}

extern "C" [[noreturn]] void __wrap_exit(int status)
{
  if (!armed)
    __real_exit(status);
  armed = false;
  exit_status = status;
  longjmp(back, 1);
}

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)
{
  if (!armed)
    return __real_fopen(path, mode);
  const std::string real = confined(path);
  if (real.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  FILE *f = __real_fopen(real.c_str(), mode);
  if (f != nullptr)
    remember(open_files, &open_file_count, f);
  return f;
}

extern "C" int __wrap_fclose(FILE *file)
{
  forget(open_files, &open_file_count, file);
  return __real_fclose(file);
}

extern "C" int __wrap_stat(const char *path, struct stat *sb)
{
  if (!armed)
    return __real_stat(path, sb);
  const std::string real = confined(path);
  if (real.empty()) {
    errno = ENOENT;
    return -1;
  }
  return __real_stat(real.c_str(), sb);
}

extern "C" DIR *__wrap_opendir(const char *path)
{
  if (!armed)
    return __real_opendir(path);
  const std::string real = confined(path);
  if (real.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  DIR *dir = __real_opendir(real.c_str());
  if (dir != nullptr)
    remember(open_dirs, &open_dir_count, dir);
  return dir;
}

extern "C" int __wrap_closedir(DIR *dir)
{
  forget(open_dirs, &open_dir_count, dir);
  return __real_closedir(dir);
}

static void put(const std::string &name, const std::string &text)
{
  FILE *f = __real_fopen((sandbox + "/" + name).c_str(), "w");
  CHECK(f != nullptr);
  fputs(text.c_str(), f);
  __real_fclose(f);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
  return remove(path);
}

static void remove_sandbox()
{
  nftw(sandbox.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The fixtures the input may include: a directory of good files (one hidden, one
// subdirectory that is not entered), a directory with a bad file, a file that
// includes itself, a file with a mandatory setting. The input file sits alone at
// the top, so that including "." does not multiply the work at each level.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // libFuzzer does not always end through exit(), so scripts/fuzz points TMPDIR
  // at a directory of its own and removes what is left there.
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorv-fuzz-cfg-XXXXXX";
  CHECK(mkdtemp(dir.data()) != nullptr);
  sandbox = dir;
  atexit(remove_sandbox);
  for (const char *sub : {"/good", "/good/deeper", "/bad", "/self"})
    CHECK(mkdir((sandbox + sub).c_str(), 0700) == 0);
  put("good/a.conf", "Str=from a\nList=a1\nDBName=jobs\n");
  put("good/.hidden.conf", "Int=7\nDBUser=monitor\n");
  put("good/b.conf", "# comment\nBounded=1K\nShared=12\nList=b1\n");
  put("good/deeper/never.conf", "Bounded=1\n");
  put("bad/oops.conf", "Str=x\nno equals sign here\n");
  put("self/self.conf", "List=again\nInclude=self/self.conf\nStr=never\n");
  put("need.conf", "Need=\nDBName=n\nDBUser=u\n");
  return 0;
}

static int v_int, v_bounded, v_shared_int;
static char *v_str, *v_shared_str, *v_need;
static char **v_list;

// Every type, a bounded int, and one key that two records share.
static const cfg_param plain_table[] = {
    {"Int", &v_int, CFG_TYPE_INT, 0, 0, 0},
    {"Bounded", &v_bounded, CFG_TYPE_INT, 0, 10, 1024},
    {"Str", &v_str, CFG_TYPE_STRING, 0, 0, 0},
    {"List", &v_list, CFG_TYPE_STRING_LIST, 0, 0, 0},
    {"Shared", &v_shared_int, CFG_TYPE_INT, 0, 0, 0},
    {"Shared", &v_shared_str, CFG_TYPE_STRING, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// The same with a mandatory setting.
static const cfg_param need_table[] = {
    {"Int", &v_int, CFG_TYPE_INT, 0, 0, 0},
    {"Bounded", &v_bounded, CFG_TYPE_INT, 0, 10, 1024},
    {"Str", &v_str, CFG_TYPE_STRING, 0, 0, 0},
    {"List", &v_list, CFG_TYPE_STRING_LIST, 0, 0, 0},
    {"Need", &v_need, CFG_TYPE_STRING, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

static void release(char **text)
{
  free(*text);
  *text = nullptr;
}

static void release_monitor_settings()
{
  for (char **text : {&CONFIG_DBHOST, &CONFIG_DBNAME, &CONFIG_DBSCHEMA, &CONFIG_DBUSER, &CONFIG_DBPASSWORD,
                      &CONFIG_DBSOCKET, &CONFIG_LOG_FILE, &CONFIG_PID_FILE, &CONFIG_SENDER_SCRIPT,
                      &CONFIG_QO_EXECUTION_USER, &CONFIG_LOG_TYPE_STR})
    release(text);
  CONFIG_DBPORT = 0;
  CONFIG_LOG_LEVEL = 3;
  CONFIG_LOG_FILE_SIZE = 1;
  CONFIG_LOAD_SHIFT_TIME = 0;
  CONFIG_RUN_SHIFT_TIME = 0;
  CONFIG_QOMONITOR_INTERVAL = 60;
}

static bool within(int value, int low, int high) { return value >= low && value <= high; }

// Input: a mode byte (bit 0 strict, bit 1 the table with a mandatory setting, bit 2
// the monitor's own settings table), then the main file's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  {
    FILE *f = __real_fopen((sandbox + "/main.conf").c_str(), "w");
    CHECK(f != nullptr);
    fwrite(text.data(), 1, text.size(), f);
    __real_fclose(f);
  }

  const bool strict = (mode & 1) != 0;
  const bool need = (mode & 2) != 0;
  const bool monitor = (mode & 4) != 0;
  v_int = v_bounded = v_shared_int = 0;
  mrl_strarr_init(&v_list);

  int ret = 0;
  bool exited = false;
  exit_status = 0;
  armed = true;
  if (setjmp(back) == 0) {
    if (monitor)
      qo_load_config("main.conf");
    else
      ret = parse_cfg_file("main.conf", need ? need_table : plain_table, 0, strict ? 1 : 0);
  } else {
    exited = true;
  }
  armed = false;

  // The abandoned reader's open files and directories, which a real exit would close.
  while (open_file_count > 0)
    __wrap_fclose(open_files[open_file_count - 1]);
  while (open_dir_count > 0)
    __wrap_closedir(open_dirs[open_dir_count - 1]);

  if (exited) {
    CHECK(exit_status == 1);  // every complaint about a file ends with status 1
  } else if (monitor) {
    // Whatever the file says, a start that goes on has settings within their bounds.
    CHECK(CONFIG_DBNAME != nullptr && CONFIG_DBUSER != nullptr);
    CHECK(CONFIG_DBHOST != nullptr && CONFIG_PID_FILE != nullptr && CONFIG_LOG_TYPE_STR != nullptr);
    CHECK(CONFIG_DBPORT == 0 || within(CONFIG_DBPORT, 1024, 65535));
    CHECK(within(CONFIG_LOG_LEVEL, 0, 4));
    CHECK(within(CONFIG_LOG_FILE_SIZE, 0, 1024));
    CHECK(within(CONFIG_LOAD_SHIFT_TIME, 0, 1440) && within(CONFIG_RUN_SHIFT_TIME, 0, 1440));
    CHECK(within(CONFIG_QOMONITOR_INTERVAL, 1, 60));
  } else {
    CHECK(ret == 0 || ret == -1);
    CHECK(v_bounded == 0 || within(v_bounded, 10, 1024));
    CHECK(!need || v_need != nullptr);
  }

  release_monitor_settings();
  release(&v_str);
  release(&v_shared_str);
  release(&v_need);
  mrl_strarr_free(v_list);
  v_list = nullptr;
  return 0;
}
