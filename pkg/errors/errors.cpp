/*
 * Builds immutable error nodes and walks their cause chains; copies of an Error share one node and
 * so keep its identity.
 */
#include "pkg/errors/errors.hpp"

namespace orvex::errors {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace orvex::errors
