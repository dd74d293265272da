/*
 * Holds settings as ordered sections of ordered keys, reads them from text, writes them back in
 * one fixed layout and replaces files on disk whole. Reading goes through Reader, which splits the
 * text into lines once and walks them with a cursor; multi-line quoted values and continued values
 * move that cursor past the lines they consume. Writing picks, for each value, the first quoting
 * that parse_ini itself gives back unchanged, so write_ini's text reads back to the same names and
 * values. Lookups are linear scans by exact name.
 */
#include "platform/ini.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace mervo {

// ---- the in-memory file ----

const std::string* IniSection::find(std::string_view key) const {
  for (const IniKey& k : keys)
    if (k.name == key) return &k.value;
  return nullptr;
}

// A repeated name overwrites in place, so a key read twice from a file keeps its first position
// and its last value.
void IniSection::set(std::string_view key, std::string value) {
  for (IniKey& k : keys) {
    if (k.name == key) {
      k.value = std::move(value);
      return;
    }
  }
  keys.push_back(IniKey{std::string(key), std::move(value)});
}

// Appending may reallocate sections_, so a reference returned earlier must not be kept across a
// later call that adds a section.
IniSection& IniFile::section(std::string_view name) {
  for (IniSection& s : sections_)
    if (s.name == name) return s;
  sections_.push_back(IniSection{std::string(name), {}});
  return sections_.back();
}

