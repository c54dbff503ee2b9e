// The service host against Wine's (or Windows') real Service Control Manager: install with paths
// holding spaces, start, stop, a failing run, uninstall, and the manager's own errors. The
// service is this test program, copied into a folder whose name holds a space and a letter
// outside the ANSI code page's ASCII half.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/cmdline.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"
#include "platform/windows/wine_test_util.h"
#include "platform/windows/winerror.h"
#include "service_body.h"
#include "winsvc/eventlog.h"
#include "winsvc/winsvc.h"

namespace zelqora::wintest {
namespace {

using platform::Narrow;
using platform::Widen;
using platform::WinErrorCodeOf;

// The manager works in its own process: the tests wait for it, bounded, by polling.
constexpr auto kPatience = std::chrono::seconds(30);

bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    Sleep(25);
  }
  return cond();
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// The service's status, or nothing when it cannot be opened (it does not exist).
std::optional<SERVICE_STATUS> QueryStatus() {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!m.h) return std::nullopt;
  ScHandle s(OpenServiceW(m.h, L"zelqora-vm-agent", SERVICE_QUERY_STATUS));
  if (!s.h) return std::nullopt;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(s.h, &st)) return std::nullopt;
  return st;
}

bool ServiceGone() {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle s(OpenServiceW(m.h, L"zelqora-vm-agent", SERVICE_QUERY_STATUS));
  return !s.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
}

bool WaitState(DWORD state, SERVICE_STATUS* out = nullptr) {
  return Eventually([&] {
    auto st = QueryStatus();
    if (!st || st->dwCurrentState != state) return false;
    if (out) *out = *st;
    return true;
  });
}

struct Config {
  std::wstring binary_path, start_name, display_name, dependencies, group;
  DWORD type = 0, start_type = 0, error_control = 0;
};

Config QueryConfig() {
  Config c;
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle s(OpenServiceW(m.h, L"zelqora-vm-agent", SERVICE_QUERY_CONFIG));
  if (!s.h) return c;
  // The most the call can return is 8 KiB.
  constexpr DWORD kSize = 8 * 1024;
  auto buf = std::make_unique<char[]>(kSize);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
  DWORD need = 0;
  if (!QueryServiceConfigW(s.h, qc, kSize, &need)) {
    ADD_FAILURE() << "QueryServiceConfigW: " << platform::LastWinError().Message();
    return c;
  }
  c.binary_path = qc->lpBinaryPathName ? qc->lpBinaryPathName : L"";
  c.start_name = qc->lpServiceStartName ? qc->lpServiceStartName : L"";
  c.display_name = qc->lpDisplayName ? qc->lpDisplayName : L"";
  c.dependencies = qc->lpDependencies ? qc->lpDependencies : L"";
  c.group = qc->lpLoadOrderGroup ? qc->lpLoadOrderGroup : L"";
  c.type = qc->dwServiceType;
  c.start_type = qc->dwStartType;
  c.error_control = qc->dwErrorControl;
  return c;
}

// One QueryServiceConfig2W answer as raw bytes; empty with the error code when it fails.
std::pair<std::unique_ptr<char[]>, DWORD> QueryConfig2(DWORD level) {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle s(OpenServiceW(m.h, L"zelqora-vm-agent", SERVICE_QUERY_CONFIG));
  constexpr DWORD kSize = 8 * 1024;
  auto buf = std::make_unique<char[]>(kSize);
  DWORD need = 0;
  if (!QueryServiceConfig2W(s.h, level, reinterpret_cast<BYTE*>(buf.get()), kSize, &need)) {
    return {nullptr, GetLastError()};
  }
  return {std::move(buf), 0};
}

std::string ReadMarker(const std::string& path) {
  auto h = platform::OpenRead(path);
  if (!h) return "<missing>";
  char buf[64];
  auto n = platform::Read(*h, buf, sizeof buf);
  EXPECT_FALSE(platform::Close(*h));
  return n.ok() ? std::string(buf, *n) : "<unreadable>";
}

void WriteConfig(const std::string& path, const std::string& mode) {
  (void)platform::RemoveFile(path);  // usually not there; the write below is checked
  auto h = platform::CreateExclusive(path);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE(platform::WriteAll(*h, mode));
  ASSERT_FALSE(platform::Close(*h));
}

void ClearMarkers(const std::string& config) {
  for (const char* m : {"running", "stopped", "is-service", "environment"}) {
    (void)platform::RemoveFile(MarkerPath(config, m));  // left by an earlier run, or none
  }
}

class ServiceRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    dir_ = Narrow(std::wstring_view(tmp, n)) + "zelqora service t\xc3\xa9st " +
           std::to_string(GetCurrentProcessId());
    ASSERT_FALSE(platform::MakeDirs(dir_));
    exe_ = dir_ + "\\zelqora agent.exe";
    config_ = dir_ + "\\vm agent.yaml";
    wchar_t self[32768];
    DWORD len = GetModuleFileNameW(nullptr, self, 32768);
    ASSERT_GT(len, 0u);
    ASSERT_TRUE(CopyFileW(self, Widen(exe_).c_str(), FALSE)) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(WriteConfig(config_, "ok"));
    // A service left over from an interrupted run would spoil every assertion.
    (void)winsvc::Uninstall();  // fails when none is left over, as it should
    ASSERT_TRUE(Eventually(ServiceGone)) << "a leftover zelqora-vm-agent service stays";
    program_.path = exe_;
  }

  void TearDown() override {
    (void)winsvc::Uninstall();  // the test has uninstalled it already unless it failed
    Eventually(ServiceGone);
    // The service process may still be on its way out; its copy goes when it can.
    Eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(Widen(dir_)), ec);
      return !ec;
    });
  }

  base::Error InstallAsAction(const std::string& account = "") {
    return winsvc::DispatchServiceAction("install", config_, account, nullptr, program_);
  }

  // The copy of this test program that the service runs.
  struct CopiedProgram : winsvc::ProgramPath {
    base::Result<std::string> Get() override { return path; }
    std::string path;
  };

  std::string dir_, exe_, config_;
  CopiedProgram program_;
};

// Install through the service action; under Wine the last step (recovery on non-crash
// failures) is not supported, so its error is expected there and only there.
void ExpectInstalled(const base::Error& err) {
  if (err) {
    ASSERT_TRUE(RunningUnderWine()) << "install failed: " << err.Message();
    ASSERT_EQ(WinErrorCodeOf(err), DWORD{ERROR_INVALID_LEVEL}) << err.Message();
    // Everything before the last step took effect (checked below); only the flag failed.
    NoteSkipped(
        "recovery on non-crash failures (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) - Wine "
        "rejects the call: " +
        err.Message());
  }
}

// The program the Event Log source names, or "" when the source is not registered.
std::string EventSourceFile() {
  const std::wstring key = Widen(winsvc::EventSourceKey(winsvc::kServiceName));
  wchar_t value[4096] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                   RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size) != ERROR_SUCCESS) {
    return "";
  }
  return Narrow(value);
}

