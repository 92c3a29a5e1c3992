/*
 * Exercises the path a configuration takes, from finding and reading a file to typed fields, one
 * stage at a time. Yaml parses a literal document into a Value tree, Overlay flattens that tree
 * and applies variables, and Decode runs a Decoder over the resulting Settings into a Record.
 * Variables come from the fixed table given to Env, so the process environment has no influence on
 * a result. Tests that touch the disk make their files under a TempDir of their own. Many checks
 * compare whole error messages, so rewording a message in the library means changing it here too.
 */
#include "pkg/confload/confload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace orvex::confload {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "confload.XXXXXX").string();
    // Stored absolute and with symbolic links resolved, so the paths that tests build from Path()
    // by plain concatenation don't depend on the working directory.
    path_ = fs::canonical(::mkdtemp(tmpl.data())).string();
  }
  // Files that a test set to mode 0 can still be removed, since unlinking needs write permission
  // on the directory and not on the file. Links are removed without being followed.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // Creates missing parent directories, so `rel` may name a file in a subdirectory. The default
  // empty text serves tests where only the file's presence matters.
  std::string Write(const std::string& rel, const std::string& text = "") const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the content has
    // been flushed before the path is returned.
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  std::string path_;
};

// Uses EXPECT and not ASSERT because a fatal assertion can only stand in a function returning
// void. After a parse failure the caller gets a null Value and the test, already marked as failed,
// runs on.
Value Yaml(const std::string& text) {
  auto v = ParseYAML(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Message());
  return v ? *v : Value();
}

// The value of `key:` in a one-line document, for scalar resolution cases.
Value Scalar(const std::string& yaml_value) {
  // An empty `yaml_value` leaves a key with nothing after it, which is how the table below gets
  // its first null case.
  Value doc = Yaml("k: " + yaml_value + "\n");
  // The check keeps the index off an empty vector when the document failed to parse.
  return doc.map.empty() ? Value() : doc.map[0].second;
}

// A ".." cancels the segment before it: in "a/../../b" the first one removes "a", and the second
// has nothing left to remove, so a relative path keeps it and gives "../b". At the root it is
// dropped instead. An empty path becomes ".", not an empty string.
TEST(CleanPath, Lexical) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/a/b/../config", "/a/config"}, {"/a/./config", "/a/config"}, {"//a//b/", "/a/b"}, {"/../config", "/config"},
      {"/../../config", "/config"},    {"a/../../b", "../b"},        {"", "."},           {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(SearchDirs, AbsoluteCleanedDeduplicated) {
  const std::vector<std::string> rel = {"./config", "../config", "../../config"};
  EXPECT_EQ(SearchDirs("/srv/app/bin", rel),
            (std::vector<std::string>{"/srv/app/bin/config", "/srv/app/config", "/srv/config"}));
  // From "/app" both "../config" and "../../config" clean to "/config", because going above the
  // root stays at the root. The later one is dropped, so three inputs give two directories.
  EXPECT_EQ(SearchDirs("/app", rel), (std::vector<std::string>{"/app/config", "/config"}));
  EXPECT_EQ(SearchDirs("/", rel), (std::vector<std::string>{"/config"}));
}

TEST(FindFile, OrderOfCandidates) {
  TempDir t;
  const std::string a = t.Path() + "/a", b = t.Path() + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::vector<std::string> dirs = {a, b};

  // json comes before yaml in the same directory.
  t.Write("a/prod.yaml");
  // Written after the YAML file, so the result below can't come from the order of creation.
  t.Write("a/prod.json");
  EXPECT_EQ(FindFile("prod", dirs).value(), a + "/prod.json");

  // The bare name in an earlier directory beats an extension in a later one.
  t.Write("a/dev");
  t.Write("b/dev.yaml");
  EXPECT_EQ(FindFile("dev", dirs).value(), a + "/dev");

  // A directory with a candidate's name is skipped.
  fs::create_directories(a + "/stage.json");
  t.Write("a/stage.ini");
  // The search goes on within the same directory after the skipped entry, through the later
  // extensions, before it would move to `b`.
  EXPECT_EQ(FindFile("stage", dirs).value(), a + "/stage.ini");

  // A dangling link has no readable status and counts as absent.
  fs::create_symlink(t.Path() + "/nowhere", a + "/qa.json");
  t.Write("b/qa.yml");
  EXPECT_EQ(FindFile("qa", dirs).value(), b + "/qa.yml");

  // Only the listed extensions count.
  t.Write("a/other.txt");
  // The bare name doesn't match either, since "other.txt" is a different file from "other".
  EXPECT_FALSE(FindFile("other", dirs).has_value());
}

TEST(FindFile, NotFoundNamesTheDirectories) {
  auto r = FindFile("dev", {"/no/such/config", "/config-\"x\""});
  ASSERT_FALSE(r.has_value());
  // The directories are joined by single spaces inside brackets, and that whole list is quoted as
  // one string. This is why the quotes within a directory name come out with backslashes.
  EXPECT_EQ(r.error().Message(), "Config File \"dev\" Not Found in \"[/no/such/config /config-\\\"x\\\"]\"");
}

TEST(ReadFile, ContentAndSystemErrors) {
  TempDir t;
  std::string p = t.Write("f.yaml", "a: 1\n");
  EXPECT_EQ(ReadFile(p).value(), "a: 1\n");
  auto missing = ReadFile(t.Path() + "/gone.yaml");
  ASSERT_FALSE(missing.has_value());
  // The message starts with the failed operation and the path, followed by the system's own text.
  // The OverlayFiles tests expect this same form after the variable's name.
  EXPECT_EQ(missing.error().Message(), "open " + t.Path() + "/gone.yaml: No such file or directory");
  if (::geteuid() != 0) {  // root reads files whatever their mode
    ::chmod(p.c_str(), 0);
    auto denied = ReadFile(p);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Message(), "open " + p + ": Permission denied");
  }
}

