#pragma once
// Configuration loading pieces: file search, YAML to a tree with lower-cased keys, the
// environment overlay, and lenient decoding of the values into typed fields.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace orvex::confload {

// A parsed value. Plain YAML scalars are resolved to null, bool, int or float; quoted
// scalars and environment values stay text.
struct Value {
  enum class Kind { kNull, kText, kInt, kFloat, kBool, kSeq, kMap };
  Kind kind = Kind::kNull;
  std::string text;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<Value> seq;
  // Keys lower-cased; a later duplicate replaces the earlier entry.
  std::vector<std::pair<std::string, Value>> map;

  // Declared so that clang 14 (the fuzz build) accepts the recursive members.
  Value() = default;

  static Value Text(std::string s) {
    Value v;
    v.kind = Kind::kText;
    v.text = std::move(s);
    return v;
  }
};

// The file extensions tried, in order, before the bare name.
extern const std::vector<std::string_view> kExtensions;

// Lexically cleaned path: repeated slashes, "." and ".." removed ("/.." is "/").
std::string CleanPath(std::string_view path);
// Each directory made absolute against cwd and cleaned; later duplicates dropped.
std::vector<std::string> SearchDirs(std::string_view cwd, const std::vector<std::string>& dirs);
// The first candidate that exists and is not a directory, trying for each directory the
// name with every extension and then the bare name. Candidates whose status can't be read
// count as absent. Fails with "Config File %q Not Found in %q".
errors::Result<std::string> FindFile(std::string_view name, const std::vector<std::string>& dirs);
// The whole file; the operating system's error text on failure.
errors::Result<std::string> ReadFile(const std::string& path);
// Parses one YAML document whose top level is a mapping (an empty document is an empty
// mapping). Fails with "While parsing config: %s".
errors::Result<Value> ParseYAML(std::string_view text);

// Lower-cased dotted path of every leaf of the file (a null, scalar, sequence or empty
// mapping) to its value.
using Settings = std::map<std::string, Value, std::less<>>;
// Returns the variable's value when it is set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Reads the process environment.
EnvLookup ProcessEnv();

// The file's leaves, without any environment override.
Settings Flatten(const Value& root);
// "<PREFIX>_<DOTTED.PATH>" in upper case; with `underscores` every dot of the path is "_".
std::string EnvName(std::string_view prefix, std::string_view path, bool underscores);
// Flattens the tree and applies environment overrides: the key's variable (dotted name, or
// else the underscore name) replaces a leaf present in the file when non-empty; otherwise a
// non-empty variable for an enclosing section (either spelling) removes the leaf (it takes
// the zero value).
Settings Overlay(const Value& root, std::string_view prefix, const EnvLookup& env);

// A key whose value may also come from a file named by "<its variable>_FILE" (either spelling),
// for secrets that a service manager or an orchestrator hands over as files. `path` as in
// Settings (lower case); a `list` key takes one entry a line, empty lines skipped.
struct FileKey {
  std::string path;
  bool list = false;
};
// For each key that the file holds (`file`: its leaves, see Flatten) and whose _FILE variable is
// set and not empty, replaces the key's value in `out` with the file's content, one trailing
// line feed dropped. Fails naming the variable and the file (never the content) when the file
// can't be read, and when the key's own variable is set as well: which one was meant is unclear.
errors::Status OverlayFiles(Settings& out, const Settings& file, std::string_view prefix,
                            const std::vector<FileKey>& keys, const EnvLookup& env);

// Lenient conversions; the error is the reason text.
std::expected<int64_t, std::string> ToInt(const Value& v);
std::expected<bool, std::string> ToBool(const Value& v);
std::expected<std::string, std::string> ToText(const Value& v);
std::expected<std::vector<std::string>, std::string> ToList(const Value& v);
// A signed 64-bit integer with an optional sign, base prefix (0x, 0o or leading 0, 0b) and
// single underscores between digits.
std::expected<int64_t, std::string> ParseIntText(std::string_view s);
// Shortest decimal form without exponent.
std::string FormatFloat(double f);

// Decodes fields by their dotted key (as written in the record, e.g. "database.parseTime";
// matched without regard to case), collecting every failure.
class Decoder {
 public:
  explicit Decoder(const Settings& settings) : settings_(settings) {}
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  void Text(std::string_view key, std::string& out);
  void List(std::string_view key, std::vector<std::string>& out);
  // "decoding failed due to the following error(s):\n\n'<key>' <reason>\n..." when any
  // field failed.
  errors::Status Finish() const;
  // Every key asked for so far, as written by the caller.
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  // The field's value, nullptr when absent; reports a section that is not a mapping.
  const Value* Find(std::string_view key, Value& scratch);
  void Fail(std::string_view key, const std::string& reason);
  const Settings& settings_;
  std::vector<std::string> lines_;
  std::vector<std::string> keys_;
  std::set<std::string, std::less<>> reported_;
};

}  // namespace orvex::confload
