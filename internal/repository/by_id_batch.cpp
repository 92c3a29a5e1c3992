#include "internal/repository/by_id_batch.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/repository/user_repository.hpp"

namespace orvex::repository::detail {

namespace asio = boost::asio;
using model::User;
using Found = errors::Result<User>;

namespace {

// The most IDs of one statement. Texts exist for powers of two up to it (the last ID repeated
// to fill one), so that a handful of prepared statements serve every batch.
constexpr size_t kMostIDs = 64;

std::string_view BatchText(size_t n) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t(kMostIDs + 1);
    for (size_t k = 2; k <= kMostIDs; k *= 2) {
      std::string q = "SELECT * FROM `user` WHERE id IN (?";
      for (size_t i = 1; i < k; ++i) q += ",?";
      t[k] = q + ")";
    }
    return t;
  }();
  return texts[n];
}

struct Waiter {
  uint64_t id;
  std::move_only_function<void(Found)> answer;  // posts to the waiting caller's executor
};

struct Batch {
  bool busy = false;  // a lookup of this thread is out; the ones arriving meanwhile queue
  std::vector<Waiter> queue;
};

// The I/O threads' own: no lock, and a batch never waits for another thread.
Batch& ThisThreads(uint64_t repo) {
  thread_local std::unordered_map<uint64_t, Batch> batches;
  return batches[repo];
}

// Not a coroutine: the statement log's location is the repository's caller's. (Arguments are
// built before a co_await, never braced inside one: g++ 12 can't keep such a list in a frame.)
async::Task<errors::Result<sql::Rows>> Select(sql::DB& db, std::string_view query, sql::Args args,
                                              std::source_location where) {
  return db.QueryAsync(query, std::move(args), where);
}

// Each waiter's answer from the rows of all their IDs.
void Answer(std::vector<Waiter>& waiters, const sql::Rows& rows) {
  std::unordered_map<uint64_t, size_t> at;
  const int col = rows.Column("id");
  for (size_t r = 0; col >= 0 && r < rows.rows.size(); ++r) {
    uint64_t id = 0;
    if (sql::Scan(rows.rows[r][size_t(col)], id)) at.emplace(id, r);
  }
  for (auto& w : waiters) {
    auto it = at.find(w.id);
    if (it == at.end()) {
      w.answer(std::unexpected(ErrRecordNotFound()));
      continue;
    }
    User u;
    if (auto st = ScanUser(rows, it->second, u); !st) {
      w.answer(std::unexpected(st.error()));
    } else {
      w.answer(std::move(u));
    }
  }
}

// Sends the queued lookups, up to kMostIDs distinct IDs at a time, until none is left.
async::Task<void> Drain(sql::DB& db, uint64_t repo, std::source_location where) {
  Batch& b = ThisThreads(repo);
  while (!b.queue.empty()) {
    std::vector<uint64_t> ids;
    size_t n = 0;
    for (; n < b.queue.size(); ++n) {
      const uint64_t id = b.queue[n].id;
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      if (ids.size() == kMostIDs) break;
      ids.push_back(id);
    }
    std::vector<Waiter> taken(std::make_move_iterator(b.queue.begin()),
                              std::make_move_iterator(b.queue.begin() + ptrdiff_t(n)));
    b.queue.erase(b.queue.begin(), b.queue.begin() + ptrdiff_t(n));
    errors::Result<sql::Rows> rows = std::unexpected(errors::Error(std::string()));
    if (ids.size() == 1) {
      sql::Args one(1, sql::Arg(ids[0]));
      rows = co_await Select(db, kByID, std::move(one), where);
    } else {
      size_t k = 2;
      while (k < ids.size()) k *= 2;
      sql::Args args(ids.begin(), ids.end());
      args.resize(k, sql::Arg(ids.back()));
      rows = co_await Select(db, BatchText(k), std::move(args), where);
    }
    if (rows) {
      Answer(taken, *rows);
      continue;
    }
    // A failure: each lookup runs alone, so that each answers and is logged as its own
    // statement would have been (the batch's failure stands for the first).
    taken.front().answer(std::unexpected(rows.error()));
    for (size_t i = 1; i < taken.size(); ++i) {
      sql::Args one(1, sql::Arg(taken[i].id));
      taken[i].answer(FirstUser(co_await Select(db, kByID, std::move(one), where)));
    }
  }
  b.busy = false;
}

}  // namespace

async::Task<Found> BatchedByID(sql::DB& db, uint64_t repo, uint64_t id, std::source_location where) {
  Batch& b = ThisThreads(repo);
  if (!b.busy) {
    b.busy = true;
    sql::Args one(1, sql::Arg(id));
    Found found = FirstUser(co_await Select(db, kByID, std::move(one), where));
    if (b.queue.empty()) {
      b.busy = false;
    } else {
      asio::co_spawn(co_await asio::this_coro::executor, Drain(db, repo, where), asio::detached);
    }
    co_return found;
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Found)>(
      [&b, id](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        b.queue.push_back(
            Waiter{id, [h = std::move(handler), work](Found f) mutable {
                     asio::post(work, [h = std::move(h), f = std::move(f)]() mutable { std::move(h)(std::move(f)); });
                   }});
      },
      asio::use_awaitable);
}

}  // namespace orvex::repository::detail
