// The Application log through the Event Log API, and the registry entry of the source.
#include <windows.h>

#include <mutex>

#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"
#include "winsvc/eventlog.h"

namespace zelqora::winsvc {

namespace {

WORD WinType(EventType t) {
  switch (t) {
    case EventType::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::kInformation:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

class ApplicationLog final : public EventLog {
 public:
  void Report(Event e, const std::string& text) override {
    // Opened once even when several threads report at the same time. A failed open is not retried:
    // `source_` stays null and every later report returns just below.
    std::call_once(open_, [this] {
      source_ = RegisterEventSourceW(nullptr, platform::Widen(kServiceName).c_str());
    });
    if (!source_) return;
    // A text too long for one event is cut; the log file has it whole.
    constexpr size_t kMaxText = 8000;
    std::wstring insert = platform::Widen(text.substr(0, kMaxText));
    // Points into `insert`, which has to live until ReportEventW returns.
    const wchar_t* strings[] = {insert.c_str()};
    // The enum value is the message identifier, so kFailed is sent as 3 with type error. One
    // string is always passed, an empty one for kStopped, and no raw data.
    ReportEventW(source_, WinType(TypeOf(e)), 0, static_cast<DWORD>(e), nullptr, 1, 0, strings,
                 nullptr);
  }

 private:
  std::once_flag open_;
  HANDLE source_ = nullptr;  // lives for the process
};

}  // namespace

EventLog& SystemEventLog() {
  static ApplicationLog log;
  return log;
}

base::Error AddEventSource(const std::string& source, const std::string& message_file) {
  HKEY key = nullptr;
  // Opens the key if it already exists, so registering again overwrites both values. Only the
  // right to set values is asked for.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, platform::Widen(EventSourceKey(source)).c_str(),
                               0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return platform::WinError(static_cast<DWORD>(rc));
  const std::wstring file = platform::Widen(message_file);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the terminating null: a path of 8 characters gives (8 + 1) *
  // 2 = 18 bytes.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  // `rc` keeps the first failure, since the second value is written only after the first
  // succeeded; the key is closed either way before `rc` is examined.
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return platform::WinError(static_cast<DWORD>(rc));
  return {};
}

base::Error RemoveEventSource(const std::string& source) {
  // The values AddEventSource wrote go with the key and need no deletion of their own.
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, platform::Widen(EventSourceKey(source)).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return platform::WinError(static_cast<DWORD>(rc));
  return {};
}

}  // namespace zelqora::winsvc
