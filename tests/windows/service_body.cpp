/*
 * Puts the test service's observations into files beside its configuration, where the test process
 * can read them. RunServiceBody first sends the log to a file, then writes the markers that need
 * no service manager, and only then enters winsvc::Run. The callback given to Run writes the
 * remaining markers, so once "running" has its text, "is-service" and "environment" have already
 * been attempted. Marker failures are only logged and do not end the service.
 */
#include "service_body.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <memory>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/rotating_file_sink.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"
#include "winsvc/winsvc.h"

namespace zelqora::wintest {

namespace {

void WriteMarker(const std::string& path, const std::string& text) {
  (void)platform::RemoveFile(path);  // usually not there; the write below says what went wrong
  auto h = platform::CreateExclusive(path);
  if (!h) {
    ZLOG("create {}: {}", base::Quote(path), h.error());
    return;
  }
  if (base::Error err = platform::WriteAll(*h, text)) ZLOG("write {}: {}", base::Quote(path), err);
  if (base::Error err = platform::Close(*h)) ZLOG("close {}: {}", base::Quote(path), err);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What IsWindowsService looks at, for the log: the parent's image name and session.
void LogParent() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  DWORD parent = 0;
  // The snapshot may list the parent before this process, so entries are kept until the parent's
  // ID is known.
  std::vector<std::pair<DWORD, std::string>> all;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == GetCurrentProcessId()) parent = pe.th32ParentProcessID;
    all.emplace_back(pe.th32ProcessID, platform::NarrowZ(pe.szExeFile, MAX_PATH));
  }
  CloseHandle(snap);
  for (const auto& [pid, name] : all) {
    if (pid != parent) continue;
    // Stays 0xFFFFFFFF in the log if the session query fails.
    DWORD session = 0xFFFFFFFF;
    ProcessIdToSessionId(pid, &session);
    ZLOG("parent process {} {} in session {}", pid, base::Quote(name), session);
  }
}

}  // namespace

std::string MarkerPath(const std::string& config_path, const std::string& name) {
  size_t at = config_path.find_last_of("\\/");
  // The separator is kept: "C:\a b\vm.yaml" with "running" gives "C:\a b\running", and a bare
  // "vm.yaml" gives "running".
  return (at == std::string::npos ? std::string() : config_path.substr(0, at + 1)) + name;
}

int RunServiceBody(const std::string& config_path) {
  base::log::SetSink(std::make_shared<base::log::RotatingFileSink>(
      platform::Widen(MarkerPath(config_path, "service.log"))));
  ZLOG("service body starting with {}", base::Quote(config_path));
  WriteMarker(MarkerPath(config_path, "is-service"), winsvc::IsWindowsService() ? "1" : "0");
  // What the service's Environment registry value gave this process, if anything.
  wchar_t env[256] = {};
  const DWORD env_len = GetEnvironmentVariableW(L"ZELQORA_TEST_ENVIRONMENT", env, 256);
  // A length of 256 or more is the size needed, with no usable text in the buffer; 0 also covers a
  // variable set to empty.
  WriteMarker(MarkerPath(config_path, "environment"),
              env_len > 0 && env_len < 256 ? platform::Narrow(env) : "<unset>");
  LogParent();
  base::Error err = winsvc::Run([&](const base::Context& stop) -> base::Error {
    auto mode = base::ReadFile(config_path);
    // An unreadable file gives an empty mode, which waits for the stop just as "ok" does.
    std::string m = mode.ok() ? Trim(*mode) : "";
    ZLOG("run function starting in mode {}", base::Quote(m));
    // Written before the mode is acted on, so a failing run leaves this marker too.
    WriteMarker(MarkerPath(config_path, "running"), m);
    if (m == "fail") return base::Error::New("run failed on purpose");
    stop.Wait();
    WriteMarker(MarkerPath(config_path, "stopped"), "");
    return stop.Err();
  });
  if (err) {
    ZLOG("service dispatcher failed: {}", err);
    return 1;
  }
  ZLOG("service body done");
  return 0;
}

}  // namespace zelqora::wintest
