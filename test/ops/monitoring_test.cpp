// The shipped alerting rules and dashboard name only metrics that a running server exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/e2e.hpp"

namespace t = orvex::testing;
namespace json = boost::json;

namespace {

// The metric names a PromQL expression (or a Grafana query over one) selects: what is left once
// strings, label matchers, ranges, grouping label lists, Grafana's variables, numbers, keywords
// and function names are taken out.
std::set<std::string> MetricNames(std::string expr) {
  // label_values(selector, label): the label is not a metric.
  if (expr.starts_with("label_values(")) {
    size_t comma = expr.rfind(',');
    if (comma != std::string::npos) expr = expr.substr(0, comma) + ")";
  }
  static const std::set<std::string> kWords = {
      "and",        "or",          "unless", "by",     "without", "on",           "ignoring",
      "group_left", "group_right", "bool",   "offset", "sum",     "min",          "max",
      "avg",        "group",       "stddev", "stdvar", "count",   "count_values", "topk",
      "bottomk",    "quantile",    "inf",    "nan",    "Inf",     "NaN",          "atan2"};
  std::set<std::string> names;
  std::string prev_word;
  for (size_t i = 0; i < expr.size();) {
    char ch = expr[i];
    if (ch == '"' || ch == '\'' || ch == '`') {  // a string, escapes included
      size_t j = i + 1;
      while (j < expr.size() && expr[j] != ch) j += expr[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else if (ch == '{' || ch == '[') {  // label matchers, a range (strings inside skipped above: none left)
      char close = ch == '{' ? '}' : ']';
      size_t j = i + 1;
      while (j < expr.size() && expr[j] != close) {
        if (expr[j] == '"') {
          ++j;
          while (j < expr.size() && expr[j] != '"') j += expr[j] == '\\' ? 2 : 1;
        }
        ++j;
      }
      i = j + 1;
    } else if (ch == '$') {  // $var, ${var}, $__rate_interval
      size_t j = i + 1;
      if (j < expr.size() && expr[j] == '{') j = expr.find('}', j) + 1;
      while (j < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[j])) || expr[j] == '_')) ++j;
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.') {  // 0.99, 1e3, 5m
      while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) || expr[i] == '.')) ++i;
    } else if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' || ch == ':') {
      size_t j = i;
      while (j < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[j])) || expr[j] == '_' || expr[j] == ':'))
        ++j;
      std::string word = expr.substr(i, j - i);
      size_t k = j;
      while (k < expr.size() && std::isspace(static_cast<unsigned char>(expr[k]))) ++k;
      bool call = k < expr.size() && expr[k] == '(';
      i = j;
      if (kWords.contains(word) || call) {
        // by (...), on (...), group_left (...): label names.
        if (call && (word == "by" || word == "without" || word == "on" || word == "ignoring" || word == "group_left" ||
                     word == "group_right"))
          i = expr.find(')', k) + 1;
      } else {
        names.insert(word);
      }
      prev_word = word;
    } else {
      ++i;
    }
  }
  return names;
}

TEST(MonitoringFiles, MetricNamesOfAnExpression) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {R"(sum by (job, le) (rate(a_bucket{route!~"/x{1}", s=~"5.."}[5m])) / on (instance) group_left(version) b > 0.5)",
       {"a_bucket", "b"}},
      {R"(histogram_quantile(0.99, sum without(le) (rate(c_total{job="$job", i=~"$instance"}[$__rate_interval]))))",
       {"c_total"}},
      {R"(label_values(orvex_build_info{job="$job"}, instance))", {"orvex_build_info"}},
      {"up{job=\"orvex\"} == 0 or absent(d offset 5m) unless e and bool 1e3", {"up", "d", "e"}},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(MetricNames(expr), want) << expr;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every "expr" of the panels (rows' nested panels too) and every query of the template variables.
void DashboardQueries(const json::value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [key, value] : *o) {
      if ((key == "expr" || key == "query") && value.is_string()) out.emplace_back(value.as_string());
      DashboardQueries(value, out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) DashboardQueries(e, out);
  }
}

// Sample names of a scrape: each line's name up to its labels or value.
std::set<std::string> Exported(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

TEST(MonitoringFiles, NameOnlyMetricsARunningServerExports) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("ops_monitoring");
  int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"admin", t::AdminSection(admin)}}),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  // A few requests: the families with labels have series only once something was counted.
  EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);
  EXPECT_EQ(t::Http(port, "POST", "/api/auth/register", {{"Content-Type", "application/json"}},
                    R"({"name":"monitor","password":"pw-123456"})")
                .status,
            200);
  EXPECT_EQ(t::Http(port, "GET", "/api/user/profile").status, 401);
  EXPECT_EQ(t::Http(admin, "GET", "/readyz").status, 200);
  auto scrape = t::Http(admin, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  std::set<std::string> exported = Exported(scrape.body);

  const std::string src = t::SourceDir();
  std::vector<std::pair<std::string, std::string>> exprs;  // (where, expression)
  YAML::Node rules = YAML::LoadFile(src + "/packaging/prometheus/orvex-api.rules.yml");
  for (const auto& group : rules["groups"])
    for (const auto& rule : group["rules"])
      exprs.emplace_back("rule " + rule["alert"].as<std::string>(""), rule["expr"].as<std::string>());
  const size_t rule_count = exprs.size();
  std::vector<std::string> queries;
  DashboardQueries(json::parse(ReadFile(src + "/packaging/grafana/orvex-api.json")), queries);
  for (auto& q : queries)
    if (q != "prometheus") exprs.emplace_back("dashboard", q);  // the data source variable's type
  ASSERT_GE(rule_count, 6u);
  ASSERT_GT(exprs.size(), rule_count);

  for (size_t i = 0; i < exprs.size(); ++i) {
    const auto& [where, expr] = exprs[i];
    auto names = MetricNames(expr);
    EXPECT_FALSE(names.empty()) << where << " names no metric: " << expr;
    for (const auto& name : names) {
      // `up` is Prometheus's own series for each target, in the rules only.
      if (name == "up" && i < rule_count) continue;
      EXPECT_TRUE(exported.contains(name)) << where << ": " << name << " is not in /metrics\n  " << expr;
    }
  }
}

}  // namespace
