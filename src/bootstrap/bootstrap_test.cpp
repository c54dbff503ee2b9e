/*
 * Runs the bootstrap against scripted dependencies and checks the order of calls, the waits
 * between attempts, the log lines and the result. Fake holds the answers and records what Run asks
 * for, and its deps() wraps both as the Dependencies that bootstrap::Run takes. A test fills the
 * answer queues, calls Run and then compares the records with what it expects. The fake sleep only
 * notes the duration, so long back-offs cost no time; the real Sleep has a test of its own at the
 * end.
 */
#include "bootstrap/bootstrap.h"

#include <cerrno>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/machine.h"

namespace zelqora::bootstrap {
namespace {

using namespace std::chrono_literals;
using registration::State;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kStatePath[] = "/data/state.json";
constexpr char kTokenPath[] = "/data/token";
constexpr char kURL[] = "https://cmp.example.com";
// The refresh token contains "supersecret", the text that the log checks search for, so a leak of
// this token shows up there as well as one of the registration token.
const State kState{
    "agent-1", "vm-1", "org-1", "eu-west", "rt-supersecret-123", "", "2025-01-01T00:00:00Z"};

// Dependencies that play back scripted answers and record every call. The sleep never waits;
// it records the duration and reports the stop signal's error once the script says so.
// Every draw in the middle: each wait is its delay exactly.
class Half : public base::Random {
 public:
  double Unit() override { return 0.5; }
};

// Each queue answers one operation in the order of its calls, and the vectors below keep what was
// asked. The callbacks work on this object, so after Run a test reads the records straight from
// it.
struct Fake {
  Half half;
  // By default there is no state file, which sends Run into registration. An error other than "not
  // exist" would end it at once.
  std::deque<base::Result<State>> loads{base::Error::FromErrno(ENOENT)};
  std::deque<base::Result<std::string>> token_file;  // last one repeats
  std::deque<base::Result<State>> registers;
  std::deque<base::Error> saves;
  std::deque<base::Result<registration::RefreshResult>> refreshes;
  base::Error remove_err;
  base::Result<std::string> host = std::string("host-1");
  // The sleep with this number reports the stop error: with 3, two waits pass and the third ends
  // the run. The default of 1000 makes a retry loop that never succeeds end in a failed test
  // instead of a hang.
  int stop_after_sleeps = 1000;

  std::vector<std::string> calls;
  std::vector<std::string> registered_tokens;
  std::vector<std::string> registered_hosts;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> removed;
  base::Context stop_ctx = base::Context::Background();

  // The last answer stays in the queue and is given again on each later call, so {A, B} plays A,
  // B, B and so on. An empty queue has no front() to copy: a test must fill each queue that its
  // path through Run reaches.
  template <class T>
  static T Next(std::deque<T>& q) {
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }

