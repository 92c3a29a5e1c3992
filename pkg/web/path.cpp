/*
 * Cleans slash-separated paths by their text alone, without touching a file system. CleanPath
 * keeps a stack of segments that ".." pops, and JoinPaths builds on it, restoring the trailing
 * slash that cleaning drops.
 */
#include "pkg/web/path.hpp"

#include <string>
#include <vector>

namespace orvex::web {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // Only a real segment can be popped. "a/../.." becomes "..", while "/a/../.." becomes "/",
      // because a rooted path cannot climb above its root.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPaths(std::string_view base, std::string_view relative) {
  // An empty relative path returns base as it is, uncleaned.
  if (relative.empty()) return std::string(base);
  std::string joined = CleanPath(std::string(base) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

}  // namespace orvex::web
