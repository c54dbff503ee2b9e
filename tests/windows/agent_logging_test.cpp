// The service log on Windows: a data root whose path holds letters outside the ANSI code page
// (ProgramData can) must get its folders and file at that very path.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "cmd/zelqora-agent/logging.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"

namespace zelqora::cmd {
namespace {

TEST(WindowsConfigureLoggingTest, FolderAndFileLandAtAPathWithAnyLetters) {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  ASSERT_GT(n, 0u);
  const std::string root = platform::Narrow(std::wstring_view(tmp, n)) +
                           "zelqora logs \xc3\xa4\xe6\x97\xa5 " +
                           std::to_string(GetCurrentProcessId());
  const std::string file = root + "\\Zelqora\\logs\\agent.log";
  auto closer = ConfigureLogging(file);
  ASSERT_TRUE(closer.ok()) << closer.error().Message();
  ZLOG("hello {}", "wide");
  (*closer)->Close();
  base::log::ResetToStderr();

  auto h = platform::OpenRead(file);
  ASSERT_TRUE(h.ok()) << file << ": " << h.error().Message();
  char buf[4096];
  auto got = platform::Read(*h, buf, sizeof buf);
  EXPECT_FALSE(platform::Close(*h));
  ASSERT_TRUE(got.ok());
  EXPECT_NE(std::string(buf, *got).find(": hello wide\n"), std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(platform::Widen(root)), ec);
}

}  // namespace
}  // namespace zelqora::cmd
