// The development server's live page in a real headless Chromium while the built agent streams
// to it: the rows, the charts and the command buttons as a person sees and presses them.
#include <gtest/gtest.h>

#include "tests/browser/devtools.h"
#include "tests/e2e/harness.h"

namespace zelqora::e2e {
namespace {

using browser::Browser;

const char* kToken = "browser-registration-token-51c2";

// What the test reads from the rendered page.
const char* kReadPage = R"JS((() => {
  const row = document.querySelector('#agents tbody tr[data-agent="agent-0001"]');
  const field = (f) => row ? row.querySelector(`[data-field="${f}"]`).textContent : null;
  const cpu = document.querySelector('#machine polyline[data-series="cpu"]');
  const points = cpu ? cpu.getAttribute('points').trim().split(/\s+/).filter(Boolean).length : 0;
  return {
    row: !!row,
    selected: row ? row.getAttribute('aria-selected') : null,
    vm: field('vm'), stream: field('stream'), interval: field('interval'),
    received: row ? Number(field('received')) : -1,
    cpu_points: points,
    volumes_section: !!document.querySelector('#volumes h3'),
    volume_charts: document.querySelectorAll('#volumes polyline[data-series^="vol_use:"]').length,
    interfaces_section: !!document.querySelector('#interfaces h3'),
    interface_cards: [...document.querySelectorAll('#interfaces .card h4')].map((h) => h.textContent),
    command_result: document.querySelector('#command-result').textContent,
    overflow: document.documentElement.scrollWidth - window.innerWidth,
  };
})())JS";

class LivePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = browser::FindChromium();
    if (!chromium) {
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): the live "
                      "page was not tried in a browser";
    }
    dir_ = TestDir();
    server_ = std::make_unique<DevServer>(dir_, kToken);
    home_ = std::make_unique<AgentHome>(dir_);
    // The CPU collector measures over 1 s inside half the interval: 3 s leaves it room.
    home_->WriteConfig("cmp_api_url: " + server_->api_url() +
                       "\ninsecure_dev: true\ncollect_interval: 3s\ncollectors:\n  gpu: "
                       "\"false\"\n  process: true\nprocess:\n  top_n: 5\n");
    home_->WriteToken(kToken);
    browser_ = Browser::Start(*chromium, dir_);
    ASSERT_TRUE(browser_) << "chromium did not start; see " << (dir_ / "chromium.log");
  }
  void TearDown() override {
    browser_.reset();
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }

  json Read() { return browser_->Evaluate(page_, kReadPage); }
  // Reads the page until `done` holds for what it shows, at most `timeout`.
  json ReadUntil(const std::function<bool(const json&)>& done, std::chrono::milliseconds timeout) {
    json seen;
    Eventually(
        [&] {
          seen = Read();
          return seen.is_object() && done(seen);
        },
        timeout);
    return seen;
  }

  fs::path dir_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<AgentHome> home_;
  std::unique_ptr<Browser> browser_;
  std::string page_;
};

TEST_F(LivePage, ShowsTheStreamingAgentAndItsCommandsReachIt) {
  auto agent = home_->Start("agent");
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->admin_port) + "/";
  page_ = browser_->OpenPage(url, 1280, 900);
  ASSERT_FALSE(page_.empty());

  // The page polls on its own: the row, then a CPU line of three samples and more.
  json seen = ReadUntil(
      [](const json& p) { return p["row"] == true && p["cpu_points"].get<int>() >= 3; }, 60s);
  ASSERT_EQ(seen["row"], true) << seen.dump() << agent->Output();
  EXPECT_EQ(seen["selected"], "true");  // the only agent is chosen by itself
  EXPECT_EQ(seen["vm"], "vm-0001");
  EXPECT_EQ(seen["stream"].get<std::string>().rfind("open", 0), 0u) << seen.dump();
  EXPECT_EQ(seen["interval"], "3s");
  EXPECT_GE(seen["cpu_points"].get<int>(), 3) << seen.dump();
  EXPECT_TRUE(seen["volumes_section"]);
  // Every volume the agent reported has its chart (a container whose only file system is an
  // overlay reports none, and the section says so).
  std::set<std::string> mounts;
  for (const auto& d : server_->Batches().back().value("disks", json::array())) {
    if (!d.value("mount_point", "").empty()) mounts.insert(d["mount_point"].get<std::string>());
  }
  seen = ReadUntil([&](const json& p) { return p["volume_charts"] == mounts.size(); }, 10s);
  EXPECT_EQ(seen["volume_charts"], mounts.size()) << seen.dump();
  EXPECT_TRUE(seen["interfaces_section"]);
  std::set<std::string> shown;
  for (const auto& name : seen["interface_cards"]) shown.insert(name.get<std::string>());
  for (const auto& name : NonLoopbackInterfaces()) {
    EXPECT_TRUE(shown.count(name)) << name << " missing from " << seen.dump();
  }
  EXPECT_LE(seen["overflow"].get<int>(), 0) << "the page is wider than a laptop window";

  // An hour between ticks, through the page's own field and button: from the batch that
  // reports it on, every further batch is one that a FLUSH asked for.
  browser_->Evaluate(page_, "document.querySelector('#interval-seconds').value = '3600'");
  ASSERT_TRUE(browser_->Click(page_, "#cmd-interval"));
  seen = ReadUntil(
      [](const json& p) {
        return p["command_result"].get<std::string>().find("SET_INTERVAL sent") !=
               std::string::npos;
      },
      10s);
  EXPECT_NE(seen["command_result"].get<std::string>().find("on 1 stream(s)"), std::string::npos)
      << seen.dump();
  ASSERT_TRUE(browser_->Click(page_, "#cmd-flush"));
  seen = ReadUntil([](const json& p) { return p["interval"] == "1h"; }, 30s);
  ASSERT_EQ(seen["interval"], "1h") << seen.dump() << agent->Output();

  const int before = seen["received"].get<int>();
  ASSERT_TRUE(browser_->Click(page_, "#cmd-flush"));
  seen = ReadUntil([&](const json& p) { return p["received"].get<int>() > before; }, 30s);
  EXPECT_EQ(seen["received"].get<int>(), before + 1) << seen.dump();
  EXPECT_NE(seen["command_result"].get<std::string>().find("FLUSH sent"), std::string::npos);

  // For a person to look at, beside the test's output; and the page at a phone's width.
  fs::path shots = ZELQORA_SCREENSHOT_DIR;
  fs::create_directories(shots);
  EXPECT_TRUE(browser_->Screenshot(page_, shots / "live_page.png"));
  browser_->Resize(page_, 390, 844, true);
  seen = ReadUntil([](const json& p) { return p["row"] == true; }, 10s);
  EXPECT_LE(seen["overflow"].get<int>(), 0) << "the page scrolls sideways on a phone";
  EXPECT_TRUE(browser_->Screenshot(page_, shots / "live_page_phone.png"));
  std::cout << "screenshots: " << (shots / "live_page.png") << ", "
            << (shots / "live_page_phone.png") << "\n";

  ExpectQuietStop(*agent, 15s);
}

}  // namespace
}  // namespace zelqora::e2e
