#pragma once
// Context carries cancellation and a deadline down a call chain, like the stop signal of the
// process, a collection deadline or a send deadline.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 10s);
//   ... blocking work that checks ctx.Done() or waits with ctx.WaitFor(d) ...
//   cancel();
//
// Cancelling a context cancels every context derived from it. Err() tells why it ended:
// ErrCanceled() or ErrDeadlineExceeded(). OnDone() registers a callback that runs once when the
// context ends, for code that must interrupt a blocking call (a child process, a gRPC stream).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace zelqora::base {

using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<MonoTime> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). Returns
  // an id for RemoveOnDone. The callback runs on the cancelling thread and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  // Removes a callback that has not run yet.
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  friend struct OwnDeadline WithOwnDeadline(const Context&, MonoTime);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// `t + d`, held at the ends of the clock's range instead of wrapping: a deadline too far away
// to count is one that never comes.
MonoTime AddSaturated(MonoTime t, std::chrono::nanoseconds d);

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
// A timeout too large for the clock gives a deadline that never comes.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// A context whose deadline its maker enforces, for a caller that waits until then anyway (a
// collection cycle waits for its collectors): Deadline() reports `deadline`, but no timer thread
// wakes for it; `expire` ends the context with ErrDeadlineExceeded() and must be called once the
// deadline has passed. `cancel` ends it with ErrCanceled(). A parent's deadline still applies
// through the parent.
struct OwnDeadline {
  Context ctx;
  CancelFunc cancel;
  CancelFunc expire;
};
OwnDeadline WithOwnDeadline(const Context& parent, MonoTime deadline);

// Deadlines later than `after` that the process-wide timer still waits for (diagnostics and
// tests).
size_t PendingDeadlines(MonoTime after);

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

}  // namespace zelqora::base
