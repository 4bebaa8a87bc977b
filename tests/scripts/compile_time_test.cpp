// The compilation date and time that "--version" shows: written by
// src/compile_time.cmake in the form of __DATE__ and __TIME__, from
// SOURCE_DATE_EPOCH in UTC when it is set, else from the clock in local time.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/run.h"
#include "support/wait.h"

namespace {

const std::string script = std::string(QORV_SOURCE_DIR) + "/src/compile_time.cmake";

// The text of a #define in a header ("" when it is not there).
std::string defined(const std::string &header, const std::string &name)
{
  const std::string head = "#define " + name + " \"";
  size_t at = header.find(head);
  if (at == std::string::npos)
    return "";
  at += head.size();
  return header.substr(at, header.find('"', at) - at);
}

class CompileTime : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override { dir = make_temp_dir("compile-time"); }
  void TearDown() override { remove_tree(dir); }

  // Runs the script with the given environment; the header it wrote.
  std::string header_with(const std::vector<std::string> &env_args)
  {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env_args.begin(), env_args.end());
    argv.insert(argv.end(), {QORV_CMAKE_COMMAND, "-DOUTPUT=" + dir + "/compile_time.h", "-P", script});
    run_result r = run_program(argv, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir + "/compile_time.h");
  }
};

TEST_F(CompileTime, SourceDateEpochGivesTheSameTextInUtcWhateverTheLocalZone)
{
  struct Case {
    const char *epoch, *date, *time;
  } cases[] = {
      {"0", "Jan  1 1970", "00:00:00"},
      {"1796860799", "Dec  9 2026", "23:59:59"},  // already Dec 10 in the local zone below
      {"1709208000", "Feb 29 2024", "12:00:00"},
      {"1760000000", "Oct  9 2025", "08:53:20"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.epoch);
    std::string h = header_with({"TZ=JST-9", "LC_ALL=C", std::string("SOURCE_DATE_EPOCH=") + c.epoch});
    EXPECT_EQ(defined(h, "QORV_COMPILE_DATE"), c.date) << h;
    EXPECT_EQ(defined(h, "QORV_COMPILE_TIME"), c.time) << h;
  }
}

TEST_F(CompileTime, WithoutSourceDateEpochItIsTheLocalTimeOfTheBuild)
{
  // Whole seconds of a clock the script chose: bounded as whole_seconds says.
  const time_t before = whole_seconds(CLOCK_REALTIME_COARSE);
  std::string h = header_with({"-u", "SOURCE_DATE_EPOCH", "TZ=JST-9"});
  const time_t after = whole_seconds(CLOCK_REALTIME);

  struct tm tm {};
  std::string shown = defined(h, "QORV_COMPILE_DATE") + " " + defined(h, "QORV_COMPILE_TIME");
  const char *end = strptime(shown.c_str(), "%b %d %Y %H:%M:%S", &tm);
  ASSERT_TRUE(end != nullptr && *end == '\0') << shown;
  const time_t at = timegm(&tm) - 9 * 3600;  // the text is in JST, UTC+9
  EXPECT_LE(before, at) << shown;
  EXPECT_GE(after, at) << shown;

  // An empty SOURCE_DATE_EPOCH counts as unset.
  h = header_with({"SOURCE_DATE_EPOCH=", "TZ=UTC0"});
  EXPECT_NE(defined(h, "QORV_COMPILE_DATE"), "Jan  1 1970") << h;
}

TEST_F(CompileTime, AnUnreadableSourceDateEpochFailsTheBuild)
{
  run_result r = run_program({"/usr/bin/env", "SOURCE_DATE_EPOCH=yesterday", QORV_CMAKE_COMMAND,
                              "-DOUTPUT=" + dir + "/compile_time.h", "-P", script},
                             60);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.err;
}

TEST_F(CompileTime, TheProgramShowsTheTextOfItsBuild)
{
  std::string h = read_file(std::string(QORV_BUILD_DIR) + "/generated/compile_time.h");
  run_result r = run_program({QORV_BINARY, "--version"}, 30);
  const std::string line =
      "Compilation time: " + defined(h, "QORV_COMPILE_DATE") + " " + defined(h, "QORV_COMPILE_TIME") + "\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out << "\nheader:\n" << h;
}

}  // namespace
