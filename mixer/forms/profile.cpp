/*
 * Holds an INI-style text file in memory as a list of lines, each with its text and the section,
 * key and value parsed from it. The constructor loads the list, reads and writes touch only that
 * list, and nothing written reaches the disk until Save. Save writes the text of every line, so
 * comments, blank lines and lines it cannot parse survive, though CRLF endings become LF. Integers
 * and booleans pass through the string methods, and error_ keeps the reason when loading or saving
 * fails.
 */
#include "forms/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace forms {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string Reason() { return std::strerror(errno); }

// A save that was killed between its temporary file and the rename leaves
// `.<base>.XXXXXX` behind. The next save removes such files of ours, once
// they are old enough that no other save can still be writing one.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  constexpr time_t kStaleSeconds = 60;
  const std::string prefix = "." + base + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The 6 is the length of the suffix mkstemp fills in: for base "a.ini", ".a.ini.x1Y2z3"
    // matches and ".a.ini.bak" does not.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat looks at a symbolic link itself rather than its target, so a link is never taken for a
    // regular file here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        now - st.st_mtime > kStaleSeconds) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(d);
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Opening a profile that does not exist makes it, empty. Where it cannot
    // be made (a read-only directory) the profile is just empty.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!S_ISREG(st.st_mode) || !in) {
    error_ = path_ + ": cannot be read (" + (S_ISREG(st.st_mode) ? Reason() : "not a file") + ")";
    return;
  }
  std::string text;
  std::string section;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Lines above the first header get an empty section name; a header line is filed under the
    // section it opens.
    Line line{text, section, {}, {}};
    const std::string t = Trim(text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      line.section = section;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      // Splits at the first '=' and trims only the key: "Name = a=b" gives key "Name" and value "
      // a=b", leading space included.
      if (const auto eq = text.find('='); eq != std::string::npos) {
        line.key = Trim(text.substr(0, eq));
        line.value = text.substr(eq + 1);
      }
    }
    lines_.push_back(std::move(line));
  }
}

std::vector<TIniFile::Line>::const_iterator TIniFile::Find(const std::string& app,
                                                           const std::string& key) const {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    // Headers, comments and blank lines have an empty key and never match. Names are
    // case-sensitive, and of duplicate keys the first wins.
    if (!it->key.empty() && it->section == app && it->key == key) return it;
  }
  return lines_.end();
}

std::optional<std::string> TIniFile::ReadString(const std::string& app,
                                                const std::string& key) const {
  const auto it = Find(app, key);
  if (it == lines_.end()) return std::nullopt;
  return it->value;
}

// Accepts an optional sign and decimal digits between blanks, nothing else: " +5 " gives 5, while
// "12x", "-" and an empty text give no value.
std::optional<int32_t> TIniFile::ToInteger(const std::string& text) {
  const std::string t = Trim(text);
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) ++i;
  if (i == t.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    value = value * 10 + (t[i] - '0');
    // The limit is one above INT32_MAX so that the digits of -2147483648 get through; without the
    // minus sign the same digits are refused by the range check below.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;  // also keeps it from overflowing
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t TIniFile::ReadInteger(const std::string& app, const std::string& key,
                              int32_t fallback) const {
  const auto text = ReadString(app, key);
  // A missing key and a value that is not a number both end in the fallback.
  const auto value = text ? ToInteger(*text) : std::nullopt;
  return value.value_or(fallback);
}

bool TIniFile::ReadBool(const std::string& app, const std::string& key, bool fallback) const {
  // Any number but 0 is true; a word such as "yes" is not a number and gives the fallback.
  return ReadInteger(app, key, fallback ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& app, const std::string& key,
                           const std::string& value) {
  for (auto& line : lines_) {
    if (!line.key.empty() && line.section == app && line.key == key) {
      line.value = value;
      // The line is rebuilt from key and value, so "Vol = 3" set to 5 becomes "Vol=5".
      line.text = key + "=" + value;
      return;
    }
  }
  Line entry{key + "=" + value, app, key, value};
  // After the last line of the application's section, else in a new section.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    // Searching backwards past blank lines puts the entry before the gap that separates this
    // section from the next. The header matches too, so a section without entries is found.
    if (it->section == app && (it->key.size() || Trim(it->text).size())) {
      // base() of a reverse iterator points one past its line, so the insertion lands right after
      // it.
      lines_.insert(it.base(), std::move(entry));
      return;
    }
  }
  if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back({"", {}, {}, {}});
  lines_.push_back({"[" + app + "]", app, {}, {}});
  lines_.push_back(std::move(entry));
}

void TIniFile::WriteInteger(const std::string& app, const std::string& key, int32_t value) {
  WriteString(app, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& app, const std::string& key, bool value) {
  WriteString(app, key, value ? "1" : "0");
}

bool TIniFile::Save() {
  error_.clear();
  struct stat st {};
  mode_t mode = 0644;
  if (::stat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error_ = path_ + ": not a file";
      return false;
    }
    // A file the user made read-only is not replaced behind his back.
    // (Root may write anything; the mode bits still say what the user wants.)
    if (::access(path_.c_str(), W_OK) != 0 || !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) {
      error_ = path_ + ": the file is read-only";
      return false;
    }
    mode = st.st_mode & 07777;
  }
  std::ostringstream out;
  for (const auto& line : lines_) out << line.text << '\n';
  const std::string text = out.str();

  const auto slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  RemoveStaleTemporaries(dir, base);
  // In the same directory as the target, since rename cannot cross file systems.
  std::string tmp = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error_ = path_ + ": cannot write in " + dir + " (" + Reason() + ")";
    return false;
  }
  // mkstemp creates the file for its owner only, so the old file's mode, or 0644 for a new one, is
  // set here.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the profile's name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) error_ = path_ + ": " + Reason();
  // A failing close also spoils the save, but does not overwrite an earlier reason.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error_ = path_ + ": " + Reason();
  }
  if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ok = false;
    error_ = path_ + ": " + Reason();
  }
  // After a failure the old profile is still in place and only the temporary file goes.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace forms
