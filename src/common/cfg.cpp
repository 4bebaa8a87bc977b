// cfg: the table-driven reader of key=value configuration files with includes, and its number and string helpers.
#include "common/cfg.h"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "common/misc.h"
#include "common/str.h"

// Files can be read down to this depth: the main file is level 1.
static constexpr int CFG_MAX_INCLUDE_LEVEL = 10;
// One read takes at most CFG_LINE_SIZE - 1 characters; a longer line arrives in pieces.
static constexpr int CFG_LINE_SIZE = 2048;
// The reader compares this name, case-sensitively, before it searches the table, so a table record
// with the same key never receives a value.
static constexpr const char *CFG_INCLUDE_KEY = "Include";

// Closes the file on every way out; close() does it early, before the process exits.
struct cfg_file_guard {
  FILE *f;
  ~cfg_file_guard() { close(); }
  // Nulling the pointer makes a second call, such as the destructor's after an early close, do
  // nothing.
  void close()
  {
    if (f != nullptr) {
      fclose(f);
      f = nullptr;
    }
  }
};

// One hook for the whole process; while it is null, unknown keys pass silently in non-strict
// reading.
static void (*cfg_unknown_key_hook)(const char *file, int line, const char *key) = nullptr;

void cfg_set_unknown_key_hook(void (*hook)(const char *file, int line, const char *key))
{
  cfg_unknown_key_hook = hook;
}

// A line that cannot be read, as an error shows it: a line that begins with the
// password's key is shown without the rest, which may be the password.
static std::string shown_line(const char *line)
{
  static constexpr char SECRET_KEY[] = "DBPassword";
  constexpr size_t n = sizeof(SECRET_KEY) - 1;
  // The character after the name must end the key: "DBPassword abc" is masked, while
  // "DBPasswordFile abc" is shown whole. Letter case is ignored, so a misspelt "dbpassword" is
  // masked too.
  if (strncasecmp(line, SECRET_KEY, n) == 0 && !isalnum(static_cast<unsigned char>(line[n])) && line[n] != '_')
    return std::string(SECRET_KEY) + " *****";
  return line;
}

static const char *cfg_name(const char *file)
{
  return file != nullptr ? file : "";
}

// Reads every regular file directly inside path, in the order the system lists them.
static int cfg_include_dir(const char *path, const cfg_param *cfg, int level, int strict)
{
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    mrl_error("%s: %s\n", path, strerror_from_system());
    return -1;
  }

  int ret = 0;
  char *entry_path = nullptr;
  while (const dirent *entry = readdir(dir)) {
    entry_path = mrl_dsprintf(entry_path, "%s/%s", path, entry->d_name);
    struct stat sb;
    // stat follows symbolic links, so a link to a regular file is read as well. Subdirectories,
    // "." and ".." are skipped, not descended into.
    if (stat(entry_path, &sb) != 0 || !S_ISREG(sb.st_mode))
      continue;
    if (__parse_cfg_file(entry_path, cfg, level, 0, strict) == -1) {
      ret = -1;
      break;
    }
  }
  free(entry_path);

  // A failed close is reported only when nothing failed before it.
  if (closedir(dir) != 0 && ret == 0) {
    mrl_error("%s: %s\n", path, strerror_from_system());
    ret = -1;
  }
  return ret;
}

// An Include line: a file, or every regular file of a directory; -1 stops the including file.
static int cfg_include(const char *path, const cfg_param *cfg, int level, int strict)
{
  struct stat sb;
  // A path that does not exist gives -1 here, whereas a file that exists but cannot be opened ends
  // the process in __parse_cfg_file, because includes are passed optional 0. Relative paths start
  // from the working directory, not from the including file.
  if (stat(path, &sb) != 0) {
    mrl_error("%s: %s\n", path, strerror_from_system());
    return -1;
  }
  if (S_ISDIR(sb.st_mode))
    return cfg_include_dir(path, cfg, level, strict);
  return __parse_cfg_file(path, cfg, level, 0, strict) == -1 ? -1 : 0;
}

// A wrong value ends the process in either mode; an unknown key does so only when strict is 1.
enum cfg_set_result { CFG_SET_DONE, CFG_SET_UNKNOWN, CFG_SET_WRONG_VALUE };

