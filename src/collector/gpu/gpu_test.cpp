/*
 * Tests the GPU collector at three levels. Parser tests feed text straight to ParseOutput and
 * check values, labels and skipped lines. Collector tests use a fake locator and runner to count
 * look-ups and record the exact command, limits and errors. The last group puts a shell script
 * named nvidia-smi on PATH and goes through the real locator and runner, covering exit codes,
 * deadlines, oversized output and a tool that disappears. That fixture changes PATH for the whole
 * process and restores it after each test.
 */
#include "collector/gpu/gpu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock_test_util.h"
#include "platform/exec_test_util.h"
#include "platform/nvidia_smi_test_util.h"

namespace zelqora::collector::gpu {
namespace {

using namespace std::chrono_literals;

// The order in which ParseOutput appends the metrics of one GPU; the first test compares by
// position, so a change of order there must be made here too.
const char* kNames[] = {"gpu_usage_pct",     "gpu_mem_used", "gpu_mem_total",
                        "gpu_mem_usage_pct", "gpu_temp_c",   "gpu_power_w",
                        "gpu_power_limit_w", "gpu_fan_pct",  "gpu_clock_mhz",
                        "gpu_mem_clock_mhz"};

// Takes the slice of ten metrics that belongs to one GPU, counted from 0 in order of output and
// not by its gpu_index label. A list that ends early gives a smaller map instead of reading past
// the end.
std::map<std::string, double> Values(const agent::Metrics& ms, size_t gpu) {
  std::map<std::string, double> out;
  for (size_t i = gpu * 10; i < gpu * 10 + 10 && i < ms.size(); ++i) out[ms[i].name] = ms[i].value;
  return out;
}

TEST(ParseOutput, OneGPUWithBlanksAfterCommas) {
  agent::Timestamp ts{agent::SysTime(std::chrono::seconds(1'700'000'000)), 0};
  auto ms = ParseOutput(
      "0, Model X, GPU-abcd, 1.0, 37, 1024, 2048, 41, 60.5, 150.00, 30, 1410, 6250\n", ts);
  ASSERT_EQ(ms.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ms[i].name, kNames[i]);
    EXPECT_EQ(ms[i].timestamp, ts);
    EXPECT_EQ(*ms[i].labels, (agent::Labels{{"gpu_index", "0"},
                                            {"gpu_name", "Model X"},
                                            {"gpu_uuid", "GPU-abcd"},
                                            {"gpu_driver", "1.0"}}));
  }
  // Nine of the values are copied from the columns; the memory percentage is derived as 1024 /
  // 2048 * 100.
  EXPECT_EQ(Values(ms, 0), (std::map<std::string, double>{{"gpu_usage_pct", 37},
                                                          {"gpu_mem_used", 1024},
                                                          {"gpu_mem_total", 2048},
                                                          {"gpu_mem_usage_pct", 50},
                                                          {"gpu_temp_c", 41},
                                                          {"gpu_power_w", 60.5},
                                                          {"gpu_power_limit_w", 150},
                                                          {"gpu_fan_pct", 30},
                                                          {"gpu_clock_mhz", 1410},
                                                          {"gpu_mem_clock_mhz", 6250}}));
}

// The fan column stands in for all numeric columns, since they go through the same conversion.
// Zero replaces what cannot be read, but a proper negative number is passed on, and blanks around
// a field are trimmed before it is converted. "1e400" is well formed yet too large for a double,
// so the conversion reports a range error and it reads as 0.
TEST(ParseOutput, FieldsThatReadAsZero) {
  struct Case {
    const char* fan;
    double want;
  } cases[] = {
      {"[N/A]", 0},
      {"[Not Supported]", 0},
      {"[Unknown Error]", 0},
      {"[12]", 0},
      {"", 0},
      {"fast", 0},
      {"12abc", 0},
      {"NaN", 0},
      {"inf", 0},
      {"1e400", 0},
      {"+45", 45},
      {"-3", -3},
      {"  55  ", 55},
      {"4.5e1", 45},
  };
  for (const auto& c : cases) {
    std::string line = std::string("0, M, U, D, 1, 2, 4, 5, 6, 7, ") + c.fan + ", 9, 10";
    auto ms = ParseOutput(line, {});
    ASSERT_EQ(ms.size(), 10u) << c.fan;
    EXPECT_EQ(Values(ms, 0)["gpu_fan_pct"], c.want) << c.fan;
    // Memory is 2 of 4 in each line, so 50 shows that a bad fan field neither drops the line nor
    // disturbs its neighbours.
    EXPECT_EQ(Values(ms, 0)["gpu_mem_usage_pct"], 50) << c.fan;
  }
  // A total of 0 skips the division. The "[N/A]" total below reads as 0 first and so takes the
  // same path.
  auto zero_total = ParseOutput("0, M, U, D, 1, 512, 0, 5, 6, 7, 8, 9, 10", {});
  EXPECT_EQ(Values(zero_total, 0)["gpu_mem_usage_pct"], 0);
  auto na_total = ParseOutput("0, M, U, D, 1, 512, [N/A], 5, 6, 7, 8, 9, 10", {});
  EXPECT_EQ(Values(na_total, 0)["gpu_mem_usage_pct"], 0);
}

// The percentage is used / total * 100, in that order. For 1e307 of 1e307 the quotient is 1 and
// the result 100, whereas multiplying first would overflow. For 1e307 of 1 the quotient is finite
// but the last step reaches 1e309, beyond a double, and the figure becomes 0. A negative total
// fails the test for being above zero, while a negative used value passes through: -512 of 1024
// gives -50.
TEST(ParseOutput, EveryFigureIsFiniteWhateverTheMemoryFields) {
  struct Case {
    const char* used;
    const char* total;
    double pct;
  } cases[] = {
      {"1e308", "1e-307", 0},  // the quotient overflows
      {"1e307", "1", 0},       // the quotient is finite, the percentage is not
      {"1e307", "1e307", 100}, {"1e308", "1e308", 100}, {"1", "1e307", 1e-305},
      {"1e-300", "1e308", 0},  // underflows to 0
      {"inf", "1e307", 0},     {"1e307", "inf", 0},     {"nan", "1024", 0},
      {"512", "nan", 0},       {"512", "-1024", 0},     {"-512", "1024", -50},
      {"1e308", "-1e-307", 0},
  };
  for (const auto& c : cases) {
    std::string line =
        std::string("0, M, U, D, 1, ") + c.used + ", " + c.total + ", 5, 6, 7, 8, 9, 10";
    SCOPED_TRACE(line);
    auto ms = ParseOutput(line, {});
    ASSERT_EQ(ms.size(), 10u);
    for (const auto& m : ms) EXPECT_TRUE(std::isfinite(m.value)) << m.name;
    EXPECT_DOUBLE_EQ(Values(ms, 0)["gpu_mem_usage_pct"], c.pct);
  }
}

// Splitting happens at the newline alone; the carriage return of a CRLF ending goes when the line
// is trimmed. A line with too few or too many fields is dropped by itself, and the good line after
// it still counts.
TEST(ParseOutput, LinesFieldCountsAndLineEnds) {
  const std::string a = "0, A, GPU-a, 550.1, 1, 2, 4, 5, 6, 7, 8, 9, 10";
  const std::string b = "1, B, GPU-b, 550.1, 11, 12, 14, 15, 16, 17, 18, 19, 20";
  struct Case {
    const char* what;
    std::string out;
    std::vector<std::string> gpus;  // gpu_index of the reported GPUs
  } cases[] = {
      {"two GPUs", a + "\n" + b + "\n", {"0", "1"}},
      {"CRLF", a + "\r\n" + b + "\r\n", {"0", "1"}},
      {"blank lines and padding", "\n\n  " + a + "  \n\n\n" + b, {"0", "1"}},
      {"12 fields skipped", "0, A, GPU-a, 1, 1, 2, 4, 5, 6, 7, 8, 9\n" + b, {"1"}},
      {"14 fields skipped (comma in a name)",
       "0, Model, X, GPU-a, 1, 1, 2, 4, 5, 6, 7, 8, 9, 10\n" + b,
       {"1"}},
      {"nothing usable", "NVIDIA-SMI has failed because it couldn't communicate\n", {}},
      {"empty", "", {}},
      {"only blanks", " \r\n \n", {}},
  };
  for (const auto& c : cases) {
    auto ms = ParseOutput(c.out, {});
    std::vector<std::string> got;
    // Steps by ten to read the label from the first metric of each GPU.
    for (size_t i = 0; i < ms.size(); i += 10) got.push_back(ms[i].labels->at("gpu_index"));
    EXPECT_EQ(got, c.gpus) << c.what;
    EXPECT_EQ(ms.size(), c.gpus.size() * 10) << c.what;
  }
  auto crlf = ParseOutput(a + "\r\n", {});
  // The last column sits next to the carriage return, so it would read as 0 if that character were
  // left on it.
  EXPECT_EQ(Values(crlf, 0)["gpu_mem_clock_mhz"], 10);
}

// The byte ff never occurs in UTF-8, and c3 needs a following byte that is not there. Each is
// replaced by U+FFFD, whose encoding is EF BF BD, and the rest of the name stays.
TEST(ParseOutput, NamesBecomeValidUTF8) {
  auto ms = ParseOutput("0, Tesla \xff, GPU-\xc3, 1, 1, 2, 4, 5, 6, 7, 8, 9, 10", {});
  ASSERT_EQ(ms.size(), 10u);
  EXPECT_EQ(ms[0].labels->at("gpu_name"), "Tesla \xEF\xBF\xBD");
  EXPECT_EQ(ms[0].labels->at("gpu_uuid"), "GPU-\xEF\xBF\xBD");
}

using FakeLocator = platform::FakeNvidiaSMILocator;
using FakeRunner = platform::FakeCommandRunner;

// Follows the look-up schedule over 60 questions, with the tool appearing after the 25th and
// vanishing again after the 31st.
TEST(Available, ProbeCadence) {
  FakeLocator locator;
  FakeRunner runner;
  Collector c(locator, runner);
  EXPECT_EQ(locator.calls, 1);  // at construction
  std::vector<int> probed_on;   // question numbers (1-based) that looked again
  auto ask = [&](int question) {
    // A look-up shows only as a higher call count on the locator, so the count is compared before
    // and after the question.
    int before = locator.calls;
    bool available = c.Available();
    if (locator.calls != before) probed_on.push_back(question);
    return available;
  };
  for (int q = 1; q <= 25; ++q) EXPECT_FALSE(ask(q));
  EXPECT_EQ(probed_on, (std::vector<int>{1, 11, 21}));
  EXPECT_EQ(c.CallsForTest(), 25);
  locator.answer = {"/usr/bin/nvidia-smi", true};
  // Questions 26 to 30 see counts 25 to 29 and do not look, so the tool goes unnoticed until
  // question 31 sees count 30.
  for (int q = 26; q <= 31; ++q) EXPECT_EQ(ask(q), q == 31);
  EXPECT_EQ(probed_on, (std::vector<int>{1, 11, 21, 31}));
  locator.answer = {"", false};  // once found, never looked for again
  for (int q = 32; q <= 60; ++q) EXPECT_TRUE(ask(q));
  // One look-up at construction and four on questions 1, 11, 21 and 31.
  EXPECT_EQ(locator.calls, 5);
  // Question 31 is still counted because it began with the tool not found; later ones return
  // before the increment.
  EXPECT_EQ(c.CallsForTest(), 31);
}

// A find in the constructor makes each question return at once, so neither the look-ups nor the
// question count moves.
TEST(Available, FoundAtConstructionNeverProbesAgain) {
  FakeLocator locator;
  locator.answer = {"/usr/bin/nvidia-smi", true};
  FakeRunner runner;
  Collector c(locator, runner);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(c.Available());
  EXPECT_EQ(locator.calls, 1);
  EXPECT_EQ(c.CallsForTest(), 0);
}

TEST(Available, FirstFoundPathStays) {
  FakeLocator locator;
  FakeRunner runner;
  Collector c(locator, runner);
  EXPECT_FALSE(c.Available());
  EXPECT_EQ(c.NvidiaSMIPath(), "nvidia-smi");
  // A Windows path works on any platform here, because the test only stores and compares it and
  // never runs it.
  locator.answer = {"C:\\Windows\\System32\\nvidia-smi.exe", true};
  // The question above used count 0, so these nine take counts 1 to 9 and the next one, at count
  // 10, looks again.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(c.Available());  // the 10th question looks again
  EXPECT_TRUE(c.Available());
  EXPECT_EQ(c.NvidiaSMIPath(), "C:\\Windows\\System32\\nvidia-smi.exe");
  locator.answer = {"/usr/bin/nvidia-smi", true};
  // The answer comes from the stored flag without asking the locator, so neither the new path nor
  // the later "not found" has an effect.
  EXPECT_TRUE(c.Available());
  EXPECT_EQ(c.NvidiaSMIPath(), "C:\\Windows\\System32\\nvidia-smi.exe");
  locator.answer = {"", false};
  EXPECT_TRUE(c.Available());
  EXPECT_EQ(c.NvidiaSMIPath(), "C:\\Windows\\System32\\nvidia-smi.exe");
}

TEST(Collect, RunsTheToolWithTheQueryAndCapsAndStampsWithTheClock) {
  FakeLocator locator;
  FakeRunner runner;
  base::FakeClock clock;
  runner.result.stdout_text = "0, A, U, D, 1, 2, 4, 5, 6, 7, 8, 9, 10\n";
  Collector c(locator, runner, clock);
  // Not found (the switch may still force the collector on): the bare name, looked up when run.
  ASSERT_TRUE(c.Collect(base::Context::Background()).ok());
  locator.answer = {"/opt/nvidia/bin/nvidia-smi", true};
  // This is the first question, at count 0, so it looks at once and replaces the bare name before
  // the second run.
  ASSERT_TRUE(c.Available());
  auto r = c.Collect(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 10u);
  for (const auto& m : *r) EXPECT_EQ(m.timestamp.time, clock.Now());

  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0].path, "nvidia-smi");
  EXPECT_EQ(runner.calls[1].path, "/opt/nvidia/bin/nvidia-smi");
  EXPECT_EQ(runner.calls[1].args,
            (std::vector<std::string>{
                "--query-gpu=index,name,uuid,driver_version,utilization.gpu,memory.used,"
                "memory.total,temperature.gpu,power.draw,power.limit,fan.speed,"
                "clocks.current.graphics,clocks.current.memory",
                "--format=csv,noheader,nounits"}));
  EXPECT_EQ(runner.calls[1].limits.max_stdout, size_t{1} << 20);
  EXPECT_EQ(runner.calls[1].limits.max_stderr, size_t{64} << 10);

  // A failed run: the runner's error as the cause, its standard error in the text.
  runner.result.err = base::Error::New("exit status 2");
  runner.result.stderr_text = "No devices were found";
  r = c.Collect(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "gpu: nvidia-smi failed: exit status 2 (stderr: No devices were found)");
  // The runner's error must come back as the cause itself, not only as words in the message.
  EXPECT_EQ(r.error().Cause(), runner.result.err);
}

// A fake nvidia-smi in a temporary folder placed on PATH.
class FakeToolTest : public ::testing::Test {
 protected:
  // The temporary folder goes first on PATH, so the script is met before any other nvidia-smi
  // there. /usr/bin and /bin stay on it because the scripts call tools such as head, tr and sleep.
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gputest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* p = std::getenv("PATH");
    // An unset PATH and an empty one are different states; the flag lets TearDown bring back the
    // right one.
    had_path_ = p != nullptr;
    old_path_ = p ? p : "";
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::filesystem::remove_all(dir_);
  }

