/*
 * Appends formatted log lines to one file and moves it aside under a timestamped name when the
 * next line would pass max_bytes. sink_it_ drives everything: it opens the file on demand,
 * rotates, then writes and flushes, and a successful rotation prunes old backups. The file handle,
 * its size and the retry time are shared state under the base class's mutex_, which spdlog holds
 * around sink_it_ and flush_.
 */
#include "base/rotating_file_sink.h"

#include <spdlog/pattern_formatter.h>
// The compiled spdlog holds base_sink for std::mutex only; base_sink<base::Mutex> is built here.
#include <spdlog/sinks/base_sink-inl.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/crt.h"

namespace zelqora::base::log {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, RotationOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {}

RotatingFileSink::~RotatingFileSink() { Close(); }

// Takes mutex_ itself, so it must not be called from sink_it_ or flush_. Closing twice is
// harmless, and a line logged afterwards opens the file again.
void RotatingFileSink::Close() {
  MutexLock lock(mutex_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

std::string RotatingFileSink::BackupName(const fs::path& path,
                                         std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  UtcTime(secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return path.stem().string() + "-" + stamp + path.extension().string();
}

std::chrono::system_clock::time_point RotatingFileSink::Now() const {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(opts_.clock->Now());
}

void RotatingFileSink::set_pattern_(const std::string& pattern) {
  set_formatter_(
      std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "\n"));
}

bool RotatingFileSink::OpenLocked() {
  if (file_) return true;
  file_ = OpenFile(path_, "ab");
  if (!file_) return false;
  std::error_code ec;
  // Append mode keeps what is already there, so the count has to start from the size on disk.
  auto sz = fs::file_size(path_, ec);
  size_ = ec ? 0 : sz;
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // A line that finds no file to write to is dropped; the next one tries to open it again.
  if (!OpenLocked()) return;
  // The size_ > 0 test lets a line longer than max_bytes go into an empty file instead of rotating
  // for nothing.
  if (size_ > 0 && size_ + buf.size() > opts_.max_bytes) {
    bool rotated = false;
    // After a failed rename, further attempts wait for rotate_retry. The monotonic clock keeps
    // that wait independent of changes to the system time.
    if (!retry_at_ || opts_.clock->Monotonic() >= *retry_at_) {
      rotated = RotateLocked();
      retry_at_.reset();
      if (!rotated) retry_at_ = opts_.clock->Monotonic() + opts_.rotate_retry;
      // RotateLocked leaves the file closed whether or not it succeeded. After a failure this
      // reopens the old file and reads its size back.
      if (!OpenLocked()) return;
    }
    // With max_bytes 100 and 60-byte lines, the file may reach 180 bytes; the next line would make
    // 240, over 200, so the file is emptied first.
    if (!rotated && size_ + buf.size() > 2 * opts_.max_bytes) {
      // Rotation keeps failing: start the file over rather than let it grow without bound.
      std::fclose(file_);
      file_ = OpenFile(path_, "wb");
      size_ = 0;
      if (!file_) return;
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), file_);
  std::fflush(file_);
  size_ += buf.size();
}

void RotatingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

bool RotatingFileSink::RotateLocked() {
  // Needs an open file_. It is closed before the rename because Windows normally refuses to rename
  // a file that is still open.
  std::fclose(file_);
  file_ = nullptr;
  fs::path backup = path_.parent_path() / BackupName(path_, Now());
  std::error_code ec;
  fs::rename(path_, backup, ec);
  size_ = 0;
  if (ec) return false;  // the file stays; OpenLocked appends to it again
  PruneLocked();
  return true;
}

void RotatingFileSink::PruneLocked() {
  // Backups are recognised by name: <stem>-<timestamp><ext>, the timestamp as BackupName writes it.
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point t;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(path_.parent_path().empty() ? "." : path_.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    // The length check keeps prefix and extension from overlapping and leaves at least one
    // character for the stamp.
    if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    std::tm tm{};
    int y, mo, d, h, mi, s, ms;
    char tail;
    // Exactly 7 conversions means the whole stamp matched: a shorter one gives fewer, and trailing
    // text fills tail and gives 8.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                    &tail) != 7) {
      continue;
    }
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    auto t =
        std::chrono::system_clock::from_time_t(TimeFromUtc(&tm)) + std::chrono::milliseconds(ms);
    backups.push_back({entry.path(), t});
  }
  // Newest first, so the index below is also the backup's rank by age.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t > b.t; });
  auto cutoff = Now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // Either rule is enough to remove a backup: with max_backups 5, index 5 onward goes, and so
    // does anything older than the cutoff.
    if (static_cast<int>(i) >= opts_.max_backups || backups[i].t < cutoff) {
      // A failed removal only sets ec, and the loop carries on; that backup is considered again
      // after the next rotation.
      fs::remove(backups[i].path, ec);
    }
  }
}

}  // namespace zelqora::base::log
