#pragma once
// Errors are values. An Error is either empty (success) or points at an immutable node holding a
// message, an optional cause and an optional payload. Wrapping keeps the cause reachable, so a
// caller can ask Is(err, ErrNotExist()) or As<APIError>(err) through any number of layers.
//
//   base::Error err = ReadSomething();
//   if (err) return base::Wrap("config: read file " + Quote(path), err);
//
// Wrap builds the message "<prefix>: <cause message>" the way every layer prefixes its errors.

#include <any>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace zelqora::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this message and no cause.
  static Error New(std::string message);
  // An error with a full message of its own and the given cause attached.
  static Error WithCause(std::string message, Error cause);
  // An error carrying a typed payload (for example an API status), found again with As<T>.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {});
  // The error for an operating-system error number, with the usual lower-case text
  // ("no such file or directory"). ENOENT and ENOTDIR also match ErrNotExist().
  static Error FromErrno(int errnum);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message; empty for success.
  const std::string& Message() const;
  // The attached cause, or an empty Error.
  Error Cause() const;
  // The operating-system error number this error was made from, 0 when none.
  int Errno() const;

  // True when this error, or any cause in its chain, is `target` by identity. Errors made from
  // ENOENT or ENOTDIR also count as ErrNotExist().
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::any payload;
  int errnum;
};

template <class T>
Error Error::WithPayload(std::string message, T payload, Error cause) {
  return Error(std::make_shared<Node>(
      Node{std::move(message), std::move(cause), std::any(std::move(payload)), 0}));
}

template <class T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Message() : "<nil>");
}

// "<prefix>: <cause's message>", with the cause attached.
Error Wrap(std::string_view prefix, Error cause);

// The cause callers test for when a file or folder is missing.
const Error& ErrNotExist();

// Result<T> holds a value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zelqora::base

template <>
struct fmt::formatter<zelqora::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelqora::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.Message() : "<nil>", ctx);
  }
};
