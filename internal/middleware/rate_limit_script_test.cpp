#include "internal/middleware/rate_limit_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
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
  const std::regex constant(R"(\nlocal ([A-Z_]+) = (\d+)\b)");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), constant); it != std::sregex_iterator(); ++it)
    in_script[(*it)[1]] = std::stoll((*it)[2]);
  for (const auto& [name, verdict] : kVerdictNames) in_cpp[std::string(name)] = int64_t(verdict);
  EXPECT_EQ(in_script, in_cpp);

  // Where a verdict is returned, appended or compared.
  const std::regex bare(R"((return \{|out\[#out \+ 1\] = |r\[1\] [~=]= )\d)");
  std::smatch m;
  EXPECT_FALSE(std::regex_search(script, m, bare)) << "bare verdict: " << m.str();
}

}  // namespace
}  // namespace orvex::middleware
