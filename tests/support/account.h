// account: what a test that has the program run under another account gives that account to reach.
#pragma once

#include <string>

// Copies the file or directory tree source into the test's own directory dir, as
// dir/name (name "" keeps the last part of source), and returns the copy's path.
// Every directory of the copy and every file is readable by every account, and
// runnable where the source is: an account the program switches to (QoExecutionUser),
// or a test runs under, reaches it whatever the permissions of the checkout's or the
// build tree's parents (a clone in /root, or in a directory of mode 0700). Throws
// when the copy fails.
std::string copy_for_account(const std::string &source, const std::string &dir, const std::string &name = "");
