#include "base/context.h"

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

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

// One process-wide thread fires deadlines. Contexts register themselves by weak pointer, and a
// context that ends first takes its entry out again, so the thread wakes only for deadlines
// that are still to come. Adding wakes it only when the new deadline comes before the time it
// is already waiting for: a wait that ends with nothing due just waits again.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: used until process exit
    return *t;
  }
  // Returns the entry's sequence number, which with `at` names it for Remove.
  uint64_t Add(MonoTime at, std::weak_ptr<Context::State> s) {
    uint64_t seq;
    bool earliest;
    {
      MutexLock lock(mu_);
      seq = seq_++;
      queue_.emplace(at, seq, std::move(s));
      earliest = waiting_ && (!waiting_until_ || at < *waiting_until_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    if (earliest) cv_.NotifyOne();
    return seq;
  }

  // Without a wake-up: a thread waiting for this entry finds nothing due, and waits on.
  void Remove(MonoTime at, uint64_t seq) {
    MutexLock lock(mu_);
    queue_.erase(Entry(at, seq, std::weak_ptr<Context::State>()));
  }
  size_t Pending(MonoTime after) {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& e : queue_) n += std::get<0>(e) > after;
    return n;
  }

 private:
  using Entry = std::tuple<MonoTime, uint64_t, std::weak_ptr<Context::State>>;
  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    }
  };
  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        // The time of the last wait stays the target: one wake-up is due then anyway.
        if (waiting_until_ && std::chrono::steady_clock::now() < *waiting_until_) {
          Wait(lock, *waiting_until_);
        } else {
          Wait(lock, std::nullopt);
        }
        continue;
      }
      auto first = queue_.begin();
      MonoTime at = std::get<0>(*first);
      if (std::chrono::steady_clock::now() < at) {
        Wait(lock, at);
        continue;
      }
      auto s = std::get<2>(*first).lock();
      queue_.erase(first);
      if (s) {
        lock.Unlock();
        s->Cancel(ErrDeadlineExceeded());
        s.reset();  // a last reference released here must not find the lock held
        lock.Lock();
      }
    }
  }
  void Wait(MutexLock& lock, std::optional<MonoTime> until) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    waiting_ = true;
    waiting_until_ = until;
    if (until) {
      cv_.WaitUntil(lock, *until);
    } else {
      cv_.Wait(lock);
    }
    waiting_ = false;
  }
  Mutex mu_;
  CondVar cv_;  // an entry was added that is due before the current wait ends
  // Whether the thread waits, and until when (none: until an entry is added).
  bool waiting_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<MonoTime> waiting_until_ ABSL_GUARDED_BY(mu_);
  std::set<Entry, Less> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
};

void RemoveDeadline(MonoTime at, uint64_t seq) { DeadlineTimer::Get().Remove(at, seq); }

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
      uint64_t seq = DeadlineTimer::Get().Add(*deadline, s);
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

size_t PendingDeadlines(MonoTime after) { return DeadlineTimer::Get().Pending(after); }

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