  // The callbacks capture `this` and `random` points at a member, so the Fake must stay alive and
  // in place for as long as the Dependencies are in use.
  Dependencies deps() {
    Dependencies d;
    d.load_state = [this](const std::string& p) {
      calls.push_back("LoadState " + p);
      return Next(loads);
    };
    d.read_file = [this](const std::string& p) {
      calls.push_back("ReadFile " + p);
      return Next(token_file);
    };
    d.register_agent = [this](const std::string& url, const std::string& tok,
                              const std::string& host, const std::string& os,
                              const std::string& arch, const std::string& ver) {
      calls.push_back("Register " + url + " " + os + " " + arch + " " + ver);
      // The token and the host name are kept apart from `calls`, so that a test can check them on
      // their own and the call list stays the same whichever token was sent.
      registered_tokens.push_back(tok);
      registered_hosts.push_back(host);
      return Next(registers);
    };
    d.save_state = [this](const State& st, const std::string& p) {
      calls.push_back("SaveState " + st.agent_id + " " + p);
      return Next(saves);
    };
    d.remove = [this](const std::string& p) {
      calls.push_back("Remove " + p);
      removed.push_back(p);
      return remove_err;
    };
    d.refresh_access_token = [this](const std::string& url, const std::string& rt) {
      calls.push_back("Refresh " + url + " " + rt);
      return Next(refreshes);
    };
    d.hostname = [this] { return host; };
    d.sleep = [this](const base::Context& stop, std::chrono::nanoseconds dur) -> base::Error {
      // Recorded before the check, so the wait that ends the run is counted in `sleeps` too.
      sleeps.push_back(dur);
      if (static_cast<int>(sleeps.size()) >= stop_after_sleeps) return base::ErrCanceled();
      return {};
    };
    d.random = &half;  // jitter factor exactly 1
    return d;
  }
};

// With os and arch empty, Run fills in the names of the machine the test runs on. A test that
// compares the Register call must therefore set both itself.
Options Opts() { return Options{kStatePath, kTokenPath, kURL, "1.2.3", "", ""}; }

// The text "body" is not part of the message the tests expect, which is "CMP API error 401" for a
// status of 401.
base::Error ApiError(int status) { return registration::NewAPIError(status, "body"); }

class BootstrapTest : public ::testing::Test {
 protected:
  // This name hides bootstrap::Run inside the fixture, hence the qualified call. The background
  // context is not cancelled; a stop comes from the fake sleep alone.
  base::Result<Result> Run(Fake& f, Options o = Opts()) {
    return bootstrap::Run(base::Context::Background(), o, f.deps());
  }
};

TEST_F(BootstrapTest, URLIsCheckedBeforeAnythingElse) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"", "bootstrap: cmp_api_url is required"},
      {"http://cmp.example.com",
       "bootstrap: cmp_api_url must use https for non-loopback host \"cmp.example.com\""},
      {"ftp://cmp.example.com", "bootstrap: cmp_api_url must be an http or https URL"},
  };
  for (const auto& c : cases) {
    Fake f;
    // A stored state is ready, so a URL check that came after loading would leave a LoadState
    // entry in `calls`.
    f.loads = {kState};
    Options o = Opts();
    o.api_url = c.url;
    auto res = Run(f, o);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_THAT(f.calls, IsEmpty()) << c.url;
  }
}

TEST_F(BootstrapTest, StoredStateOnlyRefreshes) {
  Fake f;
  f.loads = {kState};
  f.refreshes = {registration::RefreshResult{"at-supersecret", 900}};
  auto res = Run(f);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(*res->state, kState);
  EXPECT_EQ(res->access_token, "at-supersecret");
  // The exact list also shows that the token file is neither read nor removed when a state is
  // stored.
  EXPECT_THAT(f.calls, ElementsAre(std::string("LoadState ") + kStatePath,
                                   std::string("Refresh ") + kURL + " rt-supersecret-123"));
}

TEST_F(BootstrapTest, DamagedStateFileStopsWithoutRegistering) {
  Fake f;
  f.loads = {base::Wrap("state: parse JSON", base::Error::New("unexpected end of input"))};
  // A usable token is on offer, yet the call list ends with LoadState: registering here would
  // replace the agent's identity although its state file still exists.
  f.token_file = {std::string("reg-token")};
  auto res = Run(f);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "bootstrap: load state: state: parse JSON: unexpected end of input");
  EXPECT_THAT(f.calls, ElementsAre(std::string("LoadState ") + kStatePath));
}

