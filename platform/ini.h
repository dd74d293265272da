// Settings files: an ordered list of sections, each an ordered list of keys.
//
// Every settings file the pad writes (configuration, defaults, contact files)
// has one exact layout, so that files written by one pad read back the same in
// another:
//   [section]CRLF
//   Key       = valueCRLF      (names padded to the longest name of the section)
//   CRLF                       (one empty line between sections, none after the last)
// The reader is lenient in the usual INI ways: BOM, LF or CR LF, "=" or ":",
// comment lines and inline comments, quoted and continued values.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace mervo {

struct IniKey {
  std::string name;
  std::string value;
};

struct IniSection {
  std::string name;
  std::vector<IniKey> keys;

  // The key's value, or nullptr when the section has no such key.
  const std::string* find(std::string_view key) const;
  // Replaces the value of an existing key (keeping its place) or appends a new key.
  void set(std::string_view key, std::string value);
};

class IniFile {
 public:
  // The section of that name, appended when it does not exist yet.
  IniSection& section(std::string_view name);
  const IniSection* find(std::string_view name) const;
  // Names match exactly; a missing section or key gives "".
  std::string get(std::string_view section, std::string_view key) const;
  void set(std::string_view section, std::string_view key, std::string value);
  const std::vector<IniSection>& sections() const { return sections_; }

 private:
  std::vector<IniSection> sections_;
};

// The file's text in the settings layout. Keys with an empty section name
// (keys before any header in a read file) come first without a header.
// Fails only for names or values that could not be read back as they are
// (a name holding "=", ":", "]" or a line end; a value that no quoting keeps).
Result<std::string> write_ini(const IniFile& file);

// Reads a whole file's text; fails on any line that is neither a section
// header, a comment, an empty line nor a key with "=" or ":".
Result<IniFile> parse_ini(std::string_view text);
Result<IniFile> load_ini(const std::string& path);

// Replaces the file at `path` whole: the bytes go to a temporary file in the
// same folder (created with `mode`), are flushed to the disk, and the
// temporary file is renamed over the target. On failure the old file stays.
Status write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace mervo
