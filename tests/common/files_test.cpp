// Whole-file writes: the atomic replacement of a file and what an interrupted one left behind.
#include <gtest/gtest.h>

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
  const std::string left[] = {dir + "/.monitor.state.a1B2c3", dir + "/.monitor.state.ZZZZZZ"};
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

}  // namespace