  void Tool(const std::string& body) {
    std::string p = dir_ + "/nvidia-smi";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable. Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }

  std::string dir_, old_path_;
  bool had_path_ = false;
};

// Goes through New, and so through the real locator and runner. The script writes its own path and
// its arguments to a file, one per line, which shows what actually reached the process.
TEST_F(FakeToolTest, DetectedOnPathAndRunWithTheExactCommandLine) {
  Tool("printf '%s\\n' \"$0\" \"$@\" > " + dir_ +
       "/argv\n"
       "echo '0, Model X, GPU-abcd, 1.0, 37, 1024, 2048, 41, 60.5, 150.00, 30, 1410, 6250'\n"
       "echo '1, Model Y, GPU-efgh, 1.0, [N/A], 0, 0, 41, [Not Supported], 150, [N/A], 1, 2'\n");
  auto c = New();
  EXPECT_TRUE(c->Available());
  EXPECT_EQ(c->NvidiaSMIPath(), dir_ + "/nvidia-smi");

  auto r = c->Collect(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 20u);
  EXPECT_EQ(Values(*r, 0)["gpu_mem_usage_pct"], 50);
  EXPECT_EQ(Values(*r, 1)["gpu_power_w"], 0);
  // Index 10 is the first metric of the second GPU.
  EXPECT_EQ((*r)[10].labels->at("gpu_name"), "Model Y");

  std::ifstream argv(dir_ + "/argv");
  std::string line;
  std::vector<std::string> got;
  while (std::getline(argv, line)) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{
                     dir_ + "/nvidia-smi",
                     "--query-gpu=index,name,uuid,driver_version,utilization.gpu,memory.used,"
                     "memory.total,temperature.gpu,power.draw,power.limit,fan.speed,"
                     "clocks.current.graphics,clocks.current.memory",
                     "--format=csv,noheader,nounits"}));
}