TEST_F(BootstrapTest, RegistersWithTrimmedTokenThenSavesRemovesAndRefreshes) {
  base::log::Capture log;
  Fake f;
  // The blanks include U+00A0 and U+3000, which an ASCII-only trim would leave on the token.
  f.token_file = {std::string(" \t\u00a0reg-token-value\r\n\u3000")};
  f.registers = {kState};
  f.saves = {base::Error()};
  f.refreshes = {registration::RefreshResult{"at", 60}};
  Options o = Opts();
  o.os = "linux";
  o.arch = "arm64";
  auto res = Run(f, o);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->access_token, "at");
  EXPECT_EQ(*res->state, kState);
  EXPECT_THAT(f.registered_tokens, ElementsAre("reg-token-value"));
  EXPECT_THAT(f.registered_hosts, ElementsAre("host-1"));
  // The state is saved before the token file is removed. The token works once, so the other order
  // could lose both the token and the registration if the save failed.
  EXPECT_THAT(f.calls, ElementsAre(std::string("LoadState ") + kStatePath,
                                   std::string("ReadFile ") + kTokenPath,
                                   std::string("Register ") + kURL + " linux arm64 1.2.3",
                                   std::string("SaveState agent-1 ") + kStatePath,
                                   std::string("Remove ") + kTokenPath,
                                   std::string("Refresh ") + kURL + " rt-supersecret-123"));
  EXPECT_THAT(f.sleeps, IsEmpty());
  EXPECT_THAT(log.Lines(),
              ElementsAre(HasSubstr("bootstrap: registered as agent-1 (vm=vm-1 region=eu-west)")));
}

TEST_F(BootstrapTest, DefaultsForOSAndArchAreTheMachineItRunsOn) {
  Options o;
  SetDefaults(o);
  // The platform's names, which its own tests check against what the system says.
  EXPECT_EQ(o.os, platform::OSName());
  EXPECT_EQ(o.arch, platform::ArchName());
  EXPECT_FALSE(o.state_path.empty());
  EXPECT_FALSE(o.token_path.empty());
  EXPECT_NE(o.state_path, o.token_path);
}

TEST_F(BootstrapTest, BlankOrMissingTokenPollsWithGrowingWaits) {
  base::log::Capture log;
  Fake f;
  // Missing, unreadable, empty and blank files are all treated as "no token yet". The blank one
  // repeats for the remaining polls.
  f.token_file = {base::Error::FromErrno(ENOENT), base::Error::FromErrno(EACCES), std::string(""),
                  std::string("  \n\r\n\t ")};
  f.stop_after_sleeps = 10;
  auto res = Run(f);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error() == base::ErrCanceled()) << res.error();
  // The delay doubles from 5 s to 160 s; the next step would be 320 s and is held at 300 s. The
  // tenth wait returns the stop error.
  EXPECT_THAT(f.sleeps, ElementsAre(5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s, 300s));
  EXPECT_EQ(log.Count(std::string("bootstrap: no registration credentials yet; waiting for ") +
                      kTokenPath),
            10);
  EXPECT_THAT(f.registered_tokens, IsEmpty());
}

TEST_F(BootstrapTest, TokenFileThatIsNotTextIsLoggedOncePerContentAndNeverSent) {
  using namespace std::string_literals;
  base::log::Capture log;
  Fake f;
  // The s suffix keeps the embedded NUL bytes; a std::string built from the plain literal would
  // end at the first one.
  const std::string nul = "reg-supersecret\0"s;                  // a NUL
  const std::string bad_utf8 = "reg-supersecret-\xff";           // not UTF-8
  const std::string utf16 = "\xFF\xFEr\0e\0g\0-\0t\0\r\0\n\0"s;  // PowerShell 5.1 ">"
  // Nine reads: the first eight yield no token and the ninth decodes to "reg-t". Lines are logged
  // for read 1 (NUL), read 4 (bad UTF-8), read 7 (the same bytes after the missing file at read 6
  // cleared the memory) and read 8 (blanks), four in all.
  f.token_file = {nul,      nul,
                  nul,      bad_utf8,
                  bad_utf8, base::Error::FromErrno(ENOENT),
                  bad_utf8, std::string("\xEF\xBB\xBF \r\n"),
                  utf16};
  f.registers = {kState};
  f.saves = {base::Error()};
  f.refreshes = {registration::RefreshResult{"at", 60}};
  auto res = Run(f);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_THAT(f.registered_tokens, ElementsAre("reg-t"));
  const std::string file =
      std::string("bootstrap: registration token file ") + kTokenPath + " is not usable (";
  // "reg-supersecret" is 15 bytes long, so the NUL is at offset 15; the dash in the other text
  // moves its bad byte to 16.
  EXPECT_EQ(log.Count(file + "a NUL byte at offset 15 (UTF-16 needs a byte-order mark)); "
                             "waiting for a new one"),
            1);
  // Logged again after the file was gone for a while: someone wrote it anew.
  EXPECT_EQ(log.Count(file + "invalid UTF-8 at offset 16"), 2);
  EXPECT_EQ(log.Count(file + "nothing but blanks)"), 1);
  EXPECT_EQ(log.Count("is not usable"), 4);
  // The waits go on as for a missing file.
  EXPECT_EQ(log.Count(std::string("bootstrap: no registration credentials yet; waiting for ") +
                      kTokenPath),
            8);
  EXPECT_THAT(f.sleeps, ElementsAre(5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s));
  // The reason for an unusable file may name an offset but must not quote the content, which can
  // be a token with one byte wrong.
  EXPECT_FALSE(log.Contains("supersecret")) << log.Text();
}