TEST(ParseYAML, LowerCasedKeysAndResolvedScalars) {
  // The entries are checked by index below, so this relies on the mapping keeping the order of the
  // document.
  Value doc = Yaml("Server:\n  PORT: 8080\n  Mode: 'debug'\nEmpty:\nList: [a, 2]\n");
  ASSERT_EQ(doc.kind, Value::Kind::kMap);
  ASSERT_EQ(doc.map.size(), 3u);
  EXPECT_EQ(doc.map[0].first, "server");
  EXPECT_EQ(doc.map[0].second.map[0].first, "port");
  EXPECT_EQ(doc.map[0].second.map[0].second.kind, Value::Kind::kInt);
  EXPECT_EQ(doc.map[0].second.map[1].second.kind, Value::Kind::kText);
  EXPECT_EQ(doc.map[1].first, "empty");
  EXPECT_EQ(doc.map[1].second.kind, Value::Kind::kNull);
  EXPECT_EQ(doc.map[2].second.seq.size(), 2u);

  struct Case {
    std::string yaml;
    Value::Kind kind;
    std::string text;  // the value as a text field sees it
  };
  // Resolution follows the plain spelling: "010" is octal and gives 8, and "-0b101" gives -(4 + 1)
  // = -5. Quotes or a !!str tag keep the value a text, and "yes" is no boolean. Twenty nines don't
  // fit in 64 bits, so the value becomes a float, whose nearest double prints as 1 followed by 20
  // zeros.
  const Case cases[] = {
      {"", Value::Kind::kNull, ""},
      {"~", Value::Kind::kNull, ""},
      {"null", Value::Kind::kNull, ""},
      {"True", Value::Kind::kBool, "1"},
      {"FALSE", Value::Kind::kBool, "0"},
      {"yes", Value::Kind::kText, "yes"},
      {"010", Value::Kind::kInt, "8"},
      {"0x1F", Value::Kind::kInt, "31"},
      {"-0b101", Value::Kind::kInt, "-5"},
      {"1_000", Value::Kind::kInt, "1000"},
      {"1.50", Value::Kind::kFloat, "1.5"},
      {"1e3", Value::Kind::kFloat, "1000"},
      {"-.5", Value::Kind::kFloat, "-0.5"},
      {"0.1", Value::Kind::kFloat, "0.1"},
      {"\"8080\"", Value::Kind::kText, "8080"},
      {"'true'", Value::Kind::kText, "true"},
      {"!!str 12", Value::Kind::kText, "12"},
      {"1.2.3", Value::Kind::kText, "1.2.3"},
      {"99999999999999999999", Value::Kind::kFloat, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    Value v = Scalar(c.yaml);
    EXPECT_EQ(v.kind, c.kind) << c.yaml;
    // The fallback text tells a failed conversion apart from a null, which converts to an empty
    // text without an error.
    EXPECT_EQ(ToText(v).value_or("<error>"), c.text) << c.yaml;
  }
}

TEST(ParseYAML, EmptyDocumentIsAnEmptyMapping) {
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    Value v = Yaml(text);
    // The kind has to be checked as well, because a default Value is null and its `map` is empty
    // too.
    EXPECT_EQ(v.kind, Value::Kind::kMap) << text;
    EXPECT_TRUE(v.map.empty());
  }
}

