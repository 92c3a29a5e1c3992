#include "internal/repository/by_id_batch.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/repository/user_repository.hpp"
#include "pkg/async/coalesce.hpp"

namespace orvex::repository::detail {

using model::User;
using Found = errors::Result<User>;

namespace {

// Texts exist for powers of two up to the most lookups one call carries (the last ID repeated
// to fill one), so that a handful of prepared statements serve every batch.
std::string_view BatchText(size_t n) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t(async::kMaxBatch + 1);
    for (size_t k = 2; k <= async::kMaxBatch; k *= 2) {
      std::string q = "SELECT * FROM `user` WHERE id IN (?";
      for (size_t i = 1; i < k; ++i) q += ",?";
      t[k] = q + ")";
    }
    return t;
  }();
  return texts[n];
}

// Not a coroutine: the statement log's location is the repository's caller's. (Arguments are
// built before a co_await, never braced inside one: g++ 12 can't keep such a list in a frame.)
async::Task<errors::Result<sql::Rows>> Select(sql::DB& db, std::string_view query, sql::Args args,
                                              std::source_location where) {
  return db.QueryAsync(query, std::move(args), where);
}

// Each lookup's answer from the rows of all their IDs.
std::vector<Found> Answer(const std::vector<uint64_t>& ids, const sql::Rows& rows) {
  std::unordered_map<uint64_t, size_t> at;
  const int col = rows.Column("id");
  for (size_t r = 0; col >= 0 && r < rows.rows.size(); ++r) {
    uint64_t id = 0;
    if (sql::Scan(rows.rows[r][size_t(col)], id)) at.emplace(id, r);
  }
  std::vector<Found> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    auto it = at.find(id);
    User u;
    if (it == at.end()) {
      out.emplace_back(std::unexpected(ErrRecordNotFound()));
    } else if (auto st = ScanUser(rows, it->second, u); !st) {
      out.emplace_back(std::unexpected(st.error()));
    } else {
      out.emplace_back(std::move(u));
    }
  }
  return out;
}

// The lookups of one call, in order: one statement for their distinct IDs.
async::Task<std::vector<Found>> LookUp(sql::DB& db, std::vector<uint64_t> ids, std::source_location where) {
  std::vector<uint64_t> distinct;
  for (uint64_t id : ids)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  errors::Result<sql::Rows> rows = std::unexpected(errors::Error(std::string()));
  if (distinct.size() == 1) {
    sql::Args one(1, sql::Arg(distinct[0]));
    rows = co_await Select(db, kByID, std::move(one), where);
  } else {
    size_t k = 2;
    while (k < distinct.size()) k *= 2;
    sql::Args args(distinct.begin(), distinct.end());
    args.resize(k, sql::Arg(distinct.back()));
    rows = co_await Select(db, BatchText(k), std::move(args), where);
  }
  if (rows) co_return Answer(ids, *rows);
  // A failure: each lookup runs alone, so that each answers and is logged as its own statement
  // would have been (the batch's failure stands for the first).
  std::vector<Found> out;
  out.emplace_back(std::unexpected(rows.error()));
  for (size_t i = 1; i < ids.size(); ++i) {
    sql::Args one(1, sql::Arg(ids[i]));
    out.push_back(FirstUser(co_await Select(db, kByID, std::move(one), where)));
  }
  co_return out;
}

}  // namespace

async::Task<Found> BatchedByID(sql::DB& db, std::string queue, uint64_t id, std::source_location where) {
  auto call = [&db, where](const std::vector<uint64_t>& ids) { return LookUp(db, ids, where); };
  auto split = [](std::vector<Found> answers, const std::vector<uint64_t>&) { return answers; };
  auto failed = [] { return Found(errors::Fail("sql: lookup failed")); };
  return async::Coalesced<Found>(std::move(queue), id, call, split, failed);
}

}  // namespace orvex::repository::detail