TEST_F(BootstrapTest, TokenRefusedWith401SaysANewTokenFileIsNeededOncePerFile) {
  base::log::Capture log;
  Fake f;
  // Run compares the decoded token and not the raw file, so "tok-first" with and without a newline
  // counts as one. The third token meets the 403 and the fourth is accepted.
  f.token_file = {std::string("tok-first"),  std::string("tok-first\n"), std::string("tok-first"),
                  std::string("tok-second"), std::string("tok-third"),   std::string("tok-fourth")};
  f.registers = {ApiError(401), ApiError(401), ApiError(401), ApiError(401), ApiError(403), kState};
  f.saves = {base::Error()};
  f.refreshes = {registration::RefreshResult{"at", 60}};
  auto res = Run(f);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(log.Count("bootstrap: registration failed: CMP API error 401; retrying"), 4);
  const std::string hint = std::string("bootstrap: the control plane refused the registration ") +
                           "token in " + kTokenPath + "; a new token file is needed";
  // Once for the first token, whatever blanks it is written again with, once for the second;
  // none for a 403.
  EXPECT_EQ(log.Count(hint), 2);
  EXPECT_FALSE(log.Contains("tok-")) << log.Text();
  EXPECT_EQ(f.registered_tokens.size(), 6u);
}

TEST_F(BootstrapTest, FailedRegistrationRereadsTokenEachTime) {
  base::log::Capture log;
  Fake f;
  // The file is read again on each attempt, so a corrected token is picked up without a restart.
  f.token_file = {std::string("old-token-1"), std::string("old-token-1"),
                  std::string("fixed-token-2\n")};
  f.registers = {ApiError(400), base::Wrap("register", base::Error::New("connection refused")),
                 kState};
  f.saves = {base::Error()};
  f.refreshes = {registration::RefreshResult{"at", 60}};
  // A host name that cannot be read does not hold up registration: an empty one is sent instead.
  f.host = base::Error::FromErrno(EIO);
  auto res = Run(f);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_THAT(f.registered_tokens, ElementsAre("old-token-1", "old-token-1", "fixed-token-2"));
  EXPECT_THAT(f.registered_hosts, ElementsAre("", "", ""));
  EXPECT_THAT(f.sleeps, ElementsAre(5s, 10s));
  EXPECT_EQ(log.Count("bootstrap: registration failed: CMP API error 400; retrying"), 1);
  EXPECT_EQ(log.Count("bootstrap: registration failed: register: connection refused; retrying"), 1);
}

