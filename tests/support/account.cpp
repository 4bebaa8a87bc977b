/*
 * Copies a file or tree, then resets the mode of the copy's root and of each entry below it, so
 * that the result does not depend on the source's modes or the umask.
 */
#include "support/account.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

// Readable by all; runnable by all where the owner may run it (directories: searchable).
static void open_to_all(const fs::path &path)
{
  const fs::file_status st = fs::symlink_status(path);
  // permissions() follows links, so going on would change the target, which may lie outside the
  // copy.
  if (fs::is_symlink(st))
    return;
  // Mode 0700 becomes 0755 and 0600 becomes 0644.
  const bool runnable = fs::is_directory(st) || (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
  fs::permissions(path, runnable ? fs::perms(0755) : fs::perms(0644));
}

std::string copy_for_account(const std::string &source, const std::string &dir, const std::string &name)
{
  const fs::path from(source);
  const fs::path to = fs::path(dir) / (name.empty() ? from.filename() : fs::path(name));
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec)
    throw std::runtime_error("cannot copy " + source + " to " + to.string() + ": " + ec.message());
  open_to_all(to);
  if (fs::is_directory(to)) {
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(to))
      open_to_all(e.path());
  }
  return to.string();
}
