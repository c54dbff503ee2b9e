// The Event Log's message table as the Event Viewer renders it, and the source's registry
// entry. Wine renders message tables but stores no events, so the reports themselves are
// tested through the seam (winsvc/eventlog_test.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/wide.h"
#include "winsvc/eventlog.h"

namespace zelqora::winsvc {
namespace {

// The text of message `id` of this program's table with `insert` as %1, as FormatMessageW
// gives it (the Event Viewer does the same with the file the source names); an empty text and
// the error code when there is no such message.
std::pair<std::wstring, DWORD> Render(DWORD id, const std::wstring& insert) {
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
  wchar_t* out = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      GetModuleHandleW(nullptr), id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list*>(args));
  if (n == 0) return {L"", GetLastError()};
  std::wstring text(out, n);
  LocalFree(out);
  return {text, 0};
}

TEST(EventMessagesTest, EveryEventHasItsTextWithTheInsert) {
  struct Case {
    Event e;
    std::wstring insert, want;
  } cases[] = {
      {Event::kStarted, L"0.6.1", L"Zelqora VM agent 0.6.1 started.\r\n"},
      {Event::kStopped, L"", L"Zelqora VM agent stopped.\r\n"},
      {Event::kFailed, L"config: parse YAML \"C:\\x.yaml\": bad",
       L"Zelqora VM agent stopped after an error: config: parse YAML \"C:\\x.yaml\": bad\r\n"},
      {Event::kRevoked, L"refresh rejected",
       L"Zelqora VM agent credentials were revoked by the control plane; the registration state "
       L"was deleted and the agent stopped. A new registration token is needed: refresh "
       L"rejected\r\n"},
      {Event::kDataRootSetAside, L"set aside as x",
       L"Zelqora VM agent did not use its data folder, which other accounts own or can change: "
       L"set aside as x. The old folder stays under its new name for an administrator to "
       L"inspect; remove it when no longer needed. The agent needs a new registration token "
       L"unless one is given to it again.\r\n"},
      // Letters outside the code page and a percent sign in the insert arrive unchanged.
      {Event::kFailed, L"Données 数据 100%",
       L"Zelqora VM agent stopped after an error: Données 数据 100%\r\n"},
  };
  for (const auto& c : cases) {
    auto [text, err] = Render(static_cast<DWORD>(c.e), c.insert);
    EXPECT_EQ(err, 0u) << static_cast<int>(c.e);
    EXPECT_EQ(text, c.want) << static_cast<int>(c.e);
  }
  // No message beyond the table: the identifiers are the enumeration's and nothing else.
  EXPECT_NE(Render(6, L"").second, 0u);
  EXPECT_NE(Render(0, L"").second, 0u);
}

TEST(EventSourceTest, RegisteredWithTheProgramAndRemoved) {
  const std::string source = "zelqora-test-source-" + std::to_string(GetCurrentProcessId());
  const std::string file = "C:\\Program Files\\Zelqora\\zelqora-agent.exe";
  ASSERT_FALSE(AddEventSource(source, file));
  const std::wstring key = platform::Widen(EventSourceKey(source));
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  // No expansion: the stored text as written.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::Narrow(value), file);
  DWORD types = 0;
  size = sizeof types;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD,
                         nullptr, &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, DWORD{EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE});
  // Registering again replaces the entry.
  EXPECT_FALSE(AddEventSource(source, "C:\\elsewhere.exe"));

  EXPECT_FALSE(RemoveEventSource(source));
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // Removing a source that is not there is no error.
  EXPECT_FALSE(RemoveEventSource(source));
}

}  // namespace
}  // namespace zelqora::winsvc
