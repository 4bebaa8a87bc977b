// Whole-file writes: the atomic replacement of a file, the one made ready for a signal
// handler, and what an interrupted one left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "support/run.h"

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TEST(ReplaceFile, TheFirstReplacementRemovesTheTemporaryFilesOfAnInterruptedOneAndNothingElse)
{
  const std::string dir = make_temp_dir("common-files");
  const std::string path = dir + "/monitor.state";
  // What a save cut short by a crash leaves: its hidden temporary files.
  const std::string left[] = {dir + "/.monitor.state.a1B2c3", dir + "/.monitor.state.ZZZZZZ",
                              dir + "/.monitor.state.atstop"};
  for (const std::string &f : left)
    write_file(f, "half a record");
  // Files that only look alike, and a temporary file of another path.
  const std::string kept[] = {dir + "/.monitor.state.abc", dir + "/monitor.state.a1B2c3",
                              dir + "/.monitor.state.a1B2c3.prom", dir + "/.monitor.state.outbox.a1B2c3",
                              dir + "/.monitor.stat.a1B2c3x"};
  for (const std::string &f : kept)
    write_file(f, "other");
  ASSERT_EQ(mkdir((dir + "/.monitor.state.dir123").c_str(), 0755), 0);

  ASSERT_EQ(mrl_replace_file(path.c_str(), "version 1\n", 0644), 0);
  EXPECT_EQ(read_file(path), "version 1\n");
  for (const std::string &f : left)
    EXPECT_FALSE(exists(f)) << f;
  for (const std::string &f : kept)
    EXPECT_TRUE(exists(f)) << f;
  EXPECT_TRUE(exists(dir + "/.monitor.state.dir123")) << "only regular files are removed";
  remove_tree(dir);
}

// The replacement a stop's handler makes: its names fixed beforehand; a write that
// fails keeps the file before and leaves nothing; a link planted under the temporary
// name is replaced, never written through; what it leaves is taken for a leftover.
TEST(ReplaceFile, AReplacementMadeReadyBeforehandReplacesWholeOrNotAtAll)
{
  const std::string dir = make_temp_dir("common-files");
  const std::string path = dir + "/monitor.state";
  const std::string other = dir + "/other";
  write_file(path, "before\n");
  write_file(other, "not to be touched\n");
  ASSERT_EQ(symlink(other.c_str(), (dir + "/.monitor.state.atstop").c_str()), 0);
  mrl_replace_plan plan;
  ASSERT_TRUE(mrl_replace_plan_make(plan, path.c_str(), 0640));
  EXPECT_EQ(std::string(plan.temp), dir + "/.monitor.state.atstop");

  // Given up after a part was written (a write that failed): the old file stays.
  int fd = mrl_replace_plan_open(plan);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mrl_write_all(fd, "half"), 0);
  EXPECT_EQ(mrl_replace_plan_finish(plan, fd, false), -1);
  EXPECT_EQ(read_file(path), "before\n");
  EXPECT_FALSE(exists(plan.temp));
  EXPECT_EQ(read_file(other), "not to be touched\n");

  fd = mrl_replace_plan_open(plan);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mrl_write_all(fd, "after\n"), 0);
  ASSERT_EQ(mrl_replace_plan_finish(plan, fd, true), 0);
  EXPECT_EQ(read_file(path), "after\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_FALSE(exists(plan.temp));

  // A stop cut short leaves the temporary file: the next start takes it for a leftover.
  write_file(plan.temp, "half a record");
  EXPECT_EQ(mrl_replace_file_leftovers(path.c_str()), 1);
  EXPECT_FALSE(exists(plan.temp));
  EXPECT_EQ(read_file(path), "after\n");

  // A name that does not fit is refused before any handler could need it.
  mrl_replace_plan too_long;
  EXPECT_FALSE(mrl_replace_plan_make(too_long, (dir + "/" + std::string(PATH_MAX, 'x')).c_str(), 0644));
  EXPECT_FALSE(too_long.ready);
  remove_tree(dir);
}

}  // namespace
