/*
 * These tests pin the option parser's behaviour down to its exact output text. The parsing tests
 * build a fresh set holding one option, parse an argument list, and compare the outcome, the
 * message and, on success, the stored value and leftover arguments. Error and help cases share one
 * expected usage text, so a change to the usage layout shows up in both. Usage layout and quoting
 * also have direct tests.
 */
#include "pkg/flag/flag.hpp"

#include <gtest/gtest.h>

namespace orvex::flag {
namespace {

const char* kUsage =
    "Usage of ./orvex-api:\n"
    "  -env string\n"
    "    \t运行环境 (dev, stage, prod) (default \"dev\")\n";

// Registers the option that kUsage describes; name, default and usage text must stay in step with
// that constant.
FlagSet EnvFlags() {
  FlagSet fs("./orvex-api");
  fs.String("env", "dev", "运行环境 (dev, stage, prod)");
  return fs;
}

TEST(FlagParse, AcceptedFormsAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "dev", {}},
      {{"-env", "prod"}, "prod", {}},
      {{"-env=stage"}, "stage", {}},
      {{"--env", "prod"}, "prod", {}},
      {{"--env=prod"}, "prod", {}},
      {{"-env="}, "", {}},
      {{"-env=a=b"}, "a=b", {}},
      {{"-env", "-x"}, "-x", {}},  // the value is taken as is
      {{"-env", "a", "-env", "b"}, "b", {}},
      {{"stray", "-env", "prod"}, "dev", {"stray", "-env", "prod"}},
      {{"-", "-env", "prod"}, "dev", {"-", "-env", "prod"}},
      {{"--", "-env", "prod"}, "dev", {"-env", "prod"}},
      {{"-env", "prod", "--", "-nope"}, "prod", {"-nope"}},
  };
  for (const auto& c : cases) {
    // Parsing stores values in the set, so each case needs its own: rows expecting "dev" rely on
    // the untouched default.
    auto fs = EnvFlags();
    auto r = fs.Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.outcome, Outcome::kOk);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(fs.Get("env"), c.env);
    EXPECT_EQ(fs.Rest(), c.rest);
  }
}

TEST(FlagParse, ErrorsPrintLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An undefined --port=8080 is reported as -port, with one dash and no value, while bad syntax
  // echoes the argument whole.
  const Case cases[] = {
      {{"-port", "8080"}, "flag provided but not defined: -port"},
      {{"--port=8080"}, "flag provided but not defined: -port"},
      {{"-Env", "x"}, "flag provided but not defined: -Env"},
      {{"-env"}, "flag needs an argument: -env"},
      {{"--env"}, "flag needs an argument: -env"},
      {{"---env", "x"}, "bad flag syntax: ---env"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    auto fs = EnvFlags();
    auto r = fs.Parse(c.args);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.outcome, Outcome::kError);
    EXPECT_EQ(r.output, c.line + "\n" + kUsage);
  }
}

TEST(FlagParse, HelpGivesUsageOnly) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-env", "prod", "-h"}}) {
    auto fs = EnvFlags();
    auto r = fs.Parse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp);
    // The row that sets env to prod before -h still expects default "dev": usage shows the
    // registered default, not the parsed value.
    EXPECT_EQ(r.output, kUsage);
  }
}

TEST(FlagUsage, EmptyDefaultIsOmittedAndOptionsAreSorted) {
  FlagSet fs("prog");
  fs.String("zeta", "", "last");
  fs.String("alpha", "a\"b", "first\nsecond");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -alpha string\n"
            "    \tfirst\n"
            "    \tsecond (default \"a\\\"b\")\n"
            "  -zeta string\n"
            "    \tlast\n");
}

TEST(Quote, EscapesLikeDoubleQuotedText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"/a/config", "\"/a/config\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"配置", "\"配置\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},  // truncated sequence
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace orvex::flag
