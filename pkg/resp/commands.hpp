#pragma once
// What the cache layer sends commands through: one Redis node (a Client) or a Redis Cluster.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/resp/client.hpp"
#include "pkg/resp/reply.hpp"

namespace orvex::resp {

class Commands {
 public:
  virtual ~Commands() = default;
  // As Client::Do, Client::DoShared and Client::DoBlocking.
  virtual boost::asio::awaitable<errors::Result<Reply>> Do(std::vector<std::string> args, Retry retry) = 0;
  virtual boost::asio::awaitable<errors::Result<Reply>> DoShared(std::vector<std::string> args, Retry retry) = 0;
  virtual errors::Result<Reply> DoBlocking(std::vector<std::string> args) = 0;
  virtual errors::Status Close() = 0;
  // As Client::Stats; a cluster's figures are the sums over its nodes (the breaker: open on any).
  virtual PoolStats Stats() = 0;
};

// One node: every call goes to the client unchanged.
std::unique_ptr<Commands> SingleNode(std::unique_ptr<Client> client);

}  // namespace orvex::resp
