// A profile file: (application, key) -> text entries in a plain INI file.
// Keys keep their spaces. Everything not touched - other applications,
// foreign keys, comments - is written back as it was. Saving writes a
// temporary file beside it and renames it over the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace forms {

class TIniFile {
 public:
  // Reads `path`, or creates it empty when it does not exist. A file that
  // exists but cannot be read leaves the profile empty and says why in Error().
  explicit TIniFile(std::string path);

  std::optional<std::string> ReadString(const std::string& app, const std::string& key) const;
  // The stored text as a whole number; `fallback` when the key is missing
  // or its text is not a whole number of 32 bits (see ToInteger).
  int32_t ReadInteger(const std::string& app, const std::string& key, int32_t fallback) const;
  bool ReadBool(const std::string& app, const std::string& key, bool fallback) const;
  void WriteString(const std::string& app, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& app, const std::string& key, int32_t value);
  void WriteBool(const std::string& app, const std::string& key, bool value);

  // Writes the file atomically. False with Error() set when it could not.
  bool Save();
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return path_; }

  // Blanks around an optional sign and decimal digits, nothing else, within
  // 32 bits. Any other text (empty, "0x10", "1e400", "7xyz", a NUL inside)
  // is no number: read as 0 it would mute a channel, read by its prefix it
  // would be a value nobody wrote.
  static std::optional<int32_t> ToInteger(const std::string& text);

 private:
  struct Line {
    std::string text;     // as read, for lines kept verbatim
    std::string section;  // the section this line belongs to
    std::string key;      // empty: not an entry
    std::string value;
  };
  std::vector<Line>::const_iterator Find(const std::string& app, const std::string& key) const;

  std::string path_;
  std::vector<Line> lines_;
  std::string error_;
};

}  // namespace forms
