#include "internal/middleware/rate_limit_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace orvex::middleware {
namespace {

// The binary carries the checked-in script byte for byte.
TEST(RateLimitScript, EmbeddedTextIsTheLuaFile) {
  std::ifstream in(ORVEX_RATE_LIMIT_LUA, std::ios::binary);
  ASSERT_TRUE(in) << ORVEX_RATE_LIMIT_LUA;
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(std::string(kRateLimitScript), file.str());
}

// The script's verdict constants and the C++ enum name the same verdicts with the same values,
// and the script writes no verdict as a bare number.
TEST(RateLimitScript, VerdictsAgreeWithTheScript) {
  const std::string script(kRateLimitScript);
  std::map<std::string, int64_t> in_script, in_cpp;
  // Lines "local NAME = digits".
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string local, name, eq;
    int64_t value;
    if (words >> local >> name >> eq >> value && local == "local" && eq == "=" &&
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos)
      in_script[name] = value;
  }
  for (const auto& [name, verdict] : kVerdictNames) in_cpp[std::string(name)] = int64_t(verdict);
  EXPECT_EQ(in_script, in_cpp);

  // Where a verdict is returned, appended or compared.
  for (std::string_view where : {"return {", "out[#out + 1] = ", "r[1] == ", "r[1] ~= "}) {
    for (size_t at = script.find(where); at != std::string::npos; at = script.find(where, at + 1)) {
      const char next = script[at + where.size()];
      EXPECT_FALSE(next >= '0' && next <= '9') << "bare verdict: " << script.substr(at, where.size() + 1);
    }
  }
}

}  // namespace
}  // namespace orvex::middleware
