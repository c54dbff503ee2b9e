/*
 * Checks log setup against the real file system: an empty path, a folder tree made from nothing,
 * and a folder that cannot be made.
 */
#include "cmd/zelqora-agent/logging.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"

namespace zelqora::cmd {
namespace {

namespace fs = std::filesystem;

mode_t UmaskValue() {
  // umask can only be read by setting it, so the old mask is put back at once.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(ConfigureLogging, EmptyPathChangesNothing) {
  auto c = ConfigureLogging("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, nullptr);
}

TEST(ConfigureLogging, CreatesTheFolderAndAppendsToTheFile) {
  fs::path root = fs::temp_directory_path() / ("zlogging-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path file = root / "Zelqora" / "logs" / "agent.log";
  auto c = ConfigureLogging(file.string());
  ASSERT_TRUE(c.ok()) << c.error();
  ZLOG("hello {}", "file");
  (*c)->Close();
  base::log::ResetToStderr();
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The process mask takes bits away: under 077 the expected 0750 becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~UmaskValue());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("logging_test.cpp:"), std::string::npos);
  EXPECT_NE(text.str().find(": hello file\n"), std::string::npos);
  fs::remove_all(root);
}

TEST(ConfigureLogging, UncreatableFolderIsAnError) {
  // /proc takes no new folders, even from root, so this fails for every user.
  auto c = ConfigureLogging("/proc/zelqora-cannot/agent.log");
  EXPECT_FALSE(c.ok());
}

}  // namespace
}  // namespace zelqora::cmd
