#include "base/context.h"

#include <map>
#include <vector>

#include "base/mutex.h"
#include "base/timer_thread.h"

namespace zelqora::base {

namespace {
// Takes a deadline out of the process-wide timer (below) once its context has ended.
void RemoveDeadline(MonoTime at, uint64_t seq);
}  // namespace

struct Context::State {
  Mutex mu;
  CondVar cv;  // err was set
  Error err ABSL_GUARDED_BY(mu);
  std::optional<MonoTime> deadline;  // set before the state is shared, then read-only
  std::vector<std::weak_ptr<State>> children ABSL_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks ABSL_GUARDED_BY(mu);
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
  std::shared_ptr<State> parent;  // set before the state is shared, then read-only
  // This context's entry in the deadline timer, while it has one.
  std::optional<std::pair<MonoTime, uint64_t>> timer_entry ABSL_GUARDED_BY(mu);

  ~State() {
    std::optional<std::pair<MonoTime, uint64_t>> entry;
    {
      MutexLock lock(mu);
      entry.swap(timer_entry);
    }
    if (entry) RemoveDeadline(entry->first, entry->second);
  }

  bool Ended() {
    MutexLock lock(mu);
    return static_cast<bool>(err);
  }

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    std::optional<std::pair<MonoTime, uint64_t>> entry;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
      entry.swap(timer_entry);
    }
    cv.NotifyAll();
    if (entry) RemoveDeadline(entry->first, entry->second);
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// Deadlines are fired by the process's timer thread. Contexts register themselves by weak
// pointer, and a context that ends first takes its entry out again, so the thread wakes only
// for deadlines that are still to come.
void RemoveDeadline(MonoTime at, uint64_t seq) { timer_thread::Cancel({at, seq}); }

uint64_t AddDeadline(MonoTime at, std::weak_ptr<Context::State> weak) {
  return timer_thread::RunAt(at,
                             [weak = std::move(weak)] {
                               if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
                             })
      .seq;
}

// Ends `st` with `why` and takes it out of its parent's list of children, so that long-lived
// parents do not collect dead ones.
void End(const std::weak_ptr<Context::State>& weak, const Error& why) {
  auto st = weak.lock();
  if (!st) return;
  st->Cancel(why);
  if (st->parent) {
    MutexLock lock(st->parent->mu);
    auto& kids = st->parent->children;
    std::erase_if(kids, [&](const std::weak_ptr<Context::State>& w) {
      auto k = w.lock();
      return !k || k == st;
    });
  }
}

// `watched`: the deadline timer fires the deadline; otherwise the maker does.
std::pair<Context, CancelFunc> Derive(const std::shared_ptr<Context::State>& parent,
                                      std::optional<MonoTime> deadline, bool watched,
                                      Context (*make)(std::shared_ptr<Context::State>)) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = deadline;
  if (parent) {
    if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
      s->deadline = parent->deadline;
    }
    Error why;
    {
      MutexLock lock(parent->mu);
      if (parent->err) {
        why = parent->err;
      } else {
        parent->children.push_back(s);
      }
    }
    if (why) s->Cancel(why);
  }
  if (deadline && !s->Ended()) {
    if (std::chrono::steady_clock::now() >= *deadline) {
      s->Cancel(ErrDeadlineExceeded());
    } else if (watched) {
      uint64_t seq = AddDeadline(*deadline, s);
      bool ended;
      {
        MutexLock lock(s->mu);
        ended = static_cast<bool>(s->err);
        if (!ended) s->timer_entry.emplace(*deadline, seq);
      }
      if (ended) RemoveDeadline(*deadline, seq);  // the deadline passed meanwhile
    }
  }
  std::weak_ptr<Context::State> weak = s;
  return {make(s), [weak] { End(weak, ErrCanceled()); }};
}

}  // namespace

size_t PendingDeadlines(MonoTime after) { return timer_thread::Pending(after); }

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return s_ && s_->Ended(); }

Error Context::Err() const {
  if (!s_) return {};
  MutexLock lock(s_->mu);
  return s_->err;
}

std::optional<MonoTime> Context::Deadline() const { return s_ ? s_->deadline : std::nullopt; }

void Context::Wait() const {
  if (!s_) {
    // Background never ends; block forever as a caller of Wait on it asked.
    Mutex m;
    MutexLock lock(m);
    CondVar cv;
    cv.Wait(lock, [] { return false; });
  }
  MutexLock lock(s_->mu);
  s_->cv.Wait(lock, [&] {
    s_->mu.AssertHeld();
    return static_cast<bool>(s_->err);
  });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  MutexLock lock(s_->mu);
  return s_->cv.WaitFor(lock, d, [&] {
    s_->mu.AssertHeld();
    return static_cast<bool>(s_->err);
  });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    MutexLock lock(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();  // already ended: run it now, without the lock
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  MutexLock lock(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent.s_, std::nullopt, /*watched=*/false,
                [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

MonoTime AddSaturated(MonoTime t, std::chrono::nanoseconds d) {
  const auto step = std::chrono::duration_cast<MonoTime::duration>(d);
  if (step > MonoTime::duration::zero() && t > MonoTime::max() - step) return MonoTime::max();
  if (step < MonoTime::duration::zero() && t < MonoTime::min() - step) return MonoTime::min();
  return t + step;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return Derive(parent.s_, deadline, /*watched=*/true,
                [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

OwnDeadline WithOwnDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel] =
      Derive(parent.s_, deadline, /*watched=*/false,
             [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
  std::weak_ptr<Context::State> weak = ctx.s_;
  return {std::move(ctx), std::move(cancel), [weak] { End(weak, ErrDeadlineExceeded()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, AddSaturated(std::chrono::steady_clock::now(), d));
}

const Error& ErrCanceled() {
  static const Error kE = Error::New("context canceled");
  return kE;
}

const Error& ErrDeadlineExceeded() {
  static const Error kE = Error::New("context deadline exceeded");
  return kE;
}

}  // namespace zelqora::base
