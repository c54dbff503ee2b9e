#pragma once
// A size-rotating log file for spdlog. The file is opened at the first line, appending to what
// is there. When a line would take it past max_bytes, it is renamed to
// <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (UTC) in the same folder and a new file is started; then
// backups beyond the newest max_backups, and backups whose name time is older than max_age,
// are deleted. Backups are never compressed.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace zelqora::base::log {

struct RotationOptions {
  uint64_t max_bytes = 10ULL * 1024 * 1024;
  int max_backups = 5;
  std::chrono::hours max_age = std::chrono::hours(24 * 30);
  // The wall clock used for backup names and ages; replaceable in tests.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, RotationOptions opts = {});
  ~RotatingFileSink() override;

  // Closes the file; a later line opens it again.
  void Close();

  // The backup name for `path` at time `t`, e.g. agent-2025-03-14T09-26-53.120.log.
  static std::string BackupName(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
  // Lines end with a line feed on every platform, not spdlog's CR LF on Windows.
  void set_pattern_(const std::string& pattern) override;

 private:
  bool OpenLocked();
  void RotateLocked();
  void PruneLocked();

  std::filesystem::path path_;
  RotationOptions opts_;
  std::FILE* file_ = nullptr;  // guarded by mutex_
  uint64_t size_ = 0;          // guarded by mutex_
};

}  // namespace zelqora::base::log
