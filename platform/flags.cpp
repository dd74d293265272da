/*
 * Parses command-line flags written as -name, --name, -name=value or -name value, stopping at the
 * first argument that is not a flag or just after "--". Adding a flag stores its help text,
 * default and current value, and writes the default into the caller's optional variable at once;
 * parse later overwrites both the stored value and that variable through assign. The outcome holds
 * the leftover arguments, a help request with the usage text, or a complaint followed by the usage
 * text.
 */
#include "platform/flags.h"

#include <utility>

namespace mervo {

// Only these twelve spellings are accepted. The return value says whether the text matched, and
// value is left untouched when it matched none.
bool parse_bool_text(std::string_view text, bool& value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      value = true;
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      value = false;
      return true;
    }
  }
  return false;
}

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

void FlagSet::add_bool(std::string name, bool default_value, std::string help, bool* target) {
  Flag flag;
  flag.is_bool = true;
  flag.help = std::move(help);
  flag.default_text = default_value ? "true" : "false";
  flag.bool_value = default_value;
  flag.bool_target = target;
  if (target) *target = default_value;
  flags_[std::move(name)] = std::move(flag);
}

void FlagSet::add_text(std::string name, std::string default_value, std::string help, std::string* target) {
  Flag flag;
  flag.help = std::move(help);
  flag.default_text = default_value;
  flag.text_value = std::move(default_value);
  flag.text_target = target;
  if (target) *target = flag.text_value;
  flags_[std::move(name)] = std::move(flag);
}

// Text flags take anything, so false comes only from a boolean flag given a word that
// parse_bool_text rejects.
bool FlagSet::assign(Flag& flag, std::string_view text) {
  if (flag.is_bool) {
    bool value = false;
    if (!parse_bool_text(text, value)) return false;
    flag.bool_value = value;
    if (flag.bool_target) *flag.bool_target = value;
    return true;
  }
  flag.text_value = std::string(text);
  if (flag.text_target) *flag.text_target = flag.text_value;
  return true;
}

FlagOutcome FlagSet::bad(std::string complaint) const {
  FlagOutcome outcome;
  outcome.kind = FlagOutcome::Kind::bad;
  outcome.message = std::move(complaint) + "\n" + usage();
  return outcome;
}

FlagOutcome FlagSet::parse(std::span<const std::string> args) {
  FlagOutcome outcome;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters, so it counts as an ordinary argument, as does
    // anything not starting with '-'.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not a flag
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) {  // "--": the end of the flags
      ++i;
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Forms like "---x" or "-=x" leave no usable name after the dashes.
    if (body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + arg);

    std::size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    auto found = flags_.find(name);
    if (found == flags_.end()) {
      // -h and -help ask for the usage text only when no flag of that name was added; nothing
      // after them is parsed.
      if (name == "h" || name == "help") return FlagOutcome{FlagOutcome::Kind::help, usage(), {}};
      return bad("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = found->second;
    if (equals != std::string_view::npos) {
      std::string_view value = body.substr(equals + 1);
      if (!assign(flag, value))
        return bad("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name));
    } else if (flag.is_bool) {
      // A boolean flag without "=" is set to true and never consumes the next argument, so "-v
      // false" leaves "false" among the rest.
      assign(flag, "true");
    } else {
      // A text flag without "=" takes the following argument as its value, whatever it is, even
      // one starting with '-'.
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      assign(flag, args[++i]);
    }
  }
  // i is the first argument not consumed as a flag or a value. For {"-v", "--", "a"}, i is 2, so
  // rest is {"a"}.
  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

FlagOutcome FlagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

bool FlagSet::get_bool(std::string_view name) const {
  auto found = flags_.find(name);
  return found != flags_.end() && found->second.is_bool && found->second.bool_value;
}

std::string FlagSet::get_text(std::string_view name) const {
  auto found = flags_.find(name);
  if (found == flags_.end() || found->second.is_bool) return "";
  return found->second.text_value;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_bool) out += " text";
    out += "\n    \t" + flag.help;
    // The default is shown only when a boolean defaults to true or a text default is non-empty.
    if (flag.is_bool ? flag.default_text == "true" : !flag.default_text.empty())
      out += " (default " + flag.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace mervo
