#include "base/log.h"

#include <cstdlib>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
// The compiled spdlog holds base_sink for std::mutex only; base_sink<base::Mutex> is built here.
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/mutex.h"

namespace zelqora::base::log {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";

// Lines end with a line feed on every platform (spdlog's own default is CR LF on Windows).
void SetLayout(spdlog::sinks::sink& sink) {
  sink.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kPattern, spdlog::pattern_time_type::local, "\n"));
}

// A logger that writes every line to `sink` and flushes after each.
std::shared_ptr<spdlog::logger> NewLogger(std::shared_ptr<spdlog::sinks::sink> sink) {
  SetLayout(*sink);
  auto logger = std::make_shared<spdlog::logger>("zelqora", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The process's logger and its output; replaced as a pair.
struct State {
  State()
      : current(std::make_shared<spdlog::sinks::stderr_sink_mt>()), logger(NewLogger(current)) {}

  Mutex mu;
  std::shared_ptr<spdlog::sinks::sink> current ABSL_GUARDED_BY(mu);
  std::shared_ptr<spdlog::logger> logger ABSL_GUARDED_BY(mu);
};

State& S() {
  static State* s = new State();  // lives until process exit; log lines may come from any task
  return *s;
}

std::shared_ptr<spdlog::logger> Logger() {
  MutexLock lock(S().mu);
  return S().logger;
}

void Install(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto logger = NewLogger(sink);
  MutexLock lock(S().mu);
  S().logger = std::move(logger);
  S().current = std::move(sink);
}

void Emit(const char* file, int line, std::string& msg) {
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();  // the sink adds the line feed
  Logger()->log(spdlog::source_loc{file, line, ""}, spdlog::level::info, msg);
}

}  // namespace

void Write(const char* file, int line, std::string msg) { Emit(file, line, msg); }

void Fatal(const char* file, int line, std::string msg) {
  Emit(file, line, msg);
  Logger()->flush();
  std::_Exit(1);
}

void SetSink(std::shared_ptr<spdlog::sinks::sink> sink) { Install(std::move(sink)); }

void ResetToStderr() { Install(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

void Flush() { Logger()->flush(); }

namespace {
// spdlog's base_sink calls sink_it_ and flush_ with mutex_ held.
class CaptureSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  std::string Text() {
    MutexLock lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) override {
    spdlog::memory_buf_t buf;
    formatter_->format(m, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_ ABSL_GUARDED_BY(mutex_);
};
}  // namespace

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::sinks::sink> previous;
};

Capture::Capture(bool tee) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<CaptureSink>();
  {
    MutexLock lock(S().mu);
    impl_->previous = S().current;
  }
  if (tee) {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(impl_->sink);
    dist->add_sink(impl_->previous);
    Install(dist);
  } else {
    Install(impl_->sink);
  }
}

Capture::~Capture() { Install(impl_->previous); }

std::string Capture::Text() const { return impl_->sink->Text(); }

std::vector<std::string> Capture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int Capture::Count(std::string_view needle) const {
  int n = 0;
  for (const auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace zelqora::base::log
