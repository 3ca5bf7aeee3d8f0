/*
 * Resolves a card argument to a path, trying it as given before the card directories in order.
 * Each directory that misses adds its card names to a list, which becomes the error text if none
 * matches.
 */
#include "service/card_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/config.h"

namespace velgor::driver {

namespace {

// stat follows symbolic links, so a link to a regular file counts; a directory does not.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string program_directory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// A directory that cannot be opened yields an empty list, not an exception.
std::string names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

}  // namespace

std::vector<std::string> card_directories() {
  std::vector<std::string> dirs;
  if (const std::string bin = program_directory(); !bin.empty()) {
    // Folding ".." textually needs no existing directory and lets the comparison below spot a
    // duplicate.
    dirs.push_back(std::filesystem::path(bin + "/" VELGOR_CARDS_FROM_BIN).lexically_normal().string());
  }
  if (std::find(dirs.begin(), dirs.end(), VELGOR_CARDS_INSTALL_DIR) == dirs.end()) {
    dirs.push_back(VELGOR_CARDS_INSTALL_DIR);
  }
  return dirs;
}

std::string find_card_file(const std::string& arg) {
  // An argument with a slash is returned unchecked, even if nothing exists there.
  if (arg.find('/') != std::string::npos || is_file(arg)) return arg;
  // "a.json" stays as it is; a bare ".json" has just 5 characters and becomes ".json.json".
  const bool has_suffix = arg.size() > 5 && arg.compare(arg.size() - 5, 5, ".json") == 0;
  const std::string file = has_suffix ? arg : arg + ".json";
  std::string searched;
  for (const auto& dir : card_directories()) {
    if (is_file(dir + "/" + file)) return dir + "/" + file;
    const std::string names = names_in(dir);
    searched += "\n  " + dir + (names.empty() ? " (no cards)" : ": " + names);
  }
  throw CardError("no card \"" + arg + "\": not a file here, and no " + file +
                  " in the card directories:" + searched +
                  "\nGive a card name from these or the path of a card file.");
}

}  // namespace velgor::driver
