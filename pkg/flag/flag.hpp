#pragma once
// A small command-line option parser with single-dash options: -name value, -name=value,
// --name value, --name=value. It never prints or exits; the caller decides.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::flag {

enum class Outcome {
  kOk,     // options parsed; Rest() holds the remaining arguments
  kHelp,   // -h/-help asked for the usage text (exit status 0)
  kError,  // a malformed or unknown option (exit status 2)
};

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  // What to write to standard error: the error line (if any) followed by the usage text.
  std::string output;
};

class FlagSet {
 public:
  // `program` is shown in the usage header ("Usage of <program>:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text option; a second registration of the same name replaces the first.
  void String(std::string name, std::string def, std::string usage);

  // Parses arguments (without the program name). Stops at the first non-option or after "--".
  ParseResult Parse(const std::vector<std::string>& args);

  // The option's value (its default until parsed); "" for an unknown name.
  std::string Get(std::string_view name) const;
  // The arguments left after option parsing stopped.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Option {
    std::string def;
    std::string usage;
    std::string value;
  };
  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> rest_;
};

// Double-quoted text with backslash escapes; printable UTF-8 is kept, other bytes escaped.
std::string Quote(std::string_view s);

}  // namespace orvex::flag
