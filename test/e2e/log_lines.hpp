#pragma once
// A running server's log lines read back in either form (log.format text or json).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "test/support/e2e.hpp"

namespace orvex::testing {

// The whole lines of `text` (a line still being written is left out).
inline std::vector<std::string> WholeLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(text.substr(pos, nl - pos));
  return out;
}

// Every whole line of `text` as a JSON object with a time, a level and a message; a line that
// is not one fails the calling test.
inline std::vector<boost::json::object> JsonObjects(const std::string& text) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  std::vector<boost::json::object> out;
  for (const auto& line : WholeLines(text)) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    const auto& o = v.as_object();
    const auto* time = o.if_contains("time");
    EXPECT_TRUE(time && time->is_string() && std::regex_match(std::string(time->as_string()), kTime)) << line;
    EXPECT_TRUE(o.contains("level") && o.at("level").is_string()) << line;
    EXPECT_TRUE(o.contains("message") && o.at("message").is_string()) << line;
    out.push_back(o);
  }
  return out;
}

inline std::string Text(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// One access-log line: the target is the path as logged, then "?" and the query when there is
// one (the text form writes a path's control bytes as %XX, the JSON form as JSON escapes).
struct AccessLine {
  std::string client, method, target;
  int status = 0;
  std::string raw;
};

// The access-log lines of a server's standard output, in the form the run uses.
inline std::vector<AccessLine> AccessLines(const std::string& out) {
  std::vector<AccessLine> lines;
  if (JsonLogs()) {
    for (const auto& o : JsonObjects(out)) {
      if (Text(o, "logger") != "access") continue;
      AccessLine a{Text(o, "client"), Text(o, "method"), Text(o, "path"), 0, boost::json::serialize(o)};
      if (!Text(o, "query").empty()) a.target += "?" + Text(o, "query");
      if (const auto* s = o.if_contains("status"); s && s->is_int64()) a.status = int(s->as_int64());
      lines.push_back(std::move(a));
    }
    return lines;
  }
  static const std::regex kLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (\S*) (\S+) (.*) (\d{3}) \S+ $)");
  for (const auto& line : WholeLines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) lines.push_back({m[1], m[2], m[3], std::stoi(m[4]), line});
  }
  return lines;
}

}  // namespace orvex::testing