// Both the dot and the empty entry after the colon in this PATH mean the current folder, and
// neither may lead to the tool there.
TEST_F(FakeToolTest, ToolInCurrentFolderOnlyIsNotFound) {
  Tool("exit 0\n");
  ::setenv("PATH", ".:", 1);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto [path, found] = platform::HostNvidiaSMILocator().Locate();
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before TearDown deletes the temporary one.
  std::filesystem::current_path(cwd);
  // A machine with a real driver may find its own tool in a fixed place, never ours.
  if (found) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // path is absolute.
    EXPECT_EQ(path.rfind('/', 0), 0u) << path;
  }
  EXPECT_NE(path, "./nvidia-smi");
  EXPECT_NE(path, "nvidia-smi");
  EXPECT_NE(path, dir_ + "/nvidia-smi");
}

// The exit status decides: the valid line on standard output is not reported. Standard error goes
// into the message untouched, including the trailing blanks and the newline.
TEST_F(FakeToolTest, NonZeroExitIsAnErrorWithStderrEvenAfterGoodOutput) {
  Tool(
      "echo '0, A, U, D, 1, 2, 4, 5, 6, 7, 8, 9, 10'\n"
      "printf 'Failed to initialize NVML: Driver/library version mismatch  \\n' >&2\n"
      "exit 9\n");
  Collector c;
  ASSERT_TRUE(c.Available());
  auto r = c.Collect(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "gpu: nvidia-smi failed: exit status 9 (stderr: Failed to initialize NVML: "
            "Driver/library version mismatch  \n)");
  EXPECT_EQ(r.error().Cause().Message(), "exit status 9");
}

