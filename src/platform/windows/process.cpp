// Processes on Windows: the list from a Toolhelp snapshot, names from the image path, times from
// GetProcessTimes, the working set from GetProcessMemoryInfo.
#include "platform/windows/process.h"

#include <windows.h>
// after windows.h
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <utility>

#include "platform/stats.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace windows {

std::optional<std::string> FixedProcessName(int32_t pid) {
  if (pid == 0) return "System Idle Process";
  if (pid == 4) return "System";
  return std::nullopt;
}

std::string_view BaseName(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

double WholeLifeCPUPercent(uint64_t kernel, uint64_t user, uint64_t created, uint64_t now) {
  if (now <= created) return 0;
  double alive = static_cast<double>(now - created);
  return 100 * (static_cast<double>(kernel) + static_cast<double>(user)) / alive;
}

float MemoryPercent(uint64_t rss, uint64_t total) {
  if (total == 0) return 0;
  return 100 * static_cast<float>(rss) / static_cast<float>(total);
}

namespace {

uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint64_t TotalPhysical() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  return GlobalMemoryStatusEx(&ms) ? ms.ullTotalPhys : 0;
}

struct Entry {
  int32_t pid;
  std::string name;  // the snapshot's image name; empty when not known
};

base::Result<std::vector<Entry>> Snapshot() {
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return LastWinError();
  std::vector<Entry> out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    out.push_back({static_cast<int32_t>(pe.th32ProcessID),
                   NarrowZ(pe.szExeFile, sizeof pe.szExeFile / sizeof pe.szExeFile[0])});
  }
  DWORD last = GetLastError();
  snap.reset();
  if (out.empty() && last != ERROR_NO_MORE_FILES) return WinError(last);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
  return out;
}

class WinProcess final : public Process {
 public:
  WinProcess(int32_t pid, std::string snap_name, uint64_t total_phys, UniqueHandle h = {})
      : pid_(pid),
        snap_name_(std::move(snap_name)),
        total_phys_(total_phys),
        h_(std::move(h)),
        opened_(static_cast<bool>(h_)) {}

  int32_t Pid() const override { return pid_; }

  base::Result<std::string> Name() override {
    if (auto fixed = FixedProcessName(pid_)) return *fixed;
    auto h = Handle();
    // A process that has ended since the snapshot is no longer one to report, not even by the
    // snapshot's name.
    if (!h.ok() && gone_) return h.error();
    base::Error err = h.error();
    if (h.ok()) {
      // Image paths are usually short; long-path-aware systems allow up to 32767 units.
      for (DWORD size : {DWORD{MAX_PATH}, DWORD{32768}}) {
        std::wstring buf(size, L'\0');
        DWORD n = size;
        if (QueryFullProcessImageNameW(*h, 0, buf.data(), &n)) {
          return std::string(BaseName(Narrow(std::wstring_view(buf.data(), n))));
        }
        DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER) {
          err = WinError(code);
          break;
        }
      }
    }
    // Protected processes cannot be opened by an unprivileged account; the snapshot still
    // named their image file.
    if (!snap_name_.empty()) return snap_name_;
    return err ? err : WinError(ERROR_INSUFFICIENT_BUFFER);
  }

  base::Result<double> CPUPercent() override {
    auto h = Handle();
    if (!h) return h.error();
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(*h, &created, &exited, &kernel, &user)) return LastWinError();
    GetSystemTimeAsFileTime(&now);
    return WholeLifeCPUPercent(Ticks(kernel), Ticks(user), Ticks(created), Ticks(now));
  }

  base::Result<float> MemoryPercent() override {
    auto mi = MemoryInfoStat();
    if (!mi) return mi.error();
    if (total_phys_ == 0) total_phys_ = TotalPhysical();
    return windows::MemoryPercent(mi->rss, total_phys_);
  }

  base::Result<MemoryInfo> MemoryInfoStat() override {
    auto h = Handle();
    if (!h) return h.error();
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(*h, &pmc, sizeof pmc)) return LastWinError();
    return MemoryInfo{static_cast<uint64_t>(pmc.WorkingSetSize)};
  }

 private:
  // Opened on first use and kept, so later queries read the same process even if the ID is
  // reused after it ends. A process that has ended fails every query: the figures of an ended
  // process (no working set, times that stopped) are not those of a running one. Its ID unknown
  // to OpenProcess means it ended and nobody holds it any more; a handle that is signalled, that
  // it ended while held.
  base::Result<HANDLE> Handle() {
    if (!opened_) {
      opened_ = true;
      h_.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                           static_cast<DWORD>(pid_)));
      if (!h_) {
        // Without the right to wait (a protected process), ask for the query right alone.
        if (GetLastError() == ERROR_ACCESS_DENIED) {
          h_.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid_)));
        }
        if (!h_) {
          open_err_ = LastWinError();
          gone_ = WinErrorCodeOf(open_err_) == ERROR_INVALID_PARAMETER;
          if (gone_) open_err_ = Ended();
        }
      }
    }
    if (!h_) return open_err_;
    if (Exited(h_.get())) {
      gone_ = true;
      return Ended();
    }
    return h_.get();
  }

  // Whether the process behind `h` has ended. A handle without the right to wait tells by the
  // exit code.
  static bool Exited(HANDLE h) {
    DWORD w = WaitForSingleObject(h, 0);
    if (w == WAIT_OBJECT_0) return true;
    if (w == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    return GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  }

  base::Error Ended() const {
    return base::Error::New("process " + std::to_string(pid_) + " has ended");
  }

  int32_t pid_;
  std::string snap_name_;
  uint64_t total_phys_;
  UniqueHandle h_;
  bool opened_ = false;
  bool gone_ = false;
  base::Error open_err_;
};

}  // namespace

}  // namespace windows

base::Result<std::vector<int32_t>> Pids() {
  auto snap = windows::Snapshot();
  if (!snap) return snap.error();
  std::vector<int32_t> pids;
  pids.reserve(snap->size());
  for (const auto& e : *snap) pids.push_back(e.pid);
  return pids;
}

base::Result<std::vector<std::unique_ptr<Process>>> Processes() {
  auto snap = windows::Snapshot();
  if (!snap) return snap.error();
  uint64_t total = windows::TotalPhysical();
  std::vector<std::unique_ptr<Process>> out;
  out.reserve(snap->size());
  for (auto& e : *snap) {
    out.push_back(std::make_unique<windows::WinProcess>(e.pid, std::move(e.name), total));
  }
  return out;
}

base::Result<std::unique_ptr<Process>> NewProcess(int32_t pid) {
  windows::UniqueHandle h;
  if (!windows::FixedProcessName(pid)) {
    h.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // A process that exists but is closed to this account is still a process; only an unknown
    // ID means there is none.
    if (!h && GetLastError() == ERROR_INVALID_PARAMETER) return LastWinError();
  }
  std::unique_ptr<Process> p = std::make_unique<windows::WinProcess>(
      pid, std::string(), windows::TotalPhysical(), std::move(h));
  return p;
}

uint64_t SelfRuntimeBytes() {
  // Private bytes: what the process has committed for itself, heap and stacks included.
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                            sizeof pmc)) {
    return 0;
  }
  // Wine leaves PrivateUsage at 0; the commit charge (the same figure on Windows) and then the
  // working set stand in.
  if (pmc.PrivateUsage > 0) return static_cast<uint64_t>(pmc.PrivateUsage);
  if (pmc.PagefileUsage > 0) return static_cast<uint64_t>(pmc.PagefileUsage);
  return static_cast<uint64_t>(pmc.WorkingSetSize);
}

}  // namespace zelqora::platform
