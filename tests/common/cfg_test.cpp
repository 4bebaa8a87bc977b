// The configuration file reader on real files: values, includes, failures, and its helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/cfg.h"
#include "common/cfg_test_util.h"
#include "common/misc.h"
#include "support/run.h"

namespace {

using strings = std::vector<std::string>;

// The fixture puts this into progname, and the expected complaints are built from the same text,
// so the two have to agree.
const char PROG[] = "cfg_test";

// The tables below hold the addresses of these variables and the reader stores through them, so
// they are shared by all tests of the Cfg fixture and must be reset before each one.
int v_int, v_bound, v_twin_int;
char *v_str, *v_other, *v_req;
char **v_list;

// Every type, a bounded int, and one key that two records share.
const cfg_param TABLE[] = {
    {"Int", &v_int, CFG_TYPE_INT, 0, 0, 0},
    {"Bound", &v_bound, CFG_TYPE_INT, 0, 10, 1024},
    {"Str", &v_str, CFG_TYPE_STRING, 0, 0, 0},
    {"Other", &v_other, CFG_TYPE_STRING, 0, 0, 0},
    {"List", &v_list, CFG_TYPE_STRING_LIST, 0, 0, 0},
    {"Twin", &v_twin_int, CFG_TYPE_INT, 0, 0, 0},
    {"Twin", &v_int, CFG_TYPE_INT, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// The same with two mandatory settings, a string one first.
const cfg_param MANDATORY[] = {
    {"Req", &v_req, CFG_TYPE_STRING, 1, 0, 0},
    {"Int", &v_int, CFG_TYPE_INT, 1, 0, 0},
    {"List", &v_list, CFG_TYPE_STRING_LIST, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// Copies the list up to its closing null pointer. The list must have been initialised, which the
// fixture does; v_list itself may not be null here.
strings list_values()
{
  strings out;
  for (char **p = v_list; *p != nullptr; p++)
    out.emplace_back(*p);
  return out;
}

// Gives each test a directory of its own and settings in a known state: numbers 0, strings null,
// the list empty. Expectations on settings that a file leaves alone rest on this.
class Cfg : public testing::Test {
protected:
  std::string dir;

  void SetUp() override
  {
    progname = PROG;
    dir = make_temp_dir("cfg");
    v_int = v_bound = v_twin_int = 0;
    // Strings read by the previous test are still held here. Freeing and nulling them keeps an old
    // value from passing for a new one; on the first run they are null, which free accepts.
    for (char **s : {&v_str, &v_other, &v_req}) {
      free(*s);
      *s = nullptr;
    }
    // Before the first test there is no list to free. Afterwards the old one is released and an
    // empty one made, since the reader appends to the list and needs it initialised.
    if (v_list != nullptr)
      mrl_strarr_free(v_list);
    mrl_strarr_init(&v_list);
  }
  void TearDown() override { remove_tree(dir); }

  std::string file(const std::string &name, const std::string &text)
  {
    std::string path = dir + "/" + name;
    write_file(path, text);
    return path;
  }
};

// A line is split at its first "=", so further ones belong to the value, and a "#" starts a
// comment only as the first thing on a line. Blanks and a carriage return at the end are dropped,
// keys are compared with case, and an empty List value still adds an entry. Unknown keys pass
// because the last argument, strict, is 0.
TEST_F(Cfg, ReadsValuesAsWritten)
{
  std::string path = file("main.conf", "# a comment\n"
                                       " \t # an indented comment\n"
                                       "\n"
                                       "Str = db1 \t\n"
                                       "Other=/bin/x --opt=1 # not a comment\n"
                                       "str=lower case is another key\n"
                                       "Unknown=3\n"
                                       "Int=007\n"
                                       "Bound=1K\r\n"
                                       "List=a\n"
                                       "List=\n"
                                       "=no key\n");
  EXPECT_EQ(parse_cfg_file(path.c_str(), TABLE, 0, 0), 0);
  EXPECT_STREQ(v_str, "db1");
  EXPECT_STREQ(v_other, "/bin/x --opt=1 # not a comment");
  EXPECT_EQ(v_int, 7);
  // 1K is 1024, exactly the upper bound of the record, so the bounds include their ends.
  EXPECT_EQ(v_bound, 1024);
  EXPECT_EQ(list_values(), (strings{"a", ""}));
}

TEST_F(Cfg, LastValueWinsAndEmptyIsAValue)
{
  std::string path = file("main.conf", "Str=first\nStr=second\nOther=x\nOther=\nInt=1\nInt=0\nTwin=5\n");
  EXPECT_EQ(parse_cfg_file(path.c_str(), TABLE, 0, 0), 0);
  EXPECT_STREQ(v_str, "second");
  ASSERT_NE(v_other, nullptr);
  EXPECT_STREQ(v_other, "");
  // Every record named by the key takes the value, not only the first.
  EXPECT_EQ(v_twin_int, 5);
  // Int=0 was stored first, but the later Twin=5 also points at v_int and overwrites it.
  EXPECT_EQ(v_int, 5);
}

TEST_F(Cfg, LongLineIsReadInPiecesOf2047)
{
  // 2047 characters, then a second piece of 953 that is a line of its own.
  std::string first = "Str=" + std::string(2043, 'a');
  // The first piece is 4 + 2043 = 2047 characters and this one 6 + 947 = 953, so the cut falls
  // exactly between the two settings and both can be read.
  std::string second = "Other=" + std::string(947, 'b');
  std::string path = file("long.conf", first + second + "\nInt=3\n");
  EXPECT_EQ(parse_cfg_file(path.c_str(), TABLE, 0, 0), 0);
  EXPECT_EQ(std::string(v_str), std::string(2043, 'a'));
  EXPECT_EQ(std::string(v_other), std::string(947, 'b'));
  EXPECT_EQ(v_int, 3);

  // Later line numbers grow by one.
  std::string bad = file("long_bad.conf", first + second + "\nBound=2000\n");
  EXPECT_EXIT(parse_cfg_file(bad.c_str(), TABLE, 0, 0), testing::ExitedWithCode(1),
              complaints(PROG, {"wrong value of [Bound] in config file [" + bad + "], line 3"}));
  // A second piece without "=" is an invalid entry of its own.
  std::string tail(953, 'c');
  std::string no_eq = file("long_noeq.conf", first + tail + "\n");
  EXPECT_EXIT(parse_cfg_file(no_eq.c_str(), TABLE, 0, 0), testing::ExitedWithCode(1),
              complaints(PROG, {"invalid entry [" + tail + "] (not following \"parameter=value\" notation) in config file [" +
                                    no_eq + "], line 2"}));
}

// The reader ends the process on these errors, so EXPECT_EXIT runs it in a child and compares the
// exit status and the complaint, while the test itself goes on.
TEST_F(Cfg, FatalErrorsEndWithStatusOne)
{
  // The cases pin some edges: 9 and 1025 lie just outside the bounds 10 to 1024, a mandatory
  // number counts as missing when it is 0, and an empty mandatory number is a wrong value. Missing
  // settings are looked for after the file is read, so that complaint carries no line number.
  struct Case {
    const char *text;
    const cfg_param *table;
    int strict;
    std::string complaint; // "@" stands for the file's path
  } cases[] = {
      {"# ok\n\njust words\n", TABLE, 0,
       "invalid entry [just words] (not following \"parameter=value\" notation) in config file [@], line 3"},
      {"Int=5 # five\n", TABLE, 0, "wrong value of [Int] in config file [@], line 1"},
      {"Int=-1\n", TABLE, 0, "wrong value of [Int] in config file [@], line 1"},
      {"Req=x\nInt=\n", MANDATORY, 0, "wrong value of [Int] in config file [@], line 2"},
      {"Bound=9\n", TABLE, 0, "wrong value of [Bound] in config file [@], line 1"},
      {"Bound=1025\n", TABLE, 0, "wrong value of [Bound] in config file [@], line 1"},
      {"Str=x\r\nNope=1\r\n", TABLE, 1, "unknown parameter [Nope] in config file [@], line 2"},
      {"Int=1\n", MANDATORY, 0, "missing mandatory parameter [Req] in config file [@]"},
      {"Req=x\nInt=0\n", MANDATORY, 0, "missing mandatory parameter [Int] in config file [@]"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = file("bad" + std::to_string(n++) + ".conf", c.text);
    std::string want = c.complaint;
    // Every complaint in the table needs one "@": without it find returns npos and replace throws.
    want.replace(want.find('@'), 1, path);
    EXPECT_EXIT(parse_cfg_file(path.c_str(), c.table, 0, c.strict), testing::ExitedWithCode(1),
                complaints(PROG, {want}));
  }

  std::string missing = dir + "/absent.conf";
  EXPECT_EXIT(parse_cfg_file(missing.c_str(), TABLE, 0, 0), testing::ExitedWithCode(1),
              complaints(PROG, {"cannot open config file [" + missing + "]: [2] No such file or directory"}));
  // An optional file may be absent: nothing is read and nothing is checked.
  EXPECT_EQ(parse_cfg_file(missing.c_str(), MANDATORY, 1, 0), 0);
  // An optional number given as the empty text is not set: it keeps what it had.
  v_int = 7;
  // Both numbers start with values other than 0, so that keeping the old value can be told apart
  // from storing 0 for the empty text.
  v_bound = 20;
  std::string empty_number = file("empty_number.conf", "Int=\nBound=\n");
  EXPECT_EQ(parse_cfg_file(empty_number.c_str(), TABLE, 0, 0), 0);
  EXPECT_EQ(v_int, 7);
  EXPECT_EQ(v_bound, 20);
  // An empty string satisfies a mandatory string setting.
  std::string empty_req = file("empty_req.conf", "Req=\nInt=2\n");
  EXPECT_EQ(parse_cfg_file(empty_req.c_str(), MANDATORY, 0, 0), 0);
}

// The lines of an included file take effect where the Include stands, which the order of the list
// shows. The mandatory check looks at the result of all files together: Req and Int are set only
// in inc.conf, and main.conf still passes.
TEST_F(Cfg, IncludedFilesAreReadInPlaceAndMaySupplyMandatorySettings)
{
  std::string inc = file("inc.conf", "List=inc\nReq=from include\nInt=4\n");
  std::string main = file("main.conf", "List=main1\nInclude=" + inc + "\nList=main2\n");
  EXPECT_EQ(parse_cfg_file(main.c_str(), MANDATORY, 0, 0), 0);
  EXPECT_EQ(list_values(), (strings{"main1", "inc", "main2"}));
  EXPECT_STREQ(v_req, "from include");

  // Line numbers start at 1 in every file and complaints name the included file.
  std::string bad = file("bad_inc.conf", "\nInt=x\n");
  std::string main2 = file("main2.conf", "Req=a\nInclude=" + bad + "\n");
  EXPECT_EXIT(parse_cfg_file(main2.c_str(), MANDATORY, 0, 0), testing::ExitedWithCode(1),
              complaints(PROG, {"wrong value of [Int] in config file [" + bad + "], line 2"}));
}

// Hidden files and names without an extension are read too, while subdirectories are skipped. The
// order is whatever the system lists, so the test scans the directory itself and compares with
// that instead of assuming an alphabetical order.
TEST_F(Cfg, IncludedDirectoryReadsItsRegularFilesUnsorted)
{
  std::string d = dir + "/conf.d";
  mkdir(d.c_str(), 0755);
  mkdir((d + "/sub").c_str(), 0755);
  // Entering the subdirectory would end the process on this file.
  write_file(d + "/sub/garbage", "no equals sign\n");
  for (const char *name : {"b", "a", ".hidden", "c.conf"})
    write_file(d + "/" + name, std::string("List=") + name + "\n");
  std::string main = file("main.conf", "Include=" + d + "\nList=after\n");

  strings listed; // the system's own order of the regular files
  DIR *dh = opendir(d.c_str());
  ASSERT_NE(dh, nullptr);
  while (const dirent *e = readdir(dh)) {
    std::string n = e->d_name;
    // The reader's own choice is repeated here: the two dot entries and the subdirectory
    // contribute nothing.
    if (n != "." && n != ".." && n != "sub")
      listed.push_back(n);
  }
  closedir(dh);
  // The main file goes on after its Include, so its last entry follows those of the directory.
  listed.push_back("after");

  EXPECT_EQ(parse_cfg_file(main.c_str(), TABLE, 0, 0), 0);
  EXPECT_EQ(list_values(), listed);
}

// Ten nested readings each add "self" before reaching the Include; the next one is refused with a
// single complaint. That failure passes up through all ten levels, so none of them reaches its
// "after" line.
TEST_F(Cfg, SelfIncludeIsReadTenTimesThenStops)
{
  std::string self = dir + "/self.conf";
  write_file(self, "List=self\nInclude=" + self + "\nList=after\n");
  testing::internal::CaptureStderr();
  int r = parse_cfg_file(self.c_str(), TABLE, 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(list_values(), strings(10, "self"));
  EXPECT_EQ(without_pid(err), complaint_lines(PROG, {"Recursion detected! Skipped processing of '" + self + "'."}));
}

// A missing included file is an error of the include, not a fatal one: the reader returns -1
// instead of ending the process. What was read before the Include stays, and both mid.conf and
// main.conf stop there, so mid2 and main2 are absent from the list.
TEST_F(Cfg, FailedIncludeStopsEveryFileOnTheChainButNotStartUp)
{
  std::string missing = dir + "/missing.conf";
  std::string mid = file("mid.conf", "List=mid1\nInclude=" + missing + "\nList=mid2\n");
  std::string main = file("main.conf", "List=main1\nInclude=" + mid + "\nList=main2\n");
  testing::internal::CaptureStderr();
  int r = parse_cfg_file(main.c_str(), TABLE, 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(list_values(), (strings{"main1", "mid1"}));
  // The complaint carries a line break of its own, so an empty line follows.
  EXPECT_EQ(without_pid(err), complaint_lines(PROG, {missing + ": [2] No such file or directory\n"}));

  // The mandatory check still runs after a failed include.
  std::string main2 = file("main2.conf", "Include=" + missing + "\n");
  EXPECT_EXIT(parse_cfg_file(main2.c_str(), MANDATORY, 0, 0), testing::ExitedWithCode(1),
              complaints(PROG, {missing + ": [2] No such file or directory\n",
                                "missing mandatory parameter [Req] in config file [" + main2 + "]"}));
}

// The hook is a plain function without a context argument, so what it sees has to be kept at file
// scope.
strings unknown_keys_seen;

void note_unknown_key(const char *file, int line, const char *key)
{
  unknown_keys_seen.push_back(std::string(file) + ":" + std::to_string(line) + ":" + key);
}

TEST_F(Cfg, UnknownKeysGoToTheHookWithFileAndLine)
{
  std::string inc = file("inc.conf", "\n# c\nStrr=1\nInt=3\n");
  std::string main = file("main.conf", "str=a\nInclude=" + inc + "\n  Nope = x \nTwin=2\n");

  // Without a hook unknown keys pass silently, as they always have.
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_cfg_file(main.c_str(), TABLE, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The list outlives a single test, so it is emptied before the hook is set.
  unknown_keys_seen.clear();
  cfg_set_unknown_key_hook(note_unknown_key);
  testing::internal::CaptureStderr();
  int r = parse_cfg_file(main.c_str(), TABLE, 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  // A strict reader still ends at the first one, without asking the hook.
  EXPECT_EXIT(parse_cfg_file(main.c_str(), TABLE, 0, 1), testing::ExitedWithCode(1),
              complaints(PROG, {"unknown parameter [str] in config file [" + main + "], line 1"}));
  // The hook stays set for the whole process; without this, later tests would go on reporting
  // their unknown keys to it.
  cfg_set_unknown_key_hook(nullptr);

  EXPECT_EQ(r, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(unknown_keys_seen, (strings{main + ":1:str", inc + ":3:Strr", main + ":3:Nope"}));
  // Known keys around them are still read.
  EXPECT_EQ(v_int, 2);
  // Twin=2 comes last and fills both variables, so the Int=3 of the included file is overwritten.
  EXPECT_EQ(v_twin_int, 2);
}

// Only plain digits with at most one suffix are accepted, and the suffix must be in the caller's
// list with its case: "2m" is 2 * 60 = 120 with the time suffixes and an error without them.
// 16777216T is 2^24 * 2^40 = 2^64, one more than fits, while 16777215T still does.
TEST(CfgNumbers, Str2uint64)
{
  struct Case {
    const char *text;
    const char *suffixes;
    int ret;
    uint64_t value;
  } cases[] = {
      {"0", "KMGT", 0, 0},
      {"007", "KMGT", 0, 7},
      {"1K", "KMGT", 0, 1024},
      {"3M", "KMGT", 0, 3ULL << 20},
      {"2G", "KMGT", 0, 2ULL << 30},
      {"5T", "KMGT", 0, 5ULL << 40},
      {"18446744073709551615", "KMGT", 0, UINT64_MAX},
      {"2m", "KMGTmhdw", 0, 120},
      {"1w", "KMGTmhdw", 0, 604800},
      {"2m", "KMGT", -1, 0},
      {"1k", "KMGT", -1, 0},
      {"K", "KMGT", -1, 0},
      {"", "KMGT", -1, 0},
      {"+5", "KMGT", -1, 0},
      {"-5", "KMGT", -1, 0},
      {"0x10", "KMGT", -1, 0},
      {"1.5", "KMGT", -1, 0},
      {" 5", "KMGT", -1, 0},
      {"5 ", "KMGT", -1, 0},
      {"1KK", "KMGT", -1, 0},
      {"18446744073709551616", "KMGT", -1, 0},
      // A product beyond 64 bits would wrap around to 0.
      {"16777216T", "KMGT", -1, 0},
      {"16777215T", "KMGT", 0, 16777215ULL << 40},
  };
  for (const auto &c : cases) {
    // A start value that no case expects shows that a failed conversion leaves the target alone.
    uint64_t v = 12345;
    EXPECT_EQ(str2uint64(c.text, c.suffixes, &v), c.ret) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ret == 0 ? c.value : 12345) << '"' << c.text << '"';
  }

  uint64_t v = 0;
  // The length limits how much is looked at: three characters stop before the letters, and a
  // length of 10 on "12" ends at the terminator. A length of 0 or an empty text holds no digit and
  // fails, leaving the 12 of the earlier call.
  EXPECT_EQ(is_uint64_n("123abc", 3, &v), 0);
  EXPECT_EQ(v, 123U);
  EXPECT_EQ(is_uint64_n("12", 10, &v), 0);
  EXPECT_EQ(v, 12U);
  EXPECT_EQ(is_uint64_n("12", 0, &v), -1);
  EXPECT_EQ(is_uint64_n("", 5, &v), -1);
  EXPECT_EQ(v, 12U);
}

TEST(CfgStrings, TrimAndLists)
{
  struct Case {
    const char *in;
    const char *left;
    const char *right;
    int removed;
  } cases[] = {
      {" \tab c\t \r\n", "ab c\t \r\n", " \tab c", 4},
      {"   ", "", "", 3},
      {"", "", "", 0},
      {"x", "x", "x", 0},
  };
  for (const auto &c : cases) {
    // The trims work in place, so each gets its own copy. The string objects do not learn of a
    // shorter text, which is why the results are compared through c_str().
    std::string l = c.in, r = c.in;
    mrl_ltrim(l.data(), " \t");
    EXPECT_STREQ(l.c_str(), c.left);
    // The count is of characters cut off: the first case loses a tab, a blank, a carriage return
    // and a line feed, hence 4. A text of blanks only is emptied without running past its start.
    EXPECT_EQ(mrl_rtrim(r.data(), " \t\r\n"), c.removed);
    EXPECT_STREQ(r.c_str(), c.right);
  }

  char **list;
  mrl_strarr_init(&list);
  EXPECT_EQ(list[0], nullptr);
  std::string entry = "one";
  mrl_strarr_add(&list, entry.c_str());
  // Changing the source between the two calls shows that the list keeps copies; a stored pointer
  // would no longer read "one" at index 0.
  entry = "two";
  mrl_strarr_add(&list, entry.c_str());
  EXPECT_STREQ(list[0], "one");
  EXPECT_STREQ(list[1], "two");
  EXPECT_EQ(list[2], nullptr);
  mrl_strarr_free(list);
}

// Random files never crash the reader: every run ends with status 0 or 1 and writes
// nothing on standard error but complaint lines (a sanitizer report would break that).
TEST_F(Cfg, RandomFilesNeverCrash)
{
  std::string other = file("other.conf", "List=x\n");
  std::string fuzz = dir + "/fuzz.conf";
  std::string err_path = dir + "/stderr";
  // These pools aim at the reader's branches: keys with blanks or wrong case, numbers at and past
  // their limits, a value of 3000 characters that is cut into pieces, and includes of a good file,
  // of the random file itself, of the directory holding it and of a path that does not exist.
  const std::string keys[] = {"Int", "Bound", "Str", "List", "Twin", "Include", "Req", "int", "", " Str\t", "#Int"};
  const std::string values[] = {"", "0", "7", "1K", "1k", "16T", "65535", "1025", "99999999999999999999", "-1",
                                " 5 ", "a=b", "x # y", other, fuzz, dir, dir + "/nowhere", std::string(3000, 'z')};
  // A fixed seed gives the same sequence of random numbers on each run, so a failing round can be
  // met again.
  std::mt19937 rng(77);
  auto pick = [&rng](const auto &pool) { return pool[rng() % std::size(pool)]; };

  for (int round = 0; round < 150; round++) {
    // Mostly well-formed lines, with random bytes thrown in.
    std::string text;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) {
      // About one line in eight loses its "=", which makes it an invalid entry.
      std::string line = pick(keys) + (rng() % 8 ? "=" : "") + pick(values);
      // Up to two bytes are overwritten with values from 1 to 255. Zero is left out, but a line
      // break may appear and split the line.
      for (int k = static_cast<int>(rng() % 3); k > 0 && !line.empty(); k--)
        line[rng() % line.size()] = static_cast<char>(1 + rng() % 255);
      text += line + (rng() % 6 ? "\n" : "\r\n");
    }
    write_file(fuzz, text);

    // Output still buffered at the fork would be copied into the child and written a second time
    // if the reader ends it through exit, so the buffers are emptied first.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Standard error goes to a file that is truncated in each round, so the parent later sees
      // only the complaints of this child.
      int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      // The table alternates and every third round is strict, so both tables meet both modes
      // within six rounds.
      int r = parse_cfg_file(fuzz.c_str(), round % 2 ? TABLE : MANDATORY, 0, round % 3 == 0);
      // The child must not return into the test framework, so it leaves by _exit. Status 2 marks a
      // return value other than 0 or -1 and stays distinct from the 1 of a fatal error.
      _exit(r == 0 || r == -1 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to judge, so the test stops here and prints
    // the file that caused it.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << " on:\n" << text;
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status) << " on:\n" << text;
    std::string err = read_file(err_path);
    // An include complaint ends with a line break of its own: an empty line may follow a complaint.
    size_t start = 0;
    bool after_complaint = false;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      // For a last line without a line break end is npos, and substr cuts the huge length down to
      // what is left.
      std::string line = err.substr(start, end - start);
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // test for the prefix "cfg_test [".
      bool complaint = line.rfind(std::string(PROG) + " [", 0) == 0;
      EXPECT_TRUE(complaint || (line.empty() && after_complaint)) << "unexpected standard error: " << err;
      // This is true only directly after a complaint, so a second empty line in a row, or one at
      // the very start, fails the test.
      after_complaint = complaint;
      start = end == std::string::npos ? err.size() : end + 1;
    }
  }
}

} // namespace