// Hands the value to every record named key; *bad is the record whose int value is wrong.
static cfg_set_result cfg_set(const cfg_param *cfg, const char *key, const char *value, const cfg_param **bad)
{
  bool matched = false;

  for (const cfg_param *p = cfg; p->key != nullptr; p++) {
    if (strcmp(p->key, key) != 0)
      continue;
    matched = true;
    switch (p->type) {
    case CFG_TYPE_INT: {
      // An optional number given as the empty text is not set: the line counts as absent.
      if (*value == '\0' && p->mandatory == 0)
        break;
      uint64_t number;
      if (str2uint64(value, "KMGT", &number) != 0 || (p->min != 0 && number < static_cast<uint64_t>(p->min)) ||
          (p->max != 0 && number > static_cast<uint64_t>(p->max))) {
        *bad = p;
        return CFG_SET_WRONG_VALUE;
      }
      *static_cast<int *>(p->target) = static_cast<int>(static_cast<uint32_t>(number));
      break;
    }
    case CFG_TYPE_STRING: {
      char **target = static_cast<char **>(p->target);
      *target = mrl_strdup(*target, value);
      break;
    }
    case CFG_TYPE_STRING_LIST:
      mrl_strarr_add(static_cast<char ***>(p->target), value);
      break;
    default:
      assert(!"unknown configuration parameter type");
    }
  }
  return matched ? CFG_SET_DONE : CFG_SET_UNKNOWN;
}

// Ends the process when a mandatory setting is still empty after the main file.
static void cfg_check_mandatory(const cfg_param *cfg, const char *file)
{
  // An int counts as empty at 0, even if the file set it to 0. A string is tested for null, not
  // for length, and a string list is not tested at all.
  for (const cfg_param *p = cfg; p->key != nullptr; p++) {
    if (p->mandatory != 1)
      continue;
    bool empty = false;
    if (p->type == CFG_TYPE_INT)
      empty = *static_cast<const int *>(p->target) == 0;
    else if (p->type == CFG_TYPE_STRING)
      empty = *static_cast<char *const *>(p->target) == nullptr;
    if (empty) {
      mrl_error("missing mandatory parameter [%s] in config file [%s]", p->key, cfg_name(file));
      exit(1);
    }
  }
}

int __parse_cfg_file(const char *cfg_file, const cfg_param *cfg, int level, int optional, int strict)
{
  assert(cfg != nullptr);

  // The main file arrives with 0 and becomes level 1, and each include adds one. A file that
  // includes itself is refused at level 11, and the -1 then stops every file above it.
  if (++level > CFG_MAX_INCLUDE_LEVEL) {
    mrl_error("Recursion detected! Skipped processing of '%s'.", cfg_name(cfg_file));
    return -1;
  }

  int ret = 0;
  // Without a file name nothing is read, but the mandatory check below still runs.
  if (cfg_file != nullptr) {
    cfg_file_guard file{fopen(cfg_file, "r")};
    if (file.f == nullptr) {
      // This return also skips the mandatory check, so an absent optional main file leaves the
      // variables as they were.
      if (optional == 1)
        return 0;
      mrl_error("cannot open config file [%s]: %s", cfg_file, strerror_from_system());
      exit(1);
    }

    char line[CFG_LINE_SIZE];
    for (int lineno = 1; fgets(line, sizeof(line), file.f) != nullptr; lineno++) {
      mrl_ltrim(line, " \t");
      mrl_rtrim(line, " \t\r\n");
      // A '#' starts a comment only at the beginning of a line; later in the line it belongs to
      // the value.
      if (line[0] == '\0' || line[0] == '#')
        continue;

      // The first '=' splits the line, so " A = b=c " gives key "A" and value "b=c". The end of
      // the value was already trimmed with the line.
      char *eq = strchr(line, '=');
      if (eq == nullptr) {
        // exit does not run the destructors of local objects, so the guard is closed by hand on
        // each fatal path.
        file.close();
        mrl_error("invalid entry [%s] (not following \"parameter=value\" notation) in config file [%s], line %d",
                  shown_line(line).c_str(), cfg_file, lineno);
        exit(1);
      }
      *eq = '\0';
      char *key = line;
      char *value = eq + 1;
      mrl_rtrim(key, " \t\r\n");
      mrl_ltrim(value, " \t");

      if (strcmp(key, CFG_INCLUDE_KEY) == 0) {
        if (cfg_include(value, cfg, level, strict) == -1) {
          ret = -1;
          break;
        }
        continue;
      }

      const cfg_param *bad = nullptr;
      switch (cfg_set(cfg, key, value, &bad)) {
      case CFG_SET_DONE:
        break;
      case CFG_SET_WRONG_VALUE:
        file.close();
        mrl_error("wrong value of [%s] in config file [%s], line %d", bad->key, cfg_file, lineno);
        exit(1);
      case CFG_SET_UNKNOWN:
        if (strict == 1) {
          file.close();
          mrl_error("unknown parameter [%s] in config file [%s], line %d", key, cfg_file, lineno);
          exit(1);
        }
        if (cfg_unknown_key_hook != nullptr)
          cfg_unknown_key_hook(cfg_file, lineno, key);
        break;
      }
    }
  }

  // Checked once, after all includes, so an included file may supply a mandatory setting. It runs
  // even when an include failed.
  if (level == 1)
    cfg_check_mandatory(cfg, cfg_file);
  return ret;
}

