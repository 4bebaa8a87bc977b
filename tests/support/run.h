// run: running a program with captured output, temporary directories and small file helpers for tests.
#pragma once

#include <string>
#include <vector>

struct run_result {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it, -1 when it timed out
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs argv[0] (a path) with argv, no standard input, and waits at most timeout_sec.
run_result run_program(const std::vector<std::string> &argv, int timeout_sec = 60,
                       const std::vector<std::string> &extra_env = {});

// A new private directory under $TMPDIR or /tmp, readable and searchable by everyone
// (accounts the tests switch to must reach files inside it).
std::string make_temp_dir(const std::string &tag);
// Removes a directory tree (best effort).
void remove_tree(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, int mode = 0644);