TEST_F(BootstrapTest, SaveRetriesContinueBackoffAndRefreshStartsAtFiveSeconds) {
  base::log::Capture log;
  Fake f;
  f.token_file = {std::string(""), std::string(""), std::string("tok-abcdefgh")};
  // One success is enough although two saves fail: the save has its own retry loop, and
  // registering again would spend a token that has already been used.
  f.registers = {kState};
  f.saves = {base::Wrap("state: create temp", base::Error::FromErrno(EACCES)),
             base::Wrap("state: rename", base::Error::FromErrno(EIO)), base::Error()};
  // A 403 on refresh is retried like a timeout or a 500; only a 401 counts as revoked.
  f.refreshes = {base::Wrap("refresh", base::Error::New("timed out")), ApiError(500), ApiError(403),
                 registration::RefreshResult{"at", 60}};
  auto res = Run(f);
  ASSERT_TRUE(res.ok()) << res.error();
  // Two polls (5, 10), two failed saves (20, 40), then refresh failures from 5 again.
  EXPECT_THAT(f.sleeps, ElementsAre(5s, 10s, 20s, 40s, 5s, 10s, 20s));
  EXPECT_EQ(log.Count("bootstrap: could not persist registration state: state: create temp: "
                      "permission denied; retrying"),
            1);
  EXPECT_EQ(log.Count("bootstrap: could not persist registration state: state: rename: "
                      "input/output error; retrying"),
            1);
  EXPECT_EQ(log.Count("bootstrap: initial token refresh failed: refresh: timed out; retrying"), 1);
  EXPECT_EQ(log.Count("bootstrap: initial token refresh failed: CMP API error 500; retrying"), 1);
  EXPECT_EQ(log.Count("bootstrap: initial token refresh failed: CMP API error 403; retrying"), 1);
  // The token file is removed once, after the save that succeeded, and not after each failed one.
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), std::string("Remove ") + kTokenPath), 1);
}

// A refresh answered with 401 ends the run with the revoked error and has the state file removed.
// How that removal turns out affects the log but not the error returned.
TEST_F(BootstrapTest, Revocation) {
  struct Case {
    std::string name;
    base::Error remove_err;
    std::string want_line;  // empty: no line
  };
  const Case cases[] = {
      {"state removed", base::Error(), ""},
      {"state already gone", base::Error::FromErrno(ENOENT), ""},
      {"state cannot be removed", base::Error::FromErrno(EACCES),
       "registration: could not remove revoked state: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture log;
    Fake f;
    f.loads = {kState};
    // The 500 costs the single 5 s wait. The 401 is wrapped in another error, so it must be
    // recognised through the chain of causes and not by the outermost error.
    f.refreshes = {ApiError(500), base::Wrap("outer", ApiError(401))};
    f.remove_err = c.remove_err;
    auto res = Run(f);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().Is(ErrCredentialsRevoked()));
    EXPECT_EQ(res.error().Message(), "agent credentials revoked: refresh rejected");
    // Only the state file goes: with a stored state, the token file is never touched.
    EXPECT_THAT(f.removed, ElementsAre(kStatePath));
    EXPECT_THAT(f.sleeps, ElementsAre(5s));
    if (c.want_line.empty()) {
      EXPECT_EQ(log.Count("could not remove"), 0);
    } else {
      EXPECT_EQ(log.Count(c.want_line), 1);
    }
  }
}

TEST_F(BootstrapTest, TokenRemovalFailureIsLoggedUnlessAlreadyGone) {
  for (int e : {ENOENT, EACCES}) {
    base::log::Capture log;
    Fake f;
    f.token_file = {std::string("tok-abcdefgh")};
    f.registers = {kState};
    f.saves = {base::Error()};
    f.refreshes = {registration::RefreshResult{"at", 1}};
    // The same answer serves any removal, but only the token file is removed here because the
    // refresh succeeds.
    f.remove_err = base::Error::FromErrno(e);
    ASSERT_TRUE(Run(f).ok());
    EXPECT_EQ(
        log.Count("bootstrap: could not remove consumed registration token: permission denied"),
        e == EACCES ? 1 : 0);
    // The shorter text also catches a removal failure that is logged in other words.
    EXPECT_EQ(log.Count("could not remove"), e == EACCES ? 1 : 0);
  }
}

