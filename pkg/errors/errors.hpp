#pragma once
// Errors are values: a message text and an optional cause chain.
// Identity (for sentinels such as "record not found") is the node pointer, never the text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvex::errors {

class Error {
 public:
  // A plain error with one fixed text. Each call makes a new identity.
  explicit Error(std::string message);

  // "prefix: cause", keeping the cause attached.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& Message() const { return node_->message; }
  // The attached cause, or nullptr for a plain error.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> WrapFail(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(prefix, cause));
}

}  // namespace orvex::errors