TEST_F(ServiceRoundTripTest, InstallStartStopFailUninstall) {
  // --- install: every setting of the table ---
  ExpectInstalled(InstallAsAction());
  // The account every later run keeps on the data root's list, and the Event Log source.
  EXPECT_EQ(winsvc::InstalledServiceAccount(),
            std::optional<std::string>(R"(NT SERVICE\zelqora-vm-agent)"));
  EXPECT_EQ(EventSourceFile(), exe_);
  Config c = QueryConfig();
  EXPECT_EQ(Narrow(c.binary_path), winsvc::ServiceCommandLine(exe_, config_));
  EXPECT_EQ(platform::SplitCommandLine(Narrow(c.binary_path)),
            (std::vector<std::string>{exe_, "--config", config_}));
  EXPECT_EQ(c.binary_path.front(), L'"') << "a path with spaces is quoted";
  EXPECT_EQ(Narrow(c.display_name), "Zelqora VM Monitoring Agent");
  EXPECT_EQ(Narrow(c.start_name), R"(NT SERVICE\zelqora-vm-agent)");
  EXPECT_EQ(c.type, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(c.start_type, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(c.error_control, DWORD{SERVICE_ERROR_IGNORE});
  EXPECT_EQ(c.dependencies, L"");
  EXPECT_EQ(c.group, L"");

  auto [desc, descErr] = QueryConfig2(SERVICE_CONFIG_DESCRIPTION);
  ASSERT_EQ(descErr, 0u);
  EXPECT_EQ(Narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.get())->lpDescription),
            "Streams VM metrics to the Zelqora metrics collector.");

  auto [fa, faErr] = QueryConfig2(SERVICE_CONFIG_FAILURE_ACTIONS);
  if (faErr == ERROR_INVALID_LEVEL && RunningUnderWine()) {
    // Wine takes the recovery actions (Install's step for them succeeded) but cannot report
    // them back.
    NoteSkipped(
        "reading the recovery actions back (QueryServiceConfig2W "
        "SERVICE_CONFIG_FAILURE_ACTIONS): " +
        platform::WinError(faErr).Message());
  } else {
    ASSERT_EQ(faErr, 0u);
    auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fa.get());
    EXPECT_EQ(actions->dwResetPeriod, 60u);
    ASSERT_EQ(actions->cActions, 3u);
    for (DWORD i = 0; i < actions->cActions; ++i) {
      EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
      EXPECT_EQ(actions->lpsaActions[i].Delay, 10000u) << i;
    }
  }

  auto [flag, flagErr] = QueryConfig2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  if (flagErr != 0 && RunningUnderWine()) {
    NoteSkipped("reading SERVICE_CONFIG_FAILURE_ACTIONS_FLAG back: " +
                platform::WinError(flagErr).Message());
  } else {
    ASSERT_EQ(flagErr, 0u);
    EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.get())
                    ->fFailureActionsOnNonCrashFailures);
  }

  // --- a second install fails with the manager's error and changes nothing ---
  base::Error again = winsvc::Install(exe_, dir_ + "\\other config.yaml", "");
  EXPECT_EQ(WinErrorCodeOf(again), DWORD{ERROR_SERVICE_EXISTS}) << again.Message();
  EXPECT_EQ(Narrow(QueryConfig().binary_path), winsvc::ServiceCommandLine(exe_, config_));

  // --- stopping a service that does not run is the manager's error ---
  base::Error not_active = winsvc::Stop();
  EXPECT_EQ(WinErrorCodeOf(not_active), DWORD{ERROR_SERVICE_NOT_ACTIVE}) << not_active.Message();

  // --- start, see it running with stop and shutdown accepted ---
  ClearMarkers(config_);
  ASSERT_FALSE(winsvc::DispatchServiceAction("start", config_, "", nullptr));
  SERVICE_STATUS st{};
  ASSERT_TRUE(WaitState(SERVICE_RUNNING, &st));
  EXPECT_EQ(st.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});
  ASSERT_TRUE(Eventually([&] { return ReadMarker(MarkerPath(config_, "running")) == "ok"; }));
  std::string is_service = ReadMarker(MarkerPath(config_, "is-service"));
  if (is_service != "1" && RunningUnderWine()) {
    // The parent is services.exe, but Wine answers every session query with the caller's own
    // session (1), where Windows runs services.exe in session 0.
    NoteSkipped(
        "IsWindowsService inside the service: Wine reports session 1 for services.exe "
        "(answer " +
        is_service + ")");
  } else {
    EXPECT_EQ(is_service, "1");
  }

  // --- stop: the run function sees the stop signal, the service ends with code 0 ---
  ASSERT_FALSE(winsvc::DispatchServiceAction("stop", config_, "", nullptr));
  ASSERT_TRUE(WaitState(SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(Eventually([&] { return ReadMarker(MarkerPath(config_, "stopped")) == ""; }));

  // --- a run function that fails: service-specific exit code 1 ---
  ClearMarkers(config_);
  ASSERT_NO_FATAL_FAILURE(WriteConfig(config_, "fail"));
  ASSERT_FALSE(winsvc::Start());
  ASSERT_TRUE(Eventually([&] {
    auto s = QueryStatus();
    return s && s->dwCurrentState == SERVICE_STOPPED && s->dwWin32ExitCode != 0 && (st = *s, true);
  })) << "the failing run never ended with an exit code";
  EXPECT_EQ(st.dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(ReadMarker(MarkerPath(config_, "running")), "fail");

  // --- uninstall a running service: stop sent, deleted, no wait ---
  ClearMarkers(config_);
  ASSERT_NO_FATAL_FAILURE(WriteConfig(config_, "ok"));
  ASSERT_FALSE(winsvc::Start());
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(Eventually([&] { return ReadMarker(MarkerPath(config_, "running")) == "ok"; }));
  ASSERT_FALSE(winsvc::DispatchServiceAction("uninstall", config_, "", nullptr));
  EXPECT_TRUE(Eventually(ServiceGone));
  EXPECT_EQ(winsvc::InstalledServiceAccount(), std::nullopt);
  EXPECT_EQ(EventSourceFile(), "") << "the Event Log source goes with the service";
  EXPECT_TRUE(Eventually([&] { return ReadMarker(MarkerPath(config_, "stopped")) == ""; }));

  // --- the service is gone: every action reports the manager's error ---
  for (auto [name, err] :
       {std::pair{"uninstall", winsvc::Uninstall()}, std::pair{"start", winsvc::Start()},
        std::pair{"stop", winsvc::Stop()}, std::pair{"open", winsvc::OpenService().error()}}) {
    EXPECT_EQ(WinErrorCodeOf(err), DWORD{ERROR_SERVICE_DOES_NOT_EXIST})
        << name << ": " << err.Message();
  }

  // --- installed again after removal, then a second install fails ---
  ExpectInstalled(InstallAsAction());
  base::Error exists = InstallAsAction();
  EXPECT_EQ(WinErrorCodeOf(exists), DWORD{ERROR_SERVICE_EXISTS}) << exists.Message();
  EXPECT_EQ(exists.Message(), platform::WinError(ERROR_SERVICE_EXISTS).Message());
}

const wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\zelqora-vm-agent";

// The entries of the service's Environment value; nullopt when it is absent.
std::optional<std::vector<std::string>> ServiceEnvironment() {
  wchar_t buf[4096] = {};
  DWORD size = sizeof buf - 2 * sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                   buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const wchar_t* p = buf; *p; p += wcslen(p) + 1) out.push_back(Narrow(p));
  return out;
}

void SetServiceEnvironment(std::wstring_view entries) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  LSTATUS rc = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ,
                              reinterpret_cast<const BYTE*>(entries.data()),
                              static_cast<DWORD>(entries.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  ASSERT_EQ(rc, ERROR_SUCCESS);
}

// An administrator sets the service's environment (a proxy, say) with reg or sc: install never
// touches it, and the service manager hands it to the service.
TEST_F(ServiceRoundTripTest, EnvironmentSetByAnAdministratorStaysAndReachesTheService) {
  const std::vector<std::string> want{"ZELQORA_TEST_ENVIRONMENT=from the registry",
                                      "HTTPS_PROXY=http://127.0.0.1:9"};
  using namespace std::literals;
  constexpr std::wstring_view kValue =
      L"ZELQORA_TEST_ENVIRONMENT=from the registry\0HTTPS_PROXY=http://127.0.0.1:9\0\0"sv;

  // Set before the service exists (a key made ahead, as a deployment script may): kept.
  ASSERT_NO_FATAL_FAILURE(SetServiceEnvironment(kValue));
  ExpectInstalled(InstallAsAction());
  EXPECT_EQ(ServiceEnvironment(), want);

  // Set on the installed service; a second install changes nothing either.
  ASSERT_NO_FATAL_FAILURE(SetServiceEnvironment(kValue));
  EXPECT_EQ(WinErrorCodeOf(InstallAsAction()), DWORD{ERROR_SERVICE_EXISTS});
  EXPECT_EQ(ServiceEnvironment(), want);

  ClearMarkers(config_);
  ASSERT_FALSE(winsvc::Start());
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(
      Eventually([&] { return ReadMarker(MarkerPath(config_, "environment")) != "<missing>"; }));
  const std::string got = ReadMarker(MarkerPath(config_, "environment"));
  if (got == "<unset>" && RunningUnderWine()) {
    NoteSkipped("the service's Environment value reaching the service: Wine does not pass it");
  } else {
    EXPECT_EQ(got, "from the registry");
  }
  ASSERT_FALSE(winsvc::Stop());
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
}

TEST_F(ServiceRoundTripTest, InstallStoresTheConfigPathAbsolute) {
  // The manager starts the service in the system folder, where a relative path means nothing.
  wchar_t old[32768];
  ASSERT_GT(GetCurrentDirectoryW(32768, old), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(dir_).c_str()));
  base::Error err =
      winsvc::DispatchServiceAction("install", "vm agent.yaml", "", nullptr, program_);
  SetCurrentDirectoryW(old);
  ExpectInstalled(err);
  EXPECT_EQ(platform::SplitCommandLine(Narrow(QueryConfig().binary_path)),
            (std::vector<std::string>{exe_, "--config", config_}));
}

TEST_F(ServiceRoundTripTest, InstallUnderAGivenAccount) {
  ExpectInstalled(winsvc::Install(exe_, config_, R"(.\zelqora-test)"));
  EXPECT_EQ(Narrow(QueryConfig().start_name), R"(.\zelqora-test)");
  EXPECT_EQ(winsvc::InstalledServiceAccount(), std::optional<std::string>(R"(.\zelqora-test)"));
}

TEST(ServiceRunTest, FromAConsoleTheDispatcherCannotConnect) {
  bool ran = false;
  base::Error err = winsvc::Run([&](const base::Context&) {
    ran = true;
    return base::Error();
  });
  EXPECT_EQ(WinErrorCodeOf(err), DWORD{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT}) << err.Message();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(winsvc::IsWindowsService());
}

}  // namespace
}  // namespace zelqora::wintest
