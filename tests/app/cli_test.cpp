// The program's command line as a black box: help, version, usage errors and configuration errors.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/cfg_test_util.h"
#include "support/run.h"
#include "version.h"

namespace {

using strings = std::vector<std::string>;

const std::string PROG = "qorv_monitor";
const std::string USAGE = "usage: qorv_monitor [-hV] [-c <file>]\n"
                          "       qorv_monitor [-f] [-t] [--once [--at <YYYY-MM-DD HH:MM>]] [--test-alert] [-c <file>]\n";
const std::string HELP = USAGE + "\n"
                                 "Options:\n"
                                 "  -c --config <file>              Absolute path to the configuration file\n"
                                 "  -f --foreground     Run Qorvane monitor in foreground\n"
                                 "\n"
                                 "Other options:\n"
                                 "  -h --help                       Give this help\n"
                                 "  -V --version                    Display version number\n"
                                 "  -t --test-config                Check the configuration, the database and the sender script, then exit\n"
                                 "     --once                       Check once, print the findings and exit: 0 none, 2 findings, 3 failed\n"
                                 "     --at <YYYY-MM-DD HH:MM>      With --once: check as if it were that local time\n"
                                 "     --test-alert                 Send one test alert through the sender script, then exit: 0 sent, 1 failed\n"
                                 "\n"
                                 "Example: qorv_monitor -c /etc/qorvne/qorv_monitor.conf\n"
                                 "Default configuration file: /etc/qorvane/qorv_monitor.conf\n";
// HELP spells out the same path in its last line, so a change of the default has to be made in
// both places.
const char DEFAULT_CONFIG[] = "/etc/qorvane/qorv_monitor.conf";

// The path of the built binary goes in as the first element, so args holds only what a user would
// type after the program name. A test that needs another program name has to call run_program
// itself.
run_result run(const strings &args)
{
  strings argv{QORV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 30);
}

// Quotes each argument so that an empty one, or one with a space in it, stays visible in a failure
// trace: {"-c", "a b"} becomes '-c' 'a b' with a blank after each.
std::string joined(const strings &args)
{
  std::string s;
  for (const auto &a : args)
    s += "'" + a + "' ";
  return s;
}

// The number and text are those of ENOENT, so this matches only a file that is missing, not one
// that exists but cannot be read.
std::string cannot_open(const std::string &path)
{
  return "cannot open config file [" + path + "]: [2] No such file or directory";
}

class Cli : public testing::Test {
protected:
  std::string dir;
  std::string absent; // a configuration file that does not exist

