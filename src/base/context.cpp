#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zelqora::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu
  std::optional<MonoTime> deadline;
  std::vector<std::weak_ptr<State>> children;           // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;  // callback id registered on the parent

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One process-wide thread fires deadlines. Contexts register themselves by weak pointer, so a
// context that is released early costs nothing when its deadline comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: used until process exit
    return *t;
  }
  void Add(MonoTime at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace(at, seq_++, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  using Entry = std::tuple<MonoTime, uint64_t, std::weak_ptr<Context::State>>;
  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    }
  };
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      MonoTime at = std::get<0>(*first);
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto s = std::get<2>(*first).lock();
      queue_.erase(first);
      if (s) {
        lock.unlock();
        s->Cancel(ErrDeadlineExceeded());
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Entry, Less> queue_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

std::pair<Context, CancelFunc> Derive(const std::shared_ptr<Context::State>& parent,
                                      std::optional<MonoTime> deadline,
                                      Context (*make)(std::shared_ptr<Context::State>)) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = deadline;
  if (parent) {
    if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
      s->deadline = parent->deadline;
    }
    std::unique_lock<std::mutex> lock(parent->mu);
    if (parent->err) {
      Error why = parent->err;
      lock.unlock();
      s->Cancel(why);
    } else {
      parent->children.push_back(s);
    }
  }
  if (deadline && !s->err) {
    if (std::chrono::steady_clock::now() >= *deadline) {
      s->Cancel(ErrDeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) {
      st->Cancel(ErrCanceled());
      // Drop our entry from the parent so long-lived parents do not collect dead children.
      if (st->parent) {
        std::lock_guard<std::mutex> lock(st->parent->mu);
        auto& kids = st->parent->children;
        std::erase_if(kids, [&](const std::weak_ptr<Context::State>& w) {
          auto k = w.lock();
          return !k || k == st;
        });
      }
    }
  };
  return {make(s), std::move(cancel)};
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> lock(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

std::optional<MonoTime> Context::Deadline() const { return s_ ? s_->deadline : std::nullopt; }

void Context::Wait() const {
  if (!s_) {
    // Background never ends; block forever as a caller of Wait on it asked.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return static_cast<bool>(s_->err); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->err) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent.s_, std::nullopt,
                [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return Derive(parent.s_, deadline,
                [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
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
