/*
 * Checks the decisions behind the Windows service command by passing plain values in and comparing
 * what comes back: accepted action words, the command line and account of the service, the test
 * for a service manager parent, and the exit codes of a stopped service. Parsing comes before
 * dispatch, so an unknown word must yield the parser's own error and leave the run callback
 * uncalled. The last test is compiled only off Windows, where each operation must fail with one
 * fixed error.
 */
#include "winsvc/winsvc.h"

#include <gtest/gtest.h>

#include "platform/cmdline.h"

namespace zelqora::winsvc {
namespace {

TEST(ParseServiceActionTest, AcceptsTheFiveWordsExactly) {
  for (const char* word : {"install", "uninstall", "start", "stop", "run"}) {
    auto got = ParseServiceAction(word);
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_EQ(*got, word);
  }
  // Matching is exact: no case folding and no trimming. The input is a std::string because the
  // last case needs its length: as a plain C string it would end at the NUL and read as the valid
  // word "stop". Messages show such bytes escaped.
  struct Case {
    std::string in;
    const char* msg;
  } bad[] = {
      {"", R"(unknown service action "")"},
      {"Install", R"(unknown service action "Install")"},
      {"STOP", R"(unknown service action "STOP")"},
      {" run", R"(unknown service action " run")"},
      {"start ", R"(unknown service action "start ")"},
      {"run\n", R"(unknown service action "run\n")"},
      {"foo", R"(unknown service action "foo")"},
      {std::string("stop\0", 5), R"(unknown service action "stop\x00")"},
  };
  for (const auto& c : bad) {
    auto got = ParseServiceAction(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.msg);
  }
}

TEST(DispatchServiceActionTest, UnknownActionIsTheParserError) {
  bool ran = false;
  base::Error err =
      DispatchServiceAction("Run", "cfg.yaml", "", [&](const base::Context&, const std::string&) {
        ran = true;
        return base::Error();
      });
  EXPECT_EQ(err.Message(), R"(unknown service action "Run")");
  EXPECT_FALSE(ran);
}

TEST(ServiceSettingsTest, CommandLineQuotesPathsWithSpaces) {
  std::string line = ServiceCommandLine(R"(C:\Program Files\Zelqora\zelqora-agent.exe)",
                                        R"(C:\Zelqora Data\vm-agent.yaml)");
  EXPECT_EQ(line, R"("C:\Program Files\Zelqora\zelqora-agent.exe" --config )"
                  R"("C:\Zelqora Data\vm-agent.yaml")");
  // Splitting the line again must give back the same three arguments, which shows that the quoting
  // survives a real parse.
  EXPECT_EQ(platform::SplitCommandLine(line),
            (std::vector<std::string>{R"(C:\Program Files\Zelqora\zelqora-agent.exe)", "--config",
                                      R"(C:\Zelqora Data\vm-agent.yaml)"}));
  EXPECT_EQ(ServiceCommandLine(R"(C:\zelqora\agent.exe)", R"(C:\cfg.yaml)"),
            R"(C:\zelqora\agent.exe --config C:\cfg.yaml)");
  // An empty path is written as a pair of quotes; without them --config would be left with no
  // value.
  EXPECT_EQ(ServiceCommandLine(R"(C:\agent.exe)", ""), R"(C:\agent.exe --config "")");
}

TEST(ServiceSettingsTest, VirtualAccountWhenNoneGiven) {
  // Only an empty account is replaced; a given one passes through unchanged.
  EXPECT_EQ(ServiceAccount(""), R"(NT SERVICE\zelqora-vm-agent)");
  EXPECT_EQ(ServiceAccount(R"(.\svc-zelqora)"), R"(.\svc-zelqora)");
  EXPECT_EQ(ServiceAccount("LocalSystem"), "LocalSystem");
}

TEST(IsServiceManagerParentTest, NameWithoutCaseAndSessionZero) {
  // Both conditions must hold: the whole image name, in any case, and session 0. A missing
  // extension, a trailing space or a prefix is a different name.
  struct Case {
    const char* image;
    uint32_t session;
    bool want;
  } cases[] = {
      {"services.exe", 0, true},   {"SERVICES.EXE", 0, true},  {"Services.Exe", 0, true},
      {"services.exe", 1, false},  {"services", 0, false},     {"services.exe ", 0, false},
      {"xservices.exe", 0, false}, {"explorer.exe", 0, false}, {"", 0, false},
      {"svchost.exe", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsServiceManagerParent(c.image, c.session), c.want) << c.image << " " << c.session;
  }
}

TEST(StoppedStatusTest, ExitCodes) {
  // A non-zero specific code moves to the service field and puts 1066 in the Win32 field: (true,
  // 42) gives 1066 and 42. A plain code stays in the Win32 field: (false, 5) gives 5 and 0. Zero
  // gives 0 and 0 even when marked specific, so a normal end is not reported as a failure.
  struct Case {
    bool specific;
    uint32_t code;
    uint32_t win32;
    uint32_t svc;
  } cases[] = {
      {false, 0, 0, 0}, {true, 0, 0, 0}, {true, 1, 1066, 1}, {true, 42, 1066, 42}, {false, 5, 5, 0},
  };
  for (const auto& c : cases) {
    Status s = StoppedStatus(c.specific, c.code);
    EXPECT_EQ(s.state, kStateStopped);
    EXPECT_EQ(s.accepts, 0u);
    EXPECT_EQ(s.win32_exit_code, c.win32) << c.specific << " " << c.code;
    EXPECT_EQ(s.service_specific_exit_code, c.svc) << c.specific << " " << c.code;
    EXPECT_EQ(s.check_point, 0u);
    EXPECT_EQ(s.wait_hint, 0u);
  }
}

#ifndef _WIN32
TEST(StandInTest, EveryActionFailsClearly) {
  const std::string want = "Windows service control is not available on this platform";
  EXPECT_FALSE(IsWindowsService());
  EXPECT_EQ(Install("agent", "cfg.yaml", "").Message(), want);
  EXPECT_EQ(Uninstall().Message(), want);
  EXPECT_EQ(Start().Message(), want);
  EXPECT_EQ(Stop().Message(), want);
  EXPECT_EQ(OpenService().error().Message(), want);
  // One flag serves the direct Run call and the dispatch loop: neither may reach the callback.
  bool ran = false;
  EXPECT_EQ(winsvc::Run([&](const base::Context&) {
              ran = true;
              return base::Error();
            }).Message(),
            want);
  EXPECT_FALSE(ran);
  for (const char* action : {"install", "uninstall", "start", "stop", "run"}) {
    base::Error err = DispatchServiceAction(action, "cfg.yaml", "",
                                            [&](const base::Context&, const std::string&) {
                                              ran = true;
                                              return base::Error();
                                            });
    // Testing the error's kind shows that a valid word got past the parser and failed in the
    // operation itself.
    EXPECT_TRUE(err.Is(ErrNotAvailable())) << action << ": " << err.Message();
  }
  EXPECT_FALSE(ran);
}
#endif

}  // namespace
}  // namespace zelqora::winsvc