  void SetUp() override
  {
    dir = make_temp_dir("cli");
    absent = dir + "/absent.conf";
  }
  void TearDown() override { remove_tree(dir); }
};

TEST_F(Cli, HelpIsPrintedBeforeAnythingElse)
{
  // Options are acted on from left to right. In "-hc" the help wins before the missing argument of
  // c is noticed, and "-x" after "-h" is never complained about. A plain word does not end the
  // options, a long name may be shortened to "--h", and a file named by "-c" is not opened before
  // the help is printed.
  const strings cases[] = {
      {"-h"}, {"--help"}, {"--h"}, {"-fh"}, {"-hc"}, {"word", "-h", "-x"}, {"-c", "/absent/file", "-h"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    run_result r = run(args);
    // Help leaves with the same 255 as a usage error, so only the streams tell them apart: here
    // the full text is on standard output and standard error stays empty.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, HELP);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, Version)
{
  const std::string first =
      std::string("Qorvane Monitor v") + QORV_VERSION + " (revision " + QORV_REVISION + ") (" + QORV_RELEASE_DATE + ")\n";
  // "Compilation time: Mmm dd yyyy hh:mm:ss", as the compiler writes its date and time.
  auto is_compilation_line = [](const std::string &line) {
    // In the shape, 9, A and a stand for a digit, a capital and a small letter; other characters
    // stand for themselves. The "a" inside "Compilation" is therefore also matched as any small
    // letter.
    const std::string shape = "Compilation time: Aaa 99 9999 99:99:99\n";
    // Equal lengths keep line[i] within bounds below and rule out any further text after the line.
    if (line.size() != shape.size())
      return false;
    for (size_t i = 0; i < shape.size(); i++) {
      char want = shape[i], got = line[i];
      // Index 22 is the first digit of the day: 18 characters of "Compilation time: ", three of
      // the month and a blank come before it. The compiler pads a day below 10 with a blank, as in
      // "Jan  5 2024", so a blank passes there and at no other digit.
      bool ok = want == '9'   ? (got >= '0' && got <= '9') || (i == 22 && got == ' ')
                : want == 'A' ? got >= 'A' && got <= 'Z'
                : want == 'a' ? got >= 'a' && got <= 'z'
                              : got == want;
      if (!ok)
        return false;
    }
    return true;
  };
  // The short -V takes an argument and ignores what it is, even "-c", whereas the long --version
  // takes none. In the last case the version is printed before "-h" is reached.
  const strings cases[] = {
      {"-V", "1"}, {"-Vx"}, {"-V", "-c"}, {"--version"}, {"--v"}, {"-f", "--vers", "-h"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    run_result r = run(args);
    EXPECT_EQ(r.status, 255);
    // This must stop the test on a mismatch: with output shorter than the first line, the substr
    // on the next line would throw.
    ASSERT_EQ(r.out.substr(0, first.size()), first);
    EXPECT_TRUE(is_compilation_line(r.out.substr(first.size()))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, UsageErrors)
{
  // The first faulty option ends the parsing, so "-q" is reported although "-h" follows. "#"
  // separates a name from its value just as "=" does. An empty name, as in "--=x" or "--#", is the
  // beginning of every long option and hence ambiguous. A shortened name is reported in full:
  // "--fore#x" complains about "--foreground".
  struct Case {
    strings args;
    std::string complaint;
  } cases[] = {
      {{"-x"}, "illegal mrl_option -- x"},
      {{"-f", "-q", "-h"}, "illegal mrl_option -- q"},
      {{"-V"}, "mrl_option requires an argument -- V"},
      {{"-c"}, "mrl_option requires an argument -- c"},
      {{"--bogus=1"}, "unrecognized mrl_option `--bogus=1'"},
      {{"--=x"}, "mrl_option `--=x' is ambiguous"},
      {{"--#"}, "mrl_option `--#' is ambiguous"},
      {{"--help=1"}, "mrl_option `--help' doesn't allow an argument"},
      {{"--version=1"}, "mrl_option `--version' doesn't allow an argument"},
      {{"--fore#x"}, "mrl_option `--foreground' doesn't allow an argument"},
      {{"--config"}, "mrl_option `--config' requires an argument"},
      {{"--con="}, "mrl_option `--config' requires an argument"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(joined(c.args));
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 255);
    // The usage goes to standard output and the complaint to standard error, so each stream is
    // compared on its own.
    EXPECT_EQ(r.out, USAGE);
    EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {c.complaint}));
  }
}

// Which file is loaded shows in the complaint about a file that does not exist;
// every case ends there, before the daemon would start.
TEST_F(Cli, ChoiceOfConfigurationFile)
{
  const std::string a = dir + "/a.conf", b = dir + "/b.conf";
  // The last "-c" wins. An empty value, as in "--config=", takes the next argument instead.
  // Whatever follows "-c" is its value, even "-f", or the rest of the same word, so "-ch" names
  // the file "h". A lone "-" is an ordinary word, while "--" ends the options, which is why b is
  // not chosen after it.
  struct Case {
    strings args;
    std::string file;
  } cases[] = {
      {{"-c", a}, a},
      {{"-c", a, "-c", b}, b},
      {{"--conf=" + a}, a},
      {{"--c", a}, a},
      {{"--config=", a}, a},
      {{"--config#" + a}, a},
      {{"w1", "-c", a, "w2"}, a},
      {{"-", "-f", "-c", a}, a},
      {{"-c", a, "--", "-h", "-c", b}, a},
      {{"-c", "-f"}, "-f"},
      {{"-ch"}, "h"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(joined(c.args));
    run_result r = run(c.args);
    // A configuration that cannot be used ends with 1, unlike the 255 of a usage error, so this
    // also shows that the arguments themselves were accepted.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {cannot_open(c.file)}));
  }
}

TEST_F(Cli, DefaultConfigurationFile)
{
  struct stat sb;
  if (stat(DEFAULT_CONFIG, &sb) == 0)
    GTEST_SKIP() << DEFAULT_CONFIG << " exists here: the monitor would start";
  // Neither set of arguments names a file: "-f" takes no value, and the word after it is not taken
  // for a path.
  for (const strings &args : {strings{}, strings{"-f", "word"}}) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {cannot_open(DEFAULT_CONFIG)}));
  }
}

TEST_F(Cli, BadConfigurationEndsWithStatusOne)
{
  struct Case {
    std::string text;
    std::string complaint; // "@" stands for the file's path
  } cases[] = {
      {"DBName=x\nDBUser=y\nDBPort=80\n", "wrong value of [DBPort] in config file [@], line 3"},
      {"DBName=x\n# no user\nDBUser\n",
       "invalid entry [DBUser] (not following \"parameter=value\" notation) in config file [@], line 3"},
      {"dbname=x\nDBUser=y\n", "missing mandatory parameter [DBName] in config file [@]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir + "/bad.conf";
    write_file(path, c.text);
    std::string want = c.complaint;
    // Only the first "@" is replaced, and a complaint without one would make replace throw, so
    // each case needs exactly one.
    want.replace(want.find('@'), 1, path);
    run_result r = run({"-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {want}));
  }
}

TEST_F(Cli, ProgramNameIsTheLastPathComponent)
{
  // A backslash separates path components as well as a slash does.
  std::string link = dir + "/tool\\mon";
  // The link runs the same binary under another name. The escaped backslash is a single character
  // of the file name, so the last part after a slash is "tool\mon" and the expected name is just
  // "mon".
  ASSERT_EQ(symlink(QORV_BINARY, link.c_str()), 0);
  run_result r = run_program({link, "-x"}, 30);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "usage: mon [-hV] [-c <file>]\n"
                   "       mon [-f] [-t] [--once [--at <YYYY-MM-DD HH:MM>]] [--test-alert] [-c <file>]\n");
  // The shortened name must appear in the complaint on standard error as well as in the usage
  // text.
  EXPECT_EQ(without_pid(r.err), complaint_lines("mon", {"illegal mrl_option -- x"}));
}

} // namespace
