/*
 * Keeps prepared statements by query text, with a list in order of use and an index into it. Find
 * moves a hit to the front. Keep and Forget close nothing: the handle that Keep pushes out passes
 * to its caller.
 */
#include "pkg/sql/internal.hpp"

namespace orvex::sql::detail {

MYSQL_STMT* StmtCache::Find(std::string_view query) {
  auto it = index_.find(query);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

MYSQL_STMT* StmtCache::Keep(std::string_view query, MYSQL_STMT* s) {
  MYSQL_STMT* out = nullptr;
  if (lru_.size() >= kSize) {
    // The key is read from the last entry, so this comes before pop_back.
    index_.erase(lru_.back().first);
    out = lru_.back().second;
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(query), s);
  index_.emplace(lru_.front().first, lru_.begin());
  return out;
}

void StmtCache::Forget(std::string_view query) {
  if (auto it = index_.find(query); it != index_.end()) {
    auto entry = it->second;
    index_.erase(it);
    lru_.erase(entry);
  }
}

void StmtCache::CloseAll() {
  index_.clear();
  for (auto& c : lru_) mysql_stmt_close(c.second);
  lru_.clear();
}

}  // namespace orvex::sql::detail