int parse_cfg_file(const char *cfg_file, const cfg_param *cfg, int optional, int strict)
{
  return __parse_cfg_file(cfg_file, cfg, 0, optional, strict);
}

void mrl_ltrim(char *str, const char *charlist)
{
  // The move takes the terminator along, and memmove is needed because the two ranges may overlap.
  size_t skip = strspn(str, charlist);
  if (skip != 0)
    memmove(str, str + skip, strlen(str + skip) + 1);
}

int mrl_rtrim(char *str, const char *charlist)
{
  size_t len = strlen(str);
  int count = 0;

  // The length test comes first, so a text made up wholly of listed characters ends empty without
  // a read before its start.
  while (len > 0 && strchr(charlist, str[len - 1]) != nullptr) {
    str[--len] = '\0';
    count++;
  }
  return count;
}

struct cfg_suffix {
  char suffix;
  uint64_t factor;
};

// Case matters: 'M' is 1048576 but 'm' is 60.
static constexpr cfg_suffix cfg_suffixes[] = {
    {'K', 1024ULL},   {'M', 1048576ULL}, {'G', 1073741824ULL}, {'T', 1099511627776ULL},
    {'m', 60ULL},     {'h', 3600ULL},    {'d', 86400ULL},      {'w', 604800ULL},
};

int str2uint64(const char *str, const char *suffixes, uint64_t *value)
{
  size_t len = strlen(str);
  if (len == 0)
    return -1;

  uint64_t factor = 1;
  // For "2K" the factor becomes 1024 and len drops to 1, giving 2 * 1024 = 2048. A lone "K" leaves
  // no digits and fails in is_uint64_n.
  if (strchr(suffixes, str[len - 1]) != nullptr) {
    factor = 0;
    for (const cfg_suffix &s : cfg_suffixes) {
      if (s.suffix == str[len - 1])
        factor = s.factor;
    }
    // A suffix the caller lists but the table lacks is an error; this also keeps the division
    // below from dividing by zero.
    if (factor == 0)
      return -1;
    len--;
  }

  uint64_t number;
  if (is_uint64_n(str, len, &number) != 0)
    return -1;
  // A product that does not fit would wrap to a small number that then passes the bounds.
  if (number > UINT64_MAX / factor)
    return -1;
  *value = number * factor;
  return 0;
}

int is_uint64_n(const char *str, size_t n, uint64_t *value)
{
  if (*str == '\0' || n == 0)
    return -1;

  uint64_t v = 0;
  for (size_t i = 0; i < n && str[i] != '\0'; i++) {
    if (str[i] < '0' || str[i] > '9')
      return -1;
    uint64_t digit = static_cast<uint64_t>(str[i] - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed: after
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, but 6 is refused.
    if (v > (UINT64_MAX - digit) / 10)
      return -1;
    v = v * 10 + digit;
  }
  *value = v;
  return 0;
}

void mrl_strarr_init(char ***arr)
{
  *arr = static_cast<char **>(mrl_malloc(nullptr, sizeof(char *)));
  (*arr)[0] = nullptr;
}

// The list must come from mrl_strarr_init, since its length is found by walking to the null end
// marker. The new size n + 2 holds the old entries, the new one and the marker. The array may
// move, so copies of the old pointer become stale.
void mrl_strarr_add(char ***arr, const char *entry)
{
  assert(entry != nullptr);

  size_t n = 0;
  while ((*arr)[n] != nullptr)
    n++;
  *arr = static_cast<char **>(mrl_realloc(*arr, (n + 2) * sizeof(char *)));
  (*arr)[n] = mrl_strdup(nullptr, entry);
  (*arr)[n + 1] = nullptr;
}

void mrl_strarr_free(char **arr)
{
  // The list itself must not be null, as its first slot is read at once.
  for (char **p = arr; *p != nullptr; p++)
    free(*p);
  free(arr);
}