const IniSection* IniFile::find(std::string_view name) const {
  for (const IniSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::string IniFile::get(std::string_view section, std::string_view key) const {
  const IniSection* s = find(section);
  if (s == nullptr) return "";
  const std::string* value = s->find(key);
  return value ? *value : "";
}

void IniFile::set(std::string_view section_name, std::string_view key, std::string value) {
  section(section_name).set(key, std::move(value));
}

// ---- reading ----

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

bool is_white(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

bool is_comment(std::string_view trimmed) { return !trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';'); }

// One line of the file; `end` is its line end ("\r\n", "\n", or "" for a last line without one).
struct Line {
  std::string_view text;
  std::string_view end;
};

// Splits on "\n" only and keeps each line's ending: "a\r\nb\n" gives ("a","\r\n") and ("b","\n"),
// "a\nb" gives ("a","\n") and ("b",""), and empty text gives no lines. The views point into
// `text`, which must outlive them.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(Line{text, ""});
      break;
    }
    std::size_t text_end = (lf > 0 && text[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back(Line{text.substr(0, text_end), text.substr(text_end, lf + 1 - text_end)});
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Both ends must hold the same quote character and the value must have at least two characters:
// "'x'" qualifies, "'x\"" does not.
bool wholly_quoted(std::string_view v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

Error line_error(std::size_t number, std::string_view what) {
  // The line itself is not quoted: it may hold a key.
  return Error("settings file line " + std::to_string(number) + ": " + std::string(what));
}

// Reads one text once: the constructor drops a leading byte order mark and splits the lines, and
// read walks them with next_. The line views point into the text given, which must outlive the
// Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    lines_ = split_lines(text);
  }

  Result<IniFile> read() {
    while (next_ < lines_.size()) {
      // The number is 1-based and taken before next_ moves, so for the helpers below lines_[next_
      // - 1] is the line being read.
      std::size_t number = next_ + 1;
      std::string_view line = trim_left(lines_[next_].text);
      ++next_;
      if (trim(line).empty() || is_comment(line)) continue;
      // A header line is trimmed on both sides; a key line keeps its right end so that a quoted
      // value keeps trailing white space.
      Status status = line.front() == '[' ? read_header(trim(line), number) : read_key(line, number);
      if (!status.ok()) return status.error();
    }
    return std::move(file_);
  }

 private:
  // The name runs to the first "]": "[ net ] # x" gives "net". Registering the section here keeps
  // a header without keys, so it is written back, and a repeated header reopens the same section.
  Status read_header(std::string_view line, std::size_t number) {
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) return line_error(number, "section header without \"]\"");
    std::string_view name = trim(line.substr(1, close - 1));
    std::string_view rest = trim(line.substr(close + 1));
    if (name.empty()) return line_error(number, "empty section name");
    if (!rest.empty() && !is_comment(rest)) return line_error(number, "text after a section header");
    section_ = std::string(name);
    file_.section(section_);
    return {};
  }

  // `line` is trimmed on the left only: a quoted value keeps its trailing white space.
  Status read_key(std::string_view line, std::size_t number) {
    // The first "=" or ":" splits the line, so "a:b = c" is key "a" with value "b = c".
    std::size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) return line_error(number, "neither a section, a comment nor a key");
    std::string_view name = trim(line.substr(0, delimiter));
    if (name.empty()) return line_error(number, "key without a name");
    Result<std::string> value = read_value(line.substr(delimiter + 1), number);
    if (!value.ok()) return value.error();
    file_.set(section_, name, std::move(*value));
    return {};
  }

  Result<std::string> read_value(std::string_view raw, std::size_t number) {
    std::string_view v = trim_left(raw);
    if (v.empty()) return std::string();
    std::string_view quote;
    // Triple quotes count only with something after them; a value of exactly three double quotes
    // takes the unquoted path, where its outer pair is stripped and one double quote is left.
    if (v.starts_with(kTripleQuote) && v.size() > kTripleQuote.size()) {
      quote = kTripleQuote;
    } else if (v.front() == '`') {
      quote = "`";
    }
    if (!quote.empty()) return read_quoted(v.substr(quote.size()), quote, number);
    return read_unquoted(trim(v));
  }

  // A quoted value runs to the last closing quote on its line, or on the
  // first later line that holds one; line ends inside it are kept as they are.
  Result<std::string> read_quoted(std::string_view rest, std::string_view quote, std::size_t number) {
    // rfind takes the last closing quote, so inner quotes stay and text after it, an inline
    // comment say, is dropped: "`a`b` # c" gives "a`b".
    std::size_t close = rest.rfind(quote);
    if (close != std::string_view::npos) return std::string(rest.substr(0, close));
    // With no closing quote on this line, the rest and its line end are kept, and later lines are
    // taken raw, untrimmed and with their own ends, until one holds the quote; running out of
    // lines is reported at the opening line.
    std::string value(rest);
    value += lines_[next_ - 1].end;
    while (next_ < lines_.size()) {
      const Line& line = lines_[next_++];
      close = line.text.rfind(quote);
      if (close != std::string_view::npos) {
        value += line.text.substr(0, close);
        return value;
      }
      value += line.text;
      value += line.end;
    }
    return line_error(number, "quoted value without its closing quote");
  }

  Result<std::string> read_unquoted(std::string_view v) {
    std::string value(v);
    if (value.ends_with('\\')) value = join_continuation_lines(std::move(value));
    // Comments are cut before quotes are stripped, so a bare "\"a#b\"" reads as "\"a" and keeps
    // its quote; this is why the writer puts such values in backticks.
    std::size_t comment = value.find_first_of("#;");
    if (comment != std::string::npos) value = std::string(trim(std::string_view(value).substr(0, comment)));
    if (wholly_quoted(value)) value = value.substr(1, value.size() - 2);
    return value;
  }

  // "a\" followed by "b" reads as "ab"; an empty line ends the value.
  std::string join_continuation_lines(std::string value) {
    // Drops the "\" that led here. Each next line is trimmed and appended, and the chain goes on
    // while the joined text ends in "\": "a\", "  b\", "c" gives "abc". The empty line that ends a
    // value is consumed.
    value.pop_back();
    while (next_ < lines_.size()) {
      std::string_view next = trim(lines_[next_++].text);
      if (next.empty()) break;
      value += next;
      if (!value.ends_with('\\')) break;
      value.pop_back();
    }
    return value;
  }

  std::vector<Line> lines_;
  std::size_t next_ = 0;
  IniFile file_;
  std::string section_;  // "" until the first header: the unnamed default section
};

}  // namespace

// A temporary Reader is enough, since the returned IniFile owns copies of every name and value.
Result<IniFile> parse_ini(std::string_view text) { return Reader(text).read(); }

namespace {
Error system_error(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}
}  // namespace