TEST_F(FakeToolTest, HangingToolIsKilledAtTheDeadline) {
  // exec replaces the shell with sleep, so the kill reaches the sleeping process itself and leaves
  // no child behind holding the output pipes open.
  Tool("echo '0, A, U, D, 1, 2, 4, 5, 6, 7, 8, 9, 10'\nexec sleep 60\n");
  Collector c;
  ASSERT_TRUE(c.Available());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Collect(ctx);
  cancel();
  // A wide margin for a loaded machine, yet well below the 60 s the tool would take if it were not
  // killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(r.ok());
  // The text names the signal that ended the process, while the error chain still identifies the
  // deadline as the reason.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error();
  EXPECT_EQ(r.error().Message().rfind("gpu: nvidia-smi failed: signal: killed", 0), 0u)
      << r.error();
}

TEST_F(FakeToolTest, MegabytesOfOutputAreCappedAndTheGoodLinesBeforeThemKept) {
  // One good line, then 30 MiB of one endless line.
  Tool(
      "echo '0, A, U, D, 1, 2, 4, 5, 6, 7, 8, 9, 10'\nhead -c 31457280 /dev/zero | tr '\\0' x\n"
      "head -c 10485760 /dev/zero >&2\n");
  Collector c;
  ASSERT_TRUE(c.Available());
  auto r = c.Collect(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message().substr(0, 200);
  // Output stops at the 1 MiB cap, inside the endless line. What remains of that line is a single
  // field, so the parser skips it and only the first line yields metrics; reaching a cap is not an
  // error.
  EXPECT_EQ(r->size(), 10u);
}

// Detection is not repeated once it has succeeded, so a tool removed later shows up as a failed
// run on the stored path. The script never started, which leaves the standard error part of the
// message empty.
TEST_F(FakeToolTest, MissingToolAfterDetection) {
  Tool("exit 0\n");
  Collector c;
  ASSERT_TRUE(c.Available());
  std::filesystem::remove(dir_ + "/nvidia-smi");
  auto r = c.Collect(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "gpu: nvidia-smi failed: fork/exec " + dir_ +
                                     "/nvidia-smi: no such file or directory (stderr: )");
}

}  // namespace
}  // namespace zelqora::collector::gpu
