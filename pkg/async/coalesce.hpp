#pragma once
// Requests that would each make the same kind of call (one queue name) on one I/O thread: while
// a call of theirs is in flight, later ones queue and the next call carries them all, each with
// its own item (what its part of the call is about), so there is one call per round trip however
// many requests arrive meanwhile. A lone request goes out at once. (The limiter's script calls,
// the repository's lookups by ID.)
// Header-only, for the few files that use it: Asio is costly to compile.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/async/task.hpp"

namespace orvex::async {

// The most requests one call counts: its sender and those it takes from the queue.
inline constexpr size_t kMaxBatch = 256;

namespace coalesce {

namespace asio = boost::asio;

template <class Reply, class Item>
struct Waiter;
template <class Reply, class Item>
class Queues;

template <class Reply, class Item>
struct Queue {
  const std::string* id = nullptr;  // its key in Queues
  bool sending = false;             // a call is in flight, or the next sender is chosen
  Waiter<Reply, Item>* head = nullptr;
  Waiter<Reply, Item>* tail = nullptr;
};

// A queued request, in its own coroutine frame. The timer only waits (it never expires): a
// cancel wakes it, and the context's timer service owns the suspended frame, so a context
// destroyed with requests still queued destroys them as well.
template <class Reply, class Item>
struct Waiter {
  enum class State { kQueued, kLead, kBatched, kAnswered };
  Waiter(const asio::any_io_executor& ex, Queue<Reply, Item>& q, Queues<Reply, Item>& o, Item i)
      : timer(ex), queue(q), owner(o), item(std::move(i)) {
    timer.expires_at(asio::steady_timer::time_point::max());
    prev = q.tail;
    (prev ? prev->next : q.head) = this;
    q.tail = this;
  }
  // Normally answered or batched by then; otherwise its context is going away.
  ~Waiter() {
    if (state == State::kQueued) Unlink();
    if (state == State::kLead) queue.sending = false;
    if (state == State::kQueued || state == State::kLead) owner.Release(queue);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Unlink() {
    (prev ? prev->next : queue.head) = next;
    (next ? next->prev : queue.tail) = prev;
    prev = next = nullptr;
  }
  void Wake() { timer.cancel(); }

  asio::steady_timer timer;
  Queue<Reply, Item>& queue;
  Queues<Reply, Item>& owner;
  Item item;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  State state = State::kQueued;
  Reply reply{};
};

// The queues of one context, ended with it.
template <class Reply, class Item>
class Queues : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Queues(asio::execution_context& ctx) : service(ctx) {}

  Queue<Reply, Item>& For(std::string key) {
    auto [it, added] = queues_.try_emplace(std::move(key));
    if (added) it->second.id = &it->first;
    return it->second;
  }
  // Forgets q once nothing is queued and nothing is sent for it.
  void Release(Queue<Reply, Item>& q) {
    if (!q.sending && q.head == nullptr) queues_.erase(*q.id);
  }
  // Queues kept: none once every request has its answer.
  size_t Size() const { return queues_.size(); }

 private:
  // Frames still suspended are destroyed by the other services' shutdown; each leaves its
  // queue then, so the queues stay until the context is destroyed.
  void shutdown() override {}
  std::unordered_map<std::string, Queue<Reply, Item>> queues_;
};

}  // namespace coalesce

// This request's part of a call made for it and for the requests of the same queue waiting on
// this thread, from an executor that one thread alone runs. call(items) makes one call for the
// requests of those items, in order, the sender's first; split(reply, items) gives each of them
// its part, in the same order; if the call throws, each request it carried for others gets
// failed() and the sender the exception.
template <class Reply, class Item, class Call, class Split, class Failed>
Task<Reply> Coalesced(std::string queue, Item item, Call call, Split split, Failed failed) {
  namespace asio = boost::asio;
  using Waiter = coalesce::Waiter<Reply, Item>;
  auto ex = co_await asio::this_coro::executor;
  auto& queues = asio::use_service<coalesce::Queues<Reply, Item>>(asio::query(ex, asio::execution::context));
  coalesce::Queue<Reply, Item>& q = queues.For(std::move(queue));
  std::optional<Waiter> self;
  if (q.sending) {
    self.emplace(ex, q, queues, std::move(item));
    while (self->state == Waiter::State::kQueued) co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->state == Waiter::State::kAnswered) co_return std::move(self->reply);
    // Chosen to send the next call: for itself and whoever queued behind it.
  }
  q.sending = true;
  if (self) self->state = Waiter::State::kBatched;
  std::vector<Waiter*> batch;
  while (q.head != nullptr && batch.size() + 1 < kMaxBatch) {
    Waiter* w = q.head;
    w->Unlink();
    w->state = Waiter::State::kBatched;
    batch.push_back(w);
  }
  // Answers the batch and hands the queue on, before this request goes on with its own part.
  auto finish = [&](std::vector<Reply> parts) {
    if (q.head != nullptr) {
      Waiter* lead = q.head;
      lead->Unlink();
      lead->state = Waiter::State::kLead;
      lead->Wake();
    } else {
      q.sending = false;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->reply = std::move(parts[i + 1]);
      batch[i]->state = Waiter::State::kAnswered;
      batch[i]->Wake();
    }
    queues.Release(q);
    return std::move(parts[0]);
  };
  // Destroyed while the call is out: the context is going away with every frame of the batch.
  struct Abandon {
    coalesce::Queue<Reply, Item>* q;
    coalesce::Queues<Reply, Item>& queues;
    ~Abandon() {
      if (q == nullptr) return;
      q->sending = false;
      queues.Release(*q);
    }
  } abandon{&q, queues};
  std::vector<Item> items;
  items.reserve(batch.size() + 1);
  items.push_back(self ? std::move(self->item) : std::move(item));
  for (Waiter* w : batch) items.push_back(std::move(w->item));
  const size_t n = items.size();
  typename decltype(call(items))::value_type r;
  try {
    r = co_await call(items);
  } catch (...) {
    abandon.q = nullptr;
    finish(std::vector<Reply>(n, failed()));
    throw;
  }
  abandon.q = nullptr;
  co_return finish(split(std::move(r), items));
}

}  // namespace orvex::async