// Reads the whole file in 8 KiB chunks and retries reads broken by a signal; errno is saved before
// close so the reported cause is the read's.
Result<IniFile> load_ini(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("open", path, errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return system_error("read", path, err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Result<IniFile> file = parse_ini(text);
  if (!file.ok()) return Error(path + ": " + file.error().text());
  return file;
}

// ---- writing ----

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The quoting the layout prescribes for a value.
std::string quote_by_layout(const std::string& value) {
  // The first matching rule wins: a value with a line end or a backtick gets triple quotes, then
  // one with "#" or ";" gets backticks, then one with outer white space gets double quotes;
  // anything else stays bare.
  if (value.find('\n') != std::string::npos || value.find('`') != std::string::npos)
    return std::string(kTripleQuote) + value + std::string(kTripleQuote);
  if (value.find_first_of("#;") != std::string::npos) return "`" + value + "`";
  if (!value.empty() && (is_white(value.front()) || is_white(value.back()))) return "\"" + value + "\"";
  return value;
}

bool reads_back_as(const std::string& written, const std::string& value) {
  // A following key catches a value that would swallow the next line.
  std::string probe = "[s]\r\nk = " + written + "\r\nnext = 1\r\n";
  Result<IniFile> file = parse_ini(probe);
  return file.ok() && file->get("s", "k") == value && file->get("s", "next") == "1";
}

// The layout's quoting, unless the reader would not give the value back
// (a bare value ending in "\" or wholly in quotes, say): then the first other
// quoting that does.
std::optional<std::string> encode_value(const std::string& value) {
  // Tried in order: for "C:\dir\" the bare form fails the check and "`C:\dir\`" is returned; a
  // value "\"x\"" written bare reads back as "x", so it also gets backticks.
  const std::string candidates[] = {
      quote_by_layout(value),
      "`" + value + "`",
      std::string(kTripleQuote) + value + std::string(kTripleQuote),
  };
  for (const std::string& written : candidates)
    if (reads_back_as(written, value)) return written;
  return std::nullopt;
}

bool has_outer_white_space(std::string_view name) {
  return !name.empty() && (is_white(name.front()) || is_white(name.back()));
}

// Rejects what the reader would take differently: a delimiter or line end splits the line, outer
// white space is trimmed away, an empty name is an error, and a leading "#", ";" or "[" makes a
// comment or header.
bool writable_key_name(std::string_view name) {
  return !name.empty() && name.find_first_of("=:\r\n") == std::string_view::npos && !has_outer_white_space(name) &&
         name.front() != '#' && name.front() != ';' && name.front() != '[';
}

// The empty name is allowed, since it is the default section; a "]" would end the header early.
bool writable_section_name(std::string_view name) {
  return name.find_first_of("]\r\n") == std::string_view::npos && !has_outer_white_space(name);
}

Status write_keys(const IniSection& section, std::string& out) {
  // Names are padded to the longest in the section: keys "a" and "long" give "a    = 1" and "long
  // = 2".
  std::size_t width = 0;
  for (const IniKey& key : section.keys) width = std::max(width, key.name.size());
  for (const IniKey& key : section.keys) {
    if (!writable_key_name(key.name)) return Error("settings file: key name cannot be written: \"" + key.name + "\"");
    std::optional<std::string> value = encode_value(key.value);
    // The value itself stays out of the message: it may be a key.
    if (!value) return Error("settings file: value of " + key.name + " cannot be written");
    out += key.name;
    out.append(width - key.name.size(), ' ');
    out += " = ";
    out += *value;
    out += kLineEnd;
  }
  return {};
}

}  // namespace

// On failure the partly built text is dropped and only the Error comes back.
Result<std::string> write_ini(const IniFile& file) {
  std::string out;
  bool first = true;
  for (const IniSection& section : file.sections()) {
    bool is_default = section.name.empty();
    // An empty default section is skipped without clearing first, so the text never starts with a
    // blank line.
    if (is_default && section.keys.empty()) continue;
    if (!writable_section_name(section.name))
      return Error("settings file: section name cannot be written: \"" + section.name + "\"");
    if (!first) out += kLineEnd;
    first = false;
    if (!is_default) {
      out += "[" + section.name + "]";
      out += kLineEnd;
    }
    Status keys = write_keys(section, out);
    if (!keys.ok()) return keys.error();
  }
  return out;
}

// ---- replacing a file whole ----

namespace {

// "a/b.ini" gives "a", "/b.ini" gives "/", and "b.ini" gives ".".
std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Loops because write may take only part of the bytes; a zero-byte write ends the loop as an error
// instead of spinning.
Status write_all_to(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("write", path, errno);
    if (n == 0) return Error("write " + path + ": nothing written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Best effort: makes the rename itself survive a crash.
void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary sits beside the target so that the rename stays on one file system; mkostemp
  // replaces the six X's in place.
  std::string temporary = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_error("create", temporary, errno);

  // Used by every later step: closes the descriptor if it is still open and removes the temporary,
  // so the old file stays as it was.
  auto fail = [&](Error error) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };
  // mkostemp creates the file for its owner only, so the wanted mode is set before any bytes go
  // in.
  if (::fchmod(fd, mode) != 0) return fail(system_error("chmod", temporary, errno));
  if (Status written = write_all_to(fd, bytes, temporary); !written.ok()) return fail(written.error());
  // The data reaches the disk before the rename makes it visible under `path`.
  if (::fsync(fd) != 0) return fail(system_error("sync", temporary, errno));
  int closed = ::close(fd);
  // Marked closed before the check, so fail does not close it a second time.
  fd = -1;
  if (closed != 0) return fail(system_error("close", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(system_error("rename", path, errno));
  sync_folder(folder_of(path));
  return {};
}

}  // namespace mervo
