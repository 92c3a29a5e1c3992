/*
 * Puts one Client behind the Commands interface by handing each call on to the client it owns,
 * with the arguments moved along and the result returned as it came.
 */
#include "pkg/resp/commands.hpp"

namespace orvex::resp {

namespace {

class Single final : public Commands {
 public:
  explicit Single(std::unique_ptr<Client> c) : c_(std::move(c)) {}
  boost::asio::awaitable<errors::Result<Reply>> Do(std::vector<std::string> args, Retry retry) override {
    return c_->Do(std::move(args), retry);
  }
  boost::asio::awaitable<errors::Result<Reply>> DoShared(std::vector<std::string> args, Retry retry) override {
    return c_->DoShared(std::move(args), retry);
  }
  errors::Result<Reply> DoBlocking(std::vector<std::string> args) override { return c_->DoBlocking(std::move(args)); }
  errors::Status Close() override { return c_->Close(); }
  PoolStats Stats() override { return c_->Stats(); }

 private:
  std::unique_ptr<Client> c_;
};

}  // namespace

// Ownership passes to the returned object, which dereferences the client unchecked in each call,
// so client must not be null.
std::unique_ptr<Commands> SingleNode(std::unique_ptr<Client> client) {
  return std::make_unique<Single>(std::move(client));
}

}  // namespace orvex::resp