TEST(ParseYAML, Failures) {
  struct Case {
    std::string text, contains;
  };
  const Case cases[] = {
      {"server:\n  port: [1\n", "line "},
      {"a: 1\n b: 2\n", "line 2"},
      {"- a\n- b\n", "not a mapping"},
      {"just text\n", "not a mapping"},
      {"? [a, b]\n: 1\n", "mapping key is not a scalar"},
      {"a: &x [*x]\n", "While parsing config: "},
  };
  for (const auto& c : cases) {
    auto r = ParseYAML(c.text);
    if (c.text.starts_with("a: &x")) {
      // A self-referencing anchor must end as a value or an error, never a crash.
      if (!r) {
        EXPECT_TRUE(r.error().Message().starts_with("While parsing config: "));
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with("While parsing config: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.contains), std::string::npos) << r.error().Message();
  }
}

TEST(ParseYAML, AliasBombIsRefused) {
  // Ten levels of ten aliases each would expand to 10^10 nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level k is a sequence of ten aliases to level k-1: one is written with the opening bracket and
  // nine by the inner loop. The text grows by one short line a level while the expanded size grows
  // tenfold.
  for (int k = 1; k < 10; ++k) {
    std::string prev = "*a" + std::to_string(k - 1);
    text += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [" + prev;
    for (int n = 1; n < 10; ++n) text += ", " + prev;
    text += "]\n";
  }
  auto r = ParseYAML(text);
  ASSERT_FALSE(r.has_value());
  // The message must mention the alias, so that a refusal for some other reason, such as a typo in
  // the generated text, doesn't pass.
  EXPECT_NE(r.error().Message().find("alias"), std::string::npos) << r.error().Message();
}

TEST(ParseIntText, BasesSignsUnderscores) {
  struct Case {
    std::string in;
    std::optional<int64_t> out;
  };
  // A leading 0 selects octal, so "08" fails while "010" is 8. "0x18EB" is 4096 + 2048 + 224 + 11
  // = 6379. An underscore may follow a prefix, as in "0x_ff", but may not begin or end the number
  // or be doubled. The negative limit has a magnitude one larger than the positive one, so
  // 9223372036854775808 is accepted only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x18EB", 6379},
      {"0X18eb", 6379},
      {"0b1010", 10},
      {"-0x10", -16},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0xFFFFFFFFFFFFFFFFFF", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"0x", std::nullopt},
      {"-", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseIntText(c.in);
    if (c.out) {
      // A failed parse shows up as -1, a value that no row of the table expects, so it can't pass
      // as a match.
      EXPECT_EQ(r.value_or(-1), *c.out) << c.in;
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
  // Malformed text and a number that is too large give different reasons, and both quote the
  // input.
  EXPECT_EQ(ParseIntText("x").error(), "cannot parse \"x\": invalid syntax");
  EXPECT_EQ(ParseIntText("99999999999999999999").error(), "cannot parse \"99999999999999999999\": value out of range");
}

// Int, Float and Bool build a Value without the parser, setting the kind and the one field that
// belongs to it. The conversion tests can so use values like NaN directly, independent of how YAML
// text is resolved.
Value Int(int64_t i) {
  Value v;
  v.kind = Value::Kind::kInt;
  v.i = i;
  return v;
}
Value Float(double f) {
  Value v;
  v.kind = Value::Kind::kFloat;
  v.f = f;
  return v;
}
Value Bool(bool b) {
  Value v;
  v.kind = Value::Kind::kBool;
  v.b = b;
  return v;
}

TEST(Convert, Integers) {
  EXPECT_EQ(ToInt(Value()).value(), 0);
  // Fractions are cut toward zero and not rounded or floored: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(ToInt(Float(2.9)).value(), 2);
  EXPECT_EQ(ToInt(Float(-2.9)).value(), -2);
  EXPECT_EQ(ToInt(Bool(true)).value(), 1);
  EXPECT_EQ(ToInt(Value::Text("")).value(), 0);
  EXPECT_EQ(ToInt(Value::Text("0x18EB")).value(), 6379);
  // A float outside the 64-bit range, or NaN, must be refused before any cast, since converting it
  // to an integer is undefined behaviour in C++.
  EXPECT_FALSE(ToInt(Float(1e30)).has_value());
  EXPECT_FALSE(ToInt(Float(std::nan(""))).has_value());
  // Text has to be an integer literal, so "1.5" fails even though a float value with a fraction is
  // accepted and cut.
  EXPECT_FALSE(ToInt(Value::Text("1.5")).has_value());
  EXPECT_FALSE(ToInt(Yaml("a: [1]").map[0].second).has_value());
}

TEST(Convert, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ToBool(Value::Text(t)).value()) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False", ""})
    EXPECT_FALSE(ToBool(Value::Text(t)).value()) << t;
  // These checks are on has_value(): the conversion itself fails, whereas the texts in the loop
  // before succeed and give false. Only the listed spellings count, so mixed case like "tRUE" or a
  // leading space is refused.
  for (const char* t : {"yes", "on", "tRUE", "2", " true"}) EXPECT_FALSE(ToBool(Value::Text(t)).has_value()) << t;
  EXPECT_TRUE(ToBool(Int(-3)).value());
  EXPECT_FALSE(ToBool(Int(0)).value());
  EXPECT_TRUE(ToBool(Float(0.5)).value());
  EXPECT_FALSE(ToBool(Value()).value());
}

TEST(Convert, Texts) {
  EXPECT_EQ(ToText(Int(-7)).value(), "-7");
  // Seventeen significant digits are needed here to get the same double back; fewer would print
  // the neighbouring value 0.3.
  EXPECT_EQ(ToText(Float(0.30000000000000004)).value(), "0.30000000000000004");
  EXPECT_EQ(ToText(Float(1e21)).value(), "1000000000000000000000");
  EXPECT_EQ(ToText(Float(2.0)).value(), "2");
  EXPECT_EQ(ToText(Float(0)).value(), "0");
  EXPECT_EQ(ToText(Float(-1.25)).value(), "-1.25");
  EXPECT_EQ(ToText(Float(1e-7)).value(), "0.0000001");
  EXPECT_EQ(ToText(Float(123456.789)).value(), "123456.789");
  // 1.5e300 is 15 times 10^299, hence 15 followed by 299 zeros.
  EXPECT_EQ(ToText(Float(1.5e300)).value(), "15" + std::string(299, '0'));
  EXPECT_EQ(ToText(Bool(false)).value(), "0");
  EXPECT_FALSE(ToText(Yaml("a: {b: 1}").map[0].second).has_value());
}

TEST(Convert, Lists) {
  using L = std::vector<std::string>;
  EXPECT_EQ(ToList(Value::Text("a, b")).value(), (L{"a", " b"}));
  // Each comma separates two entries, so three commas give four, including the empty ones in the
  // middle and at the end.
  EXPECT_EQ(ToList(Value::Text("a,,b,")).value(), (L{"a", "", "b", ""}));
  // An empty text is a list without entries, not a list holding one empty text.
  EXPECT_EQ(ToList(Value::Text("")).value(), L{});
  EXPECT_EQ(ToList(Value()).value(), L{});
  EXPECT_EQ(ToList(Int(5)).value(), L{"5"});
  // Elements of a sequence are converted one by one as texts: true becomes "1", a null becomes an
  // empty entry, and the comma in 'a,b' doesn't split it.
  EXPECT_EQ(ToList(Yaml("a: [x, 1, true, 1.5, ~, 'a,b']").map[0].second).value(), (L{"x", "1", "1", "1.5", "", "a,b"}));
  EXPECT_FALSE(ToList(Yaml("a: [x, [y]]").map[0].second).has_value());
  EXPECT_FALSE(ToList(Yaml("a: {b: c}").map[0].second).has_value());
}

// Environment lookups from a fixed table.
EnvLookup Env(std::map<std::string, std::string> vars) {
  // The lambda owns the table, so the lookup stays valid after the argument of Env is gone.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // Unset and set-but-empty stay distinct: the first gives nullopt, the second an empty string,
    // and several cases below depend on passing the empty one through.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Overlay, OnlyKeysInTheFileAndNonEmptyVariables) {
  Value doc = Yaml(
      "server:\n  port: 8080\n  mode: debug\n"
      "jwt:\n  expireHours:\n"
      "database:\n  host: h\n  port: 1\n"
      "redis:\n  host: r\n");
  Settings s = Overlay(doc, "ORVEX",
                       Env({{"ORVEX_SERVER.PORT", "9090"},
                            {"ORVEX_SERVER.MODE", ""},         // empty: the file wins
                            {"ORVEX_JWT.EXPIREHOURS", "12"},   // null in the file, still reached
                            {"ORVEX_REDIS.PORT", "1"},         // not in the file: ignored
                            {"ORVEX_DATABASE", "x"},           // empties the section
                            {"ORVEX_DATABASE.PORT", "5"},      // own variable wins over it
                            {"ORVEX_REDIS", ""},               // empty section variable: no effect
                            {"orvex_redis.host", "lower"}}));  // names are upper case
  EXPECT_EQ(s.at("server.port").text, "9090");
  // The override stays a text although the file held an integer; turning it into a number is left
  // to the Decoder.
  EXPECT_EQ(s.at("server.port").kind, Value::Kind::kText);
  EXPECT_EQ(s.at("server.mode").text, "debug");
  EXPECT_EQ(s.at("jwt.expirehours").text, "12");
  EXPECT_EQ(s.count("redis.port"), 0u);
  EXPECT_EQ(s.count("database.host"), 0u);
  EXPECT_EQ(s.at("database.port").text, "5");
  // Neither the empty section variable nor the lower-case name has an effect, so the file's value
  // remains.
  EXPECT_EQ(s.at("redis.host").text, "r");
}

TEST(Overlay, OutermostSectionShadowsNestedKeys) {
  Value doc = Yaml("a:\n  b:\n    c: 1\n    d: 2\n");
  Settings s = Overlay(doc, "P", Env({{"P_A.B", "x"}, {"P_A.B.D", "9"}}));
  EXPECT_EQ(s.count("a.b.c"), 0u);
  // Although P_A.B covers both leaves, only "c" is removed, because "d" has a variable of its own.
  EXPECT_EQ(s.at("a.b.d").text, "9");
  // A section variable reaches leaves at any depth below it, here two levels down, which leaves
  // nothing in the result.
  Settings top = Overlay(doc, "P", Env({{"P_A", "x"}}));
  EXPECT_TRUE(top.empty());
}

// Shells, systemd and container tools refuse dots in names, so each name may also be written
// with "_" for "."; the dotted form wins when both count.
TEST(Overlay, UnderscoreNamesAndTheDottedFormWins) {
  Value doc = Yaml(
      "server:\n  port: 8080\n  mode: debug\n"
      "jwt:\n  secret: file\n  expireHours: 1\n"
      "database:\n  host: h\n  port: 1\n"
      "a:\n  b:\n    c: 1\n    d: 2\n");
  // For a single key the dotted name is tried first and the underscore name is used when the first
  // is unset or empty. JWT.SECRET therefore yields "dotted", while the empty JWT.EXPIREHOURS lets
  // the underscore form supply "5".
  Settings s = Overlay(doc, "ORVEX",
                       Env({{"ORVEX_SERVER_PORT", "9090"},
                            {"ORVEX_SERVER_MODE", ""},  // empty: the file wins
                            {"ORVEX_JWT.SECRET", "dotted"},
                            {"ORVEX_JWT_SECRET", "underscore"},
                            {"ORVEX_JWT.EXPIREHOURS", ""},  // empty: does not count, so the other does
                            {"ORVEX_JWT_EXPIREHOURS", "5"},
                            {"ORVEX_REDIS_PORT", "1"},  // not in the file: ignored
                            {"ORVEX_A_B", "x"},         // a nested section in underscore form
                            {"ORVEX_A_B_D", "9"}}));
  EXPECT_EQ(s.at("server.port").text, "9090");
  EXPECT_EQ(s.at("server.mode").text, "debug");
  EXPECT_EQ(s.at("jwt.secret").text, "dotted");
  EXPECT_EQ(s.at("jwt.expirehours").text, "5");
  EXPECT_EQ(s.count("redis.port"), 0u);
  EXPECT_EQ(s.count("a.b.c"), 0u);
  EXPECT_EQ(s.at("a.b.d").text, "9");
  EXPECT_EQ(s.at("database.host").text, "h");

  // The key's own variable in either spelling wins over its section's.
  Settings own = Overlay(doc, "ORVEX", Env({{"ORVEX_DATABASE", "x"}, {"ORVEX_DATABASE_PORT", "7"}}));
  EXPECT_EQ(own.count("database.host"), 0u);
  EXPECT_EQ(own.at("database.port").text, "7");
  // The prefix is upper-cased as well, and only dots turn into underscores: the capital in
  // "rateLimit" adds no separator.
  EXPECT_EQ(EnvName("orvex", "rateLimit.requests", true), "ORVEX_RATELIMIT_REQUESTS");
  EXPECT_EQ(EnvName("orvex", "rateLimit.requests", false), "ORVEX_RATELIMIT.REQUESTS");
}

// The target of Decode. The numbers are 64-bit because Decoder::Int writes through an int64_t
// reference, and the initial values are what a field keeps when its key is absent.
struct Record {
  std::string port, mode;
  int64_t dbport = 0, idle = 0;
  bool parse = false;
  std::vector<std::string> origins;
};

errors::Status Decode(const Settings& s, Record& r) {
  // The decoder holds a reference to the settings, so `s` must outlive it. The temporaries that
  // the tests pass in last until the full expression with the call ends.
  Decoder d(s);
  // The order of these calls is the order of the lines in the error text, and the keys appear
  // there with the capitals used here. Finish comes last, since it reports only the failures
  // collected by then.
  d.Text("server.port", r.port);
  d.Text("server.mode", r.mode);
  d.Int("database.port", r.dbport);
  d.Bool("database.parseTime", r.parse);
  d.Int("database.maxIdleConns", r.idle);
  d.List("cors.allowOrigins", r.origins);
  return d.Finish();
}

TEST(Decoder, FieldsMatchedWithoutCaseAndAbsentKeysStayZero) {
  Value doc = Yaml("SERVER:\n  Port: 8080\ndatabase:\n  PARSETIME: 't'\n  maxidleconns: 0o12\nextra: 1\n");
  Record r;
  // Preset to show that an absent key leaves the field as it was instead of clearing it.
  r.mode = "untouched";
  ASSERT_TRUE(Decode(Overlay(doc, "ORVEX", Env({})), r).has_value());
  EXPECT_EQ(r.port, "8080");
  EXPECT_EQ(r.mode, "untouched");
  EXPECT_TRUE(r.parse);
  // 0o12 is octal, 8 + 2 = 10. The unknown key "extra" in the document causes no error.
  EXPECT_EQ(r.idle, 10);
  EXPECT_EQ(r.dbport, 0);
}

TEST(Decoder, EnvironmentTextsAreDecodedLeniently) {
  Value doc = Yaml("database:\n  port: 3306\n  parseTime: false\ncors:\n  allowOrigins: [a]\n");
  Record r;
  auto st = Decode(Overlay(doc, "ORVEX",
                           Env({{"ORVEX_DATABASE.PORT", "0x18EB"},
                                {"ORVEX_DATABASE.PARSETIME", "True"},
                                {"ORVEX_CORS.ALLOWORIGINS", "http://a,http://b"}})),
                   r);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(r.dbport, 6379);
  EXPECT_TRUE(r.parse);
  // The file has a sequence here, but its override is one text, which is split at the commas when
  // the list is decoded.
  EXPECT_EQ(r.origins, (std::vector<std::string>{"http://a", "http://b"}));
}

TEST(Decoder, CollectsEveryFailure) {
  Value doc = Yaml(
      "server:\n  port: [1]\n  mode: {a: b}\n"
      "database:\n  port: x\n  parseTime: yes\n  maxIdleConns: 1.5e300\n"
      "cors:\n  allowOrigins: {a: b}\n");
  Record r;
  auto st = Decode(Overlay(doc, "ORVEX", Env({})), r);
  ASSERT_FALSE(st.has_value());
  // All six fields fail, and each gets one line in the order of the calls in Decode, with no line
  // feed after the last. The float is printed without an exponent, so its text is 15 and 299
  // zeros, 284 of them added by the expression.
  EXPECT_EQ(st.error().Message(),
            "decoding failed due to the following error(s):\n\n"
            "'server.port' expected a text, got a sequence\n"
            "'server.mode' expected a text, got a mapping\n"
            "'database.port' expected an integer (int64): cannot parse \"x\": invalid syntax\n"
            "'database.parseTime' expected a boolean: cannot parse \"yes\": invalid syntax\n"
            "'database.maxIdleConns' expected an integer (int64): "
            "15000000000000000" +
                std::string(284, '0') +
                " is out of range\n"
                "'cors.allowOrigins' expected a list of texts, got a mapping");
}

TEST(Decoder, SectionThatIsNotAMappingIsReportedOnce) {
  Record r;
  // Both server fields lie below the scalar, yet the message has a single line, which names the
  // section and not the fields. The null "database" counts as absent and isn't reported.
  auto st = Decode(Overlay(Yaml("server: 8080\ndatabase:\n"), "ORVEX", Env({})), r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "decoding failed due to the following error(s):\n\n"
            "'server' expected a mapping, got an integer");
  // A section replaced by its variable becomes absent, not a text.
  Record r2;
  EXPECT_TRUE(Decode(Overlay(Yaml("server:\n  port: 1\n"), "ORVEX", Env({{"ORVEX_SERVER", "1"}})), r2));
  EXPECT_EQ(r2.port, "");
}

}  // namespace
}  // namespace orvex::confload

namespace orvex::confload {
namespace {

TEST(OverlayFiles, SecretsReadFromTheNamedFiles) {
  TempDir dir;
  const std::string one = dir.Write("one", "s3cr3t\n\n");  // only one line feed is dropped
  const std::string plain = dir.Write("plain", "no-newline");
  const std::string lines = dir.Write("lines", "old-a\n\nold,b\n");
  Value doc = Yaml(
      "jwt:\n  secret: file\n  previousSecrets: []\n"
      "database:\n  password: p\n"
      "redis:\n  password: r\n");
  // The leaves are kept apart from the overlaid settings because the overlay may remove some of
  // them, and OverlayFiles uses this map to tell whether the file holds a key.
  const Settings file = Flatten(doc);
  Settings s = Overlay(doc, "ORVEX", Env({}));
  // Paths are in lower case here, as in Settings, unlike the mixed-case keys given to the Decoder.
  const std::vector<FileKey> keys = {
      {"jwt.secret"}, {"jwt.previoussecrets", true}, {"database.password"}, {"redis.password"}, {"absent.key"}};
  auto st = OverlayFiles(s, file, "ORVEX", keys,
                         Env({{"ORVEX_JWT_SECRET_FILE", one},
                              {"ORVEX_JWT_PREVIOUSSECRETS_FILE", lines},
                              {"ORVEX_DATABASE.PASSWORD_FILE", plain},  // the dotted spelling too
                              {"ORVEX_REDIS_PASSWORD_FILE", ""},        // empty: the file's value stays
                              {"ORVEX_ABSENT_KEY_FILE", one}}));        // a key the file lacks: ignored
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(s.at("jwt.secret").text, "s3cr3t\n");
  // A list key is stored as a sequence and not as a text, which is what keeps ToList from
  // splitting "old,b" at its comma.
  ASSERT_EQ(s.at("jwt.previoussecrets").kind, Value::Kind::kSeq);
  auto list = ToList(s.at("jwt.previoussecrets"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"old-a", "old,b"}));  // one a line, commas kept
  EXPECT_EQ(s.at("database.password").text, "no-newline");
  EXPECT_EQ(s.at("redis.password").text, "r");
  EXPECT_EQ(s.count("absent.key"), 0u);
}

TEST(OverlayFiles, UnreadableFileOrBothVariablesFailWithoutTheContent) {
  TempDir dir;
  const std::string secret_file = dir.Write("s", "TOP-SECRET-CONTENT");
  ::chmod(secret_file.c_str(), 0);
  Value doc = Yaml("jwt:\n  secret: x\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"ORVEX_JWT_SECRET_FILE", dir.Path() + "/missing"}},
       "ORVEX_JWT_SECRET_FILE: open " + dir.Path() + "/missing: No such file or directory"},
      {{{"ORVEX_JWT_SECRET_FILE", dir.Path()}}, "ORVEX_JWT_SECRET_FILE: read " + dir.Path() + ": Is a directory"},
      {{{"ORVEX_JWT_SECRET_FILE", secret_file}, {"ORVEX_JWT_SECRET", "plain"}},
       "ORVEX_JWT_SECRET_FILE and ORVEX_JWT_SECRET are both set: set only one of them"},
      {{{"ORVEX_JWT.SECRET_FILE", secret_file}, {"ORVEX_JWT.SECRET", "plain"}},
       "ORVEX_JWT.SECRET_FILE and ORVEX_JWT.SECRET are both set: set only one of them"},
  };
  // Opening a directory succeeds and only the read fails, hence "read" in the second message. The
  // file in the last two cases has mode 0, so for users other than root they also show that the
  // conflict is reported in preference to the failed open. The messages use the spelling of the
  // variable that was set.
  for (const auto& c : cases) {
    // Built anew for each case, since OverlayFiles changes the settings it is given.
    Settings s = Overlay(doc, "ORVEX", Env(c.env));
    auto st = OverlayFiles(s, Flatten(doc), "ORVEX", {{"jwt.secret"}}, Env(c.env));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Unreadable for this user (root reads anything, so only checked when it can't).
  if (::geteuid() != 0) {
    Settings s = Overlay(doc, "ORVEX", Env({}));
    auto st = OverlayFiles(s, Flatten(doc), "ORVEX", {{"jwt.secret"}}, Env({{"ORVEX_JWT_SECRET_FILE", secret_file}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().find("TOP-SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvex::confload
