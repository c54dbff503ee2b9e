// The configuration the installer writes, read back by the agent's own loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "config/config.h"
#include "installer/setup.h"

namespace zelqora::installer {
namespace {

// The first URL holds a quote, a backslash, a "#" and a colon, which YAML would misread or cut
// short if they were not quoted and escaped. The last case has only commented keys and must load
// with both values empty.
TEST(InitialConfigTest, TheAgentReadsBackWhatWasGiven) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path path = fs::temp_directory_path() / ("zelqora-initial-" + std::to_string(rd()));
  const SetupValues cases[] = {
      {"https://cmp.example.com/a\"b\\c?x=1#y:z'", "[::1]:4317", ""},
      {"http://127.0.0.1:8080", "", ""},
      {"", "", ""},
  };
  for (const auto& v : cases) {
    ASSERT_FALSE(CheckSetup(v));
    // Each case overwrites the same file, and the stream closes at the end of the statement,
    // before Load reads it.
    std::ofstream(path, std::ios::binary) << InitialConfig(v);
    auto cfg = config::Load(path.string(), {});  // no collectors section here
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->cmp_api_url, v.cmp_api_url);
    EXPECT_EQ(cfg->collector_endpoint_override, v.collector_endpoint_override);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace zelqora::installer
