/*
 * Feeds YAML to the configuration loader together with a table of collector switches, and compares
 * the resulting Config or the error text with what is expected. Load takes a path and is tried
 * with an empty one, a missing file and a real file, while Parse takes the text itself and a name
 * to use in its errors. MustParse and On shorten the cases that must succeed and the questions
 * about one switch. The choice of endpoint is tested on a Config filled in by hand, without YAML.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace zelqora::config {
namespace {

using namespace std::chrono_literals;

// Switches of both kinds, with every default.
constexpr CollectorSwitch kSwitches[] = {
    {"cpu", "true"},    {"memory", "true"},    {"disk", "true"},     {"network", "true"},
    {"system", "true"}, {"gpu", "auto", true}, {"process", "false"},
};

// Anything but "false" counts as on, so a switch at "auto" is on here. A name absent from
// kSwitches is recorded as a failure as well as returning false; otherwise a misspelt name would
// satisfy an EXPECT_FALSE.
bool On(const Config& c, std::string_view name) {
  for (const CollectorSwitch& sw : kSwitches) {
    if (sw.name == name) return SwitchValue(c.collectors, sw) != "false";
  }
  ADD_FAILURE() << "no switch " << name;
  return false;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the caller goes on with a plain Config{}, so further mismatches may follow
// the first message.
Config MustParse(const std::string& yaml) {
  auto c = Parse(yaml, "test.yaml", kSwitches);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Config{};
}

TEST(Load, EmptyPathGivesTheFullDefaults) {
  auto c = Load("", kSwitches);
  ASSERT_TRUE(c.ok());
  // Only the WAL directory is filled in, since it comes from the platform; the rest of the
  // expectation is Config's own initial values. The literals further down are needed too, because
  // a changed initial value would change both sides of this comparison.
  Config want;
  want.wal.dir = platform::DefaultWALDir();
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->collect_interval, 60s);
  EXPECT_EQ(c->push_interval, 60s);
  EXPECT_TRUE(On(*c, "cpu") && On(*c, "memory") && On(*c, "disk") && On(*c, "network") &&
              On(*c, "system"));
  // Index 5 is the "gpu" entry; reordering kSwitches means changing this index here and in the
  // zero-value test.
  EXPECT_EQ(SwitchValue(c->collectors, kSwitches[5]), "auto");
  EXPECT_FALSE(On(*c, "process"));
  EXPECT_EQ(c->process.top_n, 10);
  EXPECT_EQ(c->process.sort_by, "cpu");
  EXPECT_EQ(c->wal.max_size_mb, 100);
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_EQ(c->logging.format, "json");
  EXPECT_FALSE(c->insecure_dev);
}

TEST(Load, MissingFileKeepsNotExistAsCause) {
  auto c = Load("/nonexistent/vm-agent.yaml", kSwitches);
  ASSERT_FALSE(c.ok());
  // The error is matched by its cause as well as by its text, so a caller can tell a missing file
  // from an unreadable one after the message has been wrapped.
  EXPECT_TRUE(c.error().Is(base::ErrNotExist()));
  EXPECT_EQ(c.error().Message(),
            "config: read file \"/nonexistent/vm-agent.yaml\": no such file or directory");
}

TEST(Load, ReadsAFileFromDisk) {
  auto path = std::filesystem::temp_directory_path() / "zelqora-config-test.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(path) << "collect_interval: 15s\ncollector_endpoint: \"127.0.0.1:4317\"\n";
  auto c = Load(path.string(), kSwitches);
  // Removed before the assertion, which would leave the function on failure and the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->collect_interval, 15s);
  EXPECT_EQ(c->collector_endpoint, "127.0.0.1:4317");
}

TEST(Parse, SettleWindowHasADefaultAndAFloor) {
  // Zero means not set and gives the 2 minute default, while a value under 30 seconds is raised to
  // 30. So 0s becomes 2min, but 5s and even -1m become 30s, and 90s stays.
  const std::pair<const char*, base::Duration> cases[] = {
      {"", 2min}, {"wal: {settle_window: 0s}", 2min}, {"wal: {settle_window: 90s}", 90s},
      {"wal: {settle_window: 5s}", 30s}, {"wal: {settle_window: -1m}", 30s},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(MustParse(yaml).wal.settle_window, want);
  }
}

// A zero number or duration and an empty string count as not set. Negative numbers are values of
// their own and pass through, unlike in the settle window, which has a floor.
TEST(Parse, RestoresDefaultsForZeroValuesOnly) {
  Config c = MustParse(R"(
collect_interval: "0s"
push_interval: "-5s"
process: {top_n: 0, sort_by: ""}
wal: {dir: "", max_size_mb: 0}
logging: {level: "", format: ""}
collectors: {gpu: "", cpu: false}
)");
  EXPECT_EQ(c.collect_interval, 60s);
  EXPECT_EQ(c.push_interval, -5s);  // negatives stay as written
  EXPECT_EQ(c.process.top_n, 10);
  EXPECT_EQ(c.process.sort_by, "cpu");
  EXPECT_EQ(c.wal.dir, platform::DefaultWALDir());
  EXPECT_EQ(c.wal.max_size_mb, 100);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "json");
  EXPECT_EQ(SwitchValue(c.collectors, kSwitches[5]), "auto");
  EXPECT_FALSE(On(c, "cpu"));    // an explicit false is never restored
  EXPECT_TRUE(On(c, "memory"));  // the rest of the section keeps its defaults
  EXPECT_TRUE(On(c, "system"));

  EXPECT_EQ(MustParse("process: {top_n: -3}").process.top_n, -3);
}

// The switches, intervals and sizes are all given values other than their defaults, so a key that
// was skipped would show up as a default. The unknown key at the end must not make the parse fail.
TEST(Parse, ReadsEveryKey) {
  Config c = MustParse(R"(
agent_id: a1
vm_id: v1
region: eu
org_id: o1
collector_endpoint: col:443
collector_endpoint_override: over:443
insecure_dev: true
refresh_token_file: /tmp/token
cmp_api_url: https://cmp.example
collect_interval: 1m30s
push_interval: 500ms
collectors: {cpu: false, memory: false, disk: false, network: false, system: false, gpu: "true", process: true}
process: {top_n: 5, sort_by: memory}
wal: {dir: /tmp/wal, max_size_mb: 7}
logging: {level: debug, format: text}
unknown_key: ignored
)");
  EXPECT_EQ(c.agent_id, "a1");
  EXPECT_EQ(c.vm_id, "v1");
  EXPECT_EQ(c.region, "eu");
  EXPECT_EQ(c.org_id, "o1");
  EXPECT_EQ(c.collector_endpoint, "col:443");
  EXPECT_EQ(c.collector_endpoint_override, "over:443");
  EXPECT_TRUE(c.insecure_dev);
  EXPECT_EQ(c.refresh_token_file, "/tmp/token");
  EXPECT_EQ(c.cmp_api_url, "https://cmp.example");
  EXPECT_EQ(c.collect_interval, 90s);
  EXPECT_EQ(c.push_interval, 500ms);
  // All seven switches are listed because each one was set to something other than its default;
  // one set to its default would be absent.
  EXPECT_EQ(c.collectors, (Collectors{{"cpu", "false"},
                                      {"memory", "false"},
                                      {"disk", "false"},
                                      {"network", "false"},
                                      {"system", "false"},
                                      {"gpu", "true"},
                                      {"process", "true"}}));
  EXPECT_EQ(c.process, (ProcessConfig{5, "memory"}));
  // The settle window is left out of the braces and so is expected at its initial value, as the
  // YAML does not mention it.
  EXPECT_EQ(c.wal, (WALConfig{"/tmp/wal", 7}));
  EXPECT_EQ(c.logging, (LoggingConfig{"debug", "text"}));
}

TEST(Parse, EmptyOrUnrelatedFilesGiveDefaults) {
  // The last text, "~", is YAML's null: a document without content is accepted like an empty file,
  // although a list at the top is an error.
  for (const char* text : {"", "# only a comment\n", "other: 1\nnested: {a: b}\n", "~"}) {
    EXPECT_EQ(MustParse(text), Defaults()) << text;
  }
}

// Only what differs from a switch's default is kept, so a reload that says the same in other
// words changes nothing.
TEST(Parse, CollectorSwitchesKeepWhatDiffersFromTheDefault) {
  // An empty want means the text only repeated defaults: "yes" and "True" both read as true, which
  // cpu and memory already have. With "off", cpu is stored as "false", the normal spelling rather
  // than the one written.
  struct Case {
    const char* yaml;
    Collectors want;
  } cases[] = {
      {"collectors: {cpu: yes, memory: True, gpu: auto, process: no}", {}},
      {"collectors: {cpu: off, gpu: sometimes}", {{"cpu", "false"}, {"gpu", "sometimes"}}},
      {"collectors: {gpu: yes}", {{"gpu", "yes"}}},  // a probing switch keeps its text
      {"collectors: {tape: true, process: on}", {{"process", "true"}}},  // unknown key ignored
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.yaml).collectors, c.want) << c.yaml;
  // The same word is accepted for gpu above, because that entry is marked as probing in kSwitches;
  // cpu is not, so its text has to be a boolean.
  auto bad = Parse("collectors: {cpu: sometimes}", "test.yaml", kSwitches);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "config: parse YAML \"test.yaml\": line 1: cannot decode \"sometimes\" as a boolean "
            "for key \"cpu\"");
}

TEST(Parse, BadInputIsAParseErrorNamingTheFile) {
  for (const char* text : {
           "collect_interval: 30",    // bare integer duration
           "collect_interval: 30x",   // unknown unit
           "top: [unclosed",          // not YAML
           "process: {top_n: many}",  // wrong type
           "insecure_dev: maybe",     // not a boolean
           "collectors: 5",           // section of the wrong type
           "- just\n- a list\n",      // not a mapping
           "agent_id: {a: b}",        // mapping where text is expected
       }) {
    // The backslashes check that the path is quoted in the message, where each appears doubled.
    // Only the start is compared, since the rest depends on what is wrong in each text.
    auto c = Parse(text, "C:\\ProgramData\\Zelqora\\vm-agent.yaml", kSwitches);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_TRUE(c.error().Message().starts_with(
        "config: parse YAML \"C:\\\\ProgramData\\\\Zelqora\\\\vm-agent.yaml\": "))
        << c.error().Message();
  }
}

// An empty string stands for not given at each step, so the second row falls through to "r:1" and
// the last row yields an empty endpoint, not an error.
TEST(ResolveCollectorEndpoint, PrecedenceIsOverrideThenRegisteredThenConfigured) {
  struct Case {
    const char *override_, *registered, *configured, *want;
  } cases[] = {
      {"o:1", "r:1", "c:1", "o:1"},
      {"", "r:1", "c:1", "r:1"},
      {"", "", "c:1", "c:1"},
      {"", "", "", ""},
  };
  for (const auto& k : cases) {
    Config c;
    c.collector_endpoint_override = k.override_;
    c.collector_endpoint = k.configured;
    EXPECT_EQ(ResolveCollectorEndpoint(c, k.registered), k.want);
  }
}

}  // namespace
}  // namespace zelqora::config