TEST_F(BootstrapTest, StopDuringAnyWaitReturnsTheStopError) {
  struct Case {
    std::string name;
    std::function<void(Fake&)> setup;
  };
  // One case for each place where Run waits. The last answer repeats, so each script stays stuck
  // at its own step until the third sleep reports the stop.
  const Case cases[] = {
      {"waiting for token", [](Fake& f) { f.token_file = {std::string("")}; }},
      {"after failed registration",
       [](Fake& f) {
         f.token_file = {std::string("tok-abcdefgh")};
         f.registers = {ApiError(500)};
       }},
      {"after failed save",
       [](Fake& f) {
         f.token_file = {std::string("tok-abcdefgh")};
         f.registers = {kState};
         f.saves = {base::Error::FromErrno(EIO)};
       }},
      {"after failed refresh",
       [](Fake& f) {
         f.loads = {kState};
         f.refreshes = {ApiError(503)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    c.setup(f);
    f.stop_after_sleeps = 3;
    auto res = Run(f);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error() == base::ErrCanceled()) << res.error();
    // No further wait follows the stop, so the error was returned at once and not taken for one
    // more failure to retry.
    EXPECT_EQ(f.sleeps.size(), 3u);
  }
}

TEST_F(BootstrapTest, IncompleteDependenciesAreRefused) {
  Fake f;
  // The set is built by hand because the fixture's Run makes a complete one. Options and URL are
  // valid, which leaves the missing member as the only reason to refuse.
  Dependencies d = f.deps();
  d.hostname = nullptr;
  auto res = bootstrap::Run(base::Context::Background(), Opts(), d);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "bootstrap: dependency set is incomplete");
  EXPECT_THAT(f.calls, IsEmpty());
}

// Whatever the dependencies say, no token reaches the log.
TEST_F(BootstrapTest, TokensNeverReachTheLog) {
  base::log::Capture log;
  Fake f;
  f.token_file = {std::string("reg-supersecret-1")};
  State st = kState;
  st.refresh_token = "rt-supersecret-2";
  // Each scripted error quotes a token that Run knows by then: the registration token is given to
  // the redactor before the Register call, and the refresh token before the first save.
  f.registers = {base::Error::New("server said: bad token reg-supersecret-1"), st};
  f.saves = {base::Error::New("cannot store rt-supersecret-2"), base::Error()};
  f.refreshes = {base::Error::New("refresh of rt-supersecret-2 failed"), ApiError(401)};
  f.remove_err = base::Error::New("cannot remove file holding rt-supersecret-2");
  auto res = Run(f);
  ASSERT_FALSE(res.ok());
  // Guards against passing on an empty log. Run itself writes five lines here: registration
  // failed, save failed, token file not removed, registered, and refresh failed.
  EXPECT_GE(log.Lines().size(), 5u);
  EXPECT_FALSE(log.Contains("supersecret")) << log.Text();
  // The returned error is checked as well, since a caller may log it without this redactor.
  EXPECT_THAT(res.error().Message(), ::testing::Not(HasSubstr("supersecret")));
}

// Covers a context cancelled before the wait and one cancelled from another thread, then a wait
// that runs its full time.
TEST(DefaultSleep, ReturnsAtOnceWhenStopped) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(Sleep(ctx, 1h) == base::ErrCanceled());

  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  // The cancel may come before or during the wait, and Sleep must return early in both cases. The
  // lambda holds its own copy of the cancel function.
  std::thread t([c = cancel2] { c(); });
  auto start = std::chrono::steady_clock::now();
  base::Error err = Sleep(ctx2, 1h);
  t.join();
  EXPECT_TRUE(err == base::ErrCanceled());
  // The bound is wide enough for a slow machine and still far below the hour that an ignored
  // cancel would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // An Error without a failure converts to false, so this expects the wait to end normally.
  EXPECT_FALSE(Sleep(base::Context::Background(), 1ms));
}

}  // namespace
}  // namespace zelqora::bootstrap
