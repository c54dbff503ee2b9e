#pragma once
// A size-rotating log file for spdlog. The file is opened at the first line, appending to what
// is there. When a line would take it past max_bytes, it is renamed to
// <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (UTC) in the same folder and a new file is started; then
// backups beyond the newest max_backups, and backups whose name time is older than max_age,
// are deleted. Backups are never compressed. When the rename fails the file is kept and the
// rotation retried after a while; it never grows past twice max_bytes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/clock.h"
#include "base/mutex.h"

namespace zelqora::base::log {

struct RotationOptions {
  uint64_t max_bytes = 10ULL * 1024 * 1024;
  int max_backups = 5;
  std::chrono::hours max_age = std::chrono::hours(24 * 30);
  // Its wall time names backups and ages them. Must outlive the sink.
  const Clock* clock = &SystemClock();
  // A rotation whose rename failed (on Windows, a reader holding the file) is tried again at
  // most this often; meanwhile, once the file would pass twice max_bytes, it is emptied in place
  // and written from the start.
  std::chrono::seconds rotate_retry{30};
};

// spdlog's base_sink holds mutex_ while it calls sink_it_, flush_ and set_pattern_.
class RotatingFileSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, RotationOptions opts = {});
  ~RotatingFileSink() override;

  // Closes the file; a later line opens it again.
  void Close();

  // The backup name for `path` at time `t`, e.g. agent-2025-03-14T09-26-53.120.log.
  static std::string BackupName(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) override;
  void flush_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) override;
  // Lines end with a line feed on every platform, not spdlog's CR LF on Windows.
  void set_pattern_(const std::string& pattern) override;

 private:
  bool OpenLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Returns whether the file was renamed.
  bool RotateLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void PruneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::chrono::system_clock::time_point Now() const;

  std::filesystem::path path_;
  RotationOptions opts_;
  std::FILE* file_ ABSL_GUARDED_BY(mutex_) = nullptr;
  uint64_t size_ ABSL_GUARDED_BY(mutex_) = 0;
  // No rotation is tried before this (monotonic time) after one failed.
  std::optional<MonoTime> retry_at_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace zelqora::base::log
