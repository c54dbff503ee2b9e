#pragma once
// The process log: one logger without levels, shared by every task. Each line reads
//   2025/03/14 10:26:53 agent.cpp:123: agent: shutting down
// (local date and time, base name of the source file and line of the statement, message).
//
//   ZLOG("agent: send error ({} consecutive): {}", n, err);
//   ZLOG_FATAL("zelqora-agent failed: {}", err);   // writes, flushes, exits with status 1
//
// Errors and durations format as their log texts; use base::Quote for %q-style texts.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"

namespace spdlog::sinks {
class sink;
}

namespace zelqora::base::log {

void Write(const char* file, int line, std::string msg);
[[noreturn]] void Fatal(const char* file, int line, std::string msg);

// Sends all output to `sink` (and only there). Stderr is the output until this is called.
void SetSink(std::shared_ptr<spdlog::sinks::sink> sink);
// Back to standard error.
void ResetToStderr();
void Flush();

// Captures every log line while it lives (the lines also keep going to the previous output
// only if `tee` is set). For tests.
class Capture {
 public:
  explicit Capture(bool tee = false);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Number of lines that contain `needle`.
  int Count(std::string_view needle) const;
  bool Contains(std::string_view needle) const { return Count(needle) > 0; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelqora::base::log

#define ZLOG(...) ::zelqora::base::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define ZLOG_FATAL(...) ::zelqora::base::log::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
