// Command-line flags in the usual style: "-name", "--name", "-name=value",
// "-name value" (text flags only). An on/off flag is switched on by its bare
// name or set with "=true"/"=false" (also 1/0, t/f, T/F, TRUE/FALSE, True/False).
// Parsing stops at the first argument that is not a flag, and after "--".
//
// parse() never ends the process: it reports an outcome, and main decides
// (help: print the usage, exit 0; bad: print complaint and usage, exit 2).
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

struct FlagOutcome {
  enum class Kind { ok, help, bad };
  Kind kind = Kind::ok;
  // help: the usage text; bad: the complaint, a line end, then the usage text.
  std::string message;
  // The arguments from the first one that is not a flag on (not "--" itself).
  std::vector<std::string> rest;

  bool ok() const { return kind == Kind::ok; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // Registers a flag; its value starts as `default_value`. When `target` is
  // given, parsing also writes the value there (it must outlive the set).
  void add_bool(std::string name, bool default_value, std::string help, bool* target = nullptr);
  void add_text(std::string name, std::string default_value, std::string help, std::string* target = nullptr);

  // Parses the arguments that follow the program name.
  FlagOutcome parse(std::span<const std::string> args);
  FlagOutcome parse(int argc, const char* const* argv);  // argv[0] is the program name

  // Current values; false / "" for a name never registered.
  bool get_bool(std::string_view name) const;
  std::string get_text(std::string_view name) const;

  // "Usage of <program>:" and every flag, by name, with its help text.
  std::string usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string help;
    std::string default_text;
    bool bool_value = false;
    std::string text_value;
    bool* bool_target = nullptr;
    std::string* text_target = nullptr;
  };

  FlagOutcome bad(std::string complaint) const;
  // Sets a flag from its text; false when the text is no valid value.
  bool assign(Flag& flag, std::string_view text);

  std::string program_name_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// Reads the usual spellings of an on/off value into `value`; false when `text` is none of them.
bool parse_bool_text(std::string_view text, bool& value);

}  // namespace mervo
