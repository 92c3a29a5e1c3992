/*
 * Routes the public client calls to the contexts that own the connections. Do and DoBlocking run a
 * command on the client's own I/O context, while DoShared stays on the caller's executor and uses
 * a pipe found through that context. New validates the options and builds the TLS setup before
 * starting the Impl. Close sets the closed flag first, so new commands are turned away, then posts
 * the closing work to each owner and joins the client's thread.
 */
#include "pkg/resp/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/applog/applog.hpp"
#include "pkg/resp/pool.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::resp {

namespace asio = boost::asio;

// The "redis: " prefix is what IsServerReply tests, so the client's own errors must keep it.
const errors::Error& ErrNil() {
  static const errors::Error e("redis: nil");
  return e;
}
const errors::Error& ErrClosed() {
  static const errors::Error e("redis: client is closed");
  return e;
}
const errors::Error& ErrPoolTimeout() {
  static const errors::Error e("redis: connection pool timeout");
  return e;
}

std::chrono::nanoseconds RetryPause(const Options& opt, int retry, double u) {
  using std::chrono::nanoseconds;
  // Clamping the shift to 30 keeps the default 8 ms minimum from overflowing nanoseconds. With the
  // defaults, retry 1 and u = 0.5 give a span of 16 ms and a pause of 8 + 8 = 16 ms; by retry 6
  // the span is the full 512 ms, so the last line must cap the added minimum.
  nanoseconds span = opt.min_backoff * (int64_t(1) << std::clamp(retry, 0, 30));
  if (span > opt.max_backoff) span = opt.max_backoff;
  u = std::clamp(u, 0.0, std::nextafter(1.0, 0.0));
  nanoseconds d = opt.min_backoff + nanoseconds(int64_t(double(span.count()) * u));
  return std::min<nanoseconds>(d, opt.max_backoff);
}

void Warn(std::string_view message, std::source_location loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string located(file);
  located += ':';
  located += std::to_string(loc.line());
  located += ": ";
  located += message;
  std::string line = "redis: " + timefmt::LocalStamp(timefmt::NowNanos(), '/') + " " + located + "\n";
  applog::Line(STDERR_FILENO, applog::Level::kWarn, "redis", line, located);
}

errors::Status CheckTLS(const Options& opt) {
  auto tls = detail::MakeTLS(opt);
  if (!tls) return std::unexpected(tls.error());
  return {};
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<Client>> Client::New(Options opt) {
  if (opt.pool_size < 0) return errors::Fail("redis.poolSize 不能为负数: " + std::to_string(opt.pool_size));
  // hardware_concurrency may return 0 when it can't tell, hence the floor of 1; 8 processors give
  // 80.
  if (opt.pool_size == 0) opt.pool_size = 10 * int64_t(std::max(1u, std::thread::hardware_concurrency()));
  auto tls = detail::MakeTLS(opt);
  if (!tls) return std::unexpected(tls.error());
  auto impl = std::make_unique<Impl>(std::move(opt), std::move(*tls));
  impl->Start();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { (void)Close(); }

const Options& Client::GetOptions() const { return impl_->opt; }

asio::awaitable<errors::Result<Reply>> Client::Do(std::vector<std::string> args, Retry retry, bool asking) {
  if (impl_->closed) co_return errors::Fail(ErrClosed());
  co_return co_await asio::co_spawn(impl_->ioc, impl_->Run(std::move(args), retry, asking), asio::use_awaitable);
}

asio::awaitable<errors::Result<Reply>> Client::DoShared(std::vector<std::string> args, Retry retry, bool asking) {
  if (impl_->closed) co_return errors::Fail(ErrClosed());
  auto ex = co_await asio::this_coro::executor;
  // use_service creates the service on first use and keeps one per execution context, so callers
  // on the same context reach the same one.
  auto& svc = asio::use_service<detail::PipeService>(asio::query(ex, asio::execution::context));
  co_return co_await svc.For(impl_->shared, ex).Run(std::move(args), retry, asking);
}

errors::Result<Reply> Client::DoBlocking(std::vector<std::string> args) {
  if (impl_->closed) return errors::Fail(ErrClosed());
  // get() blocks until the client's thread has run the command, so a call from that thread would
  // wait for itself for ever.
  return asio::co_spawn(impl_->ioc, impl_->Run(std::move(args), Retry::kDefault), asio::use_future).get();
}

errors::Status Client::Close() {
  // The exchange lets only the first caller through; later or concurrent calls return at once,
  // perhaps before that one has finished.
  if (!impl_ || impl_->closed.exchange(true)) return {};
  Impl* impl = impl_.get();
  // The client's own thread cannot wait for itself; its commands never call Close.
  if (impl->thread.get_id() == std::this_thread::get_id())
    return errors::Fail("redis: Close called on the client's thread");
  asio::post(impl->ioc, [impl] { impl->CloseAll(); });
  {
    // The posted closures hold this copy, so the shared state outlives the Client if a context
    // runs them later.
    std::shared_ptr<detail::Shared> shared = impl->shared;
    shared->closed = true;
    std::lock_guard lock(shared->mu);
    shared->start_redial = nullptr;
    // The capture is named: clang 14 can't capture a structured binding.
    for (auto& [svc, ex] : shared->homes) asio::post(ex, [service = svc, shared] { service->CloseFor(shared.get()); });
  }
  impl->guard.reset();
  if (impl->thread.joinable()) impl->thread.join();
  return {};
}

bool IsServerReply(const errors::Error& err) { return !err.Message().starts_with("redis: "); }

PoolStats Client::Stats() {
  if (impl_->closed) return {};
  // Shared with the posted step: after a Close that raced with this call it never runs.
  auto p = std::make_shared<std::promise<PoolStats>>();
  auto answer = p->get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), p] {
    PoolStats s;
    s.open = int64_t(impl->idle.size() + impl->busy.size());
    s.idle = int64_t(impl->idle.size());
    s.dials = impl->dials;
    p->set_value(s);
  });
  // No answer within a second, as when Close wins the race, gives default stats instead of a hang.
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return {};
  PoolStats s = answer.get();
  const detail::Shared& shared = *impl_->shared;
  s.size = impl_->opt.pool_size;
  s.pipes = shared.pipes.Value();
  s.pipes_connected = shared.pipes_connected.Value();
  s.pool_errors = shared.pool_errors.Value();
  s.pipe_errors = shared.pipe_errors.Value();
  s.pipe_writes = shared.pipe_writes.Value();
  s.pipe_commands = shared.pipe_commands.Value();
  s.pipe_reads = shared.pipe_reads.Value();
  s.breaker_open = impl_->shared->breaker.Open();
  return s;
}

}  // namespace orvex::resp
