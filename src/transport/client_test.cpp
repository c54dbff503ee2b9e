// The connection task, token refresh, revocation, listener and commands of the stream client,
// driven through scripted streams, a fake clock and a fake back-off.
#include "transport/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/log.h"
#include "transport/command_parse.h"
#include "transport/transport_test_util.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeStateRemover;
using testing::Harness;
using testing::TestConfig;

base::Result<registration::RefreshResult> Refreshed(std::string token) {
  return registration::RefreshResult{std::move(token), 3600};
}

base::Error APIStatus(int64_t status) {
  return base::Error::WithPayload("CMP API error " + std::to_string(status),
                                  registration::APIError{status, "body"});
}

std::shared_ptr<GRPCClient> MustClient(
    ClientOptions opts, std::string token = "tok",
    std::shared_ptr<const registration::Credentials> credentials = nullptr,
    std::shared_ptr<wal::WAL> wal = nullptr) {
  auto c = NewGRPCClient(TestConfig(), testing::TestState(), std::move(credentials), std::move(wal),
                         std::move(token), std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? c.value() : nullptr;
}

TEST(Connection, OpenFailuresBackOffWithAttemptCounter) {
  base::log::Capture cap;
  Harness h;
  h.open_result = [](int) { return base::Error::New("connection refused"); };
  h.free_sleeps = 8;
  auto c = MustClient(h.Options());
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 9; }));
  std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(h.Sleeps(), want);
  const char* lines[] = {
      "grpc: open stream attempt 1: connection refused (retry in 1s)",
      "grpc: open stream attempt 2: connection refused (retry in 2s)",
      "grpc: open stream attempt 3: connection refused (retry in 4s)",
      "grpc: open stream attempt 4: connection refused (retry in 8s)",
      "grpc: open stream attempt 5: connection refused (retry in 16s)",
      "grpc: open stream attempt 6: connection refused (retry in 32s)",
      "grpc: open stream attempt 7: connection refused (retry in 1m0s)",
      "grpc: open stream attempt 8: connection refused (retry in 1m0s)",
  };
  for (const char* line : lines) EXPECT_TRUE(cap.Contains(line)) << line;
  EXPECT_FALSE(c->connected());
}

TEST(Connection, StreamLifetimeDecidesTheWait) {
  base::log::Capture cap;
  Harness h;
  h.open_result = [](int n) { return n == 3 ? base::Error::New("refused") : base::Error(); };
  h.free_sleeps = 1;
  auto c = MustClient(h.Options());

  // A stream that dies young: logged with its lifetime rounded to the millisecond.
  auto first = h.WaitStream(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  h.Advance(12345600us);
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));

  // A stream that lived 45 s: no wait (the draw is 0), the delay back at 1 s.
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  h.Advance(45s);
  second->End(grpc::Status::OK);

  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 2; }));
  EXPECT_TRUE(cap.Contains("grpc: recv error: rpc error: code = Unavailable desc = gone"));
  EXPECT_TRUE(cap.Contains("grpc: stream died after 12.346s — backing off 1s"));
  EXPECT_TRUE(cap.Contains("grpc: server closed stream"));
  EXPECT_EQ(cap.Count("grpc: stream died after"), 1);
  EXPECT_TRUE(cap.Contains("grpc: stream established (attempt 1)"));
  EXPECT_TRUE(cap.Contains("grpc: stream established (attempt 2)"));
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 3: refused (retry in 1s)"));
  EXPECT_EQ(h.Sleeps(), (std::vector<base::Duration>{1s, 1s}));
}

// Agents that lose the collector together must not come back together: each wait is drawn from
// the upper half of its delay, the delays themselves still double to the ceiling, and the log
// names the wait actually used.
TEST(Connection, BackOffWaitsAreSpreadBelowEachDelay) {
  base::log::Capture cap;
  Harness h;
  h.open_result = [](int) { return base::Error::New("refused"); };
  h.random.Set({0.9999, 0.5, 0.25, 0, 0.125, 0.75, 0.99999999, 0});
  h.free_sleeps = 7;
  auto c = MustClient(h.Options());
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 8; }));
  std::vector<base::Duration> want = {501ms, 1500ms, 3500ms, 8s, 15s, 20s, 30001ms, 60s};
  EXPECT_EQ(h.Sleeps(), want);
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 1: refused (retry in 501ms)"));
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 7: refused (retry in 30.001s)"));
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 8: refused (retry in 1m0s)"));
}

// Every kind of failure shares the spread: a refused refresh and a stream that died young.
TEST(Connection, RefreshFailureAndYoungStreamWaitsAreSpread) {
  base::log::Capture cap;
  Harness h;
  h.random.Set({0.5, 0.25});
  h.free_sleeps = 2;
  std::atomic<int> calls{0};
  h.refresher.Set(
      [&](const std::string&, const std::string&) -> base::Result<registration::RefreshResult> {
        if (++calls == 1) return APIStatus(500);
        return Refreshed("fresh");
      });
  auto c = MustClient(h.Options(), "initial", h.Creds("http://127.0.0.1:1", "refresh"));
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  h.Advance(3s);
  st->End(grpc::Status::OK);
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 2; }));
  EXPECT_EQ(h.Sleeps(), (std::vector<base::Duration>{750ms, 1750ms}));
  EXPECT_TRUE(
      cap.Contains("grpc: token refresh failed (attempt 1): CMP API error 500 (retry in 750ms)"));
  EXPECT_TRUE(cap.Contains("grpc: stream died after 3s — backing off 1.75s"));
}

// A stream that lived long enough reconnects soon: after a random share of the spread (so that
// a fleet whose collector restarted does not come back in one instant), not as a failure; the
// delay then starts over, spread like every other.
TEST(Connection, HealthyStreamReconnectsSoonThenSpreadsFromTheStart) {
  base::log::Capture cap;
  Harness h;
  h.open_result = [](int n) { return n == 2 ? base::Error::New("refused") : base::Error(); };
  h.random.Set({0.5});
  h.free_sleeps = 2;
  ClientOptions o = h.Options();
  o.reconnect_spread = 8s;
  auto c = MustClient(o);
  auto first = h.WaitStream(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  h.Advance(30s);
  first->End(grpc::Status::OK);
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 2; }));
  EXPECT_EQ(h.Sleeps(), (std::vector<base::Duration>{4s, 750ms}));
  EXPECT_TRUE(cap.Contains("grpc: stream ended after 30s — reconnecting in 4s"));
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 2: refused (retry in 750ms)"));
  EXPECT_EQ(cap.Count("grpc: stream died after"), 0);
}

// Doubling the delay past the largest duration must not wrap into a negative wait, which
// would retry back to back.
TEST(Connection, BackOffWithoutCeilingSaturates) {
  Harness h;
  h.open_result = [](int) { return base::Error::New("refused"); };
  h.free_sleeps = 40;
  auto opts = h.Options();
  opts.backoff_max = base::Duration::max();
  auto c = MustClient(opts);
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 41; }));
  std::vector<base::Duration> sleeps = h.Sleeps();
  EXPECT_EQ(sleeps[0], 1s);
  for (size_t i = 1; i < sleeps.size(); ++i) {
    EXPECT_GE(sleeps[i], sleeps[i - 1]) << i;
  }
  EXPECT_EQ(sleeps.back(), base::Duration::max());
}

TEST(Connection, SuccessfulOpenDoesNotResetTheDelay) {
  base::log::Capture cap;
  Harness h;
  h.open_result = [](int n) { return n == 1 ? base::Error::New("refused") : base::Error(); };
  h.free_sleeps = 1;
  auto c = MustClient(h.Options());
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  h.Advance(1s);
  st->End(grpc::Status::OK);
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 2; }));
  EXPECT_TRUE(cap.Contains("grpc: stream died after 1s — backing off 2s"));
}

TEST(Connection, WithoutRefreshCredentialsTheGivenTokenIsUsedEveryTime) {
  struct Case {
    std::string api_url, refresh;
  };
  for (const Case& c : {Case{"", "r"}, Case{"http://127.0.0.1:1", ""}, Case{"", ""}}) {
    Harness h;
    h.open_result = [](int n) { return n < 3 ? base::Error::New("refused") : base::Error(); };
    h.free_sleeps = 2;
    auto client = MustClient(h.Options(), "initial", h.Creds(c.api_url, c.refresh));
    ASSERT_TRUE(h.WaitStream(0));
    EXPECT_EQ(h.Tokens(), (std::vector<std::string>{"initial", "initial", "initial"}));
  }
  Harness h;
  auto client = MustClient(h.Options(), "");
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->token, "");
}

TEST(Connection, RefreshFailureSkipsThePassThenNewTokenIsUsed) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  std::atomic<int> calls{0};
  std::string seen_url, seen_refresh;
  h.refresher.Set([&](const std::string& url,
                      const std::string& refresh) -> base::Result<registration::RefreshResult> {
    if (++calls == 1) {
      seen_url = url;
      seen_refresh = refresh;
      return APIStatus(500);
    }
    return Refreshed("fresh");
  });
  auto c = MustClient(h.Options(), "initial", h.Creds("http://127.0.0.1:1", "refresh-secret"));
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  // The stream exists before the client logs it.
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: stream established (attempt 2)"); }));
  EXPECT_EQ(seen_url, "http://127.0.0.1:1");
  EXPECT_EQ(seen_refresh, "refresh-secret");
  EXPECT_EQ(h.Opens(), 1);  // no open in the failed pass
  EXPECT_EQ(st->token, "fresh");
  EXPECT_TRUE(
      cap.Contains("grpc: token refresh failed (attempt 1): CMP API error 500 (retry in 1s)"));
  EXPECT_FALSE(cap.Contains("refresh-secret"));
  EXPECT_FALSE(cap.Contains("fresh\""));
}

TEST(Connection, EmptyRefreshedTokenOpensWithoutMetadata) {
  Harness h;
  h.refresher.Set([](const std::string&, const std::string&) { return Refreshed(""); });
  auto c = MustClient(h.Options(), "initial", h.Creds("http://127.0.0.1:1", "r"));
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->token, "");
}

// A token gRPC would refuse as a header value (it aborts the process) never reaches a stream:
// from the control plane it is a failed refresh, given at construction a failed open; neither
// is logged.
TEST(Connection, TokenThatCannotBeAHeaderValueIsNeverOpenedWith) {
  const std::string bad_tokens[] = {
      std::string("ab\ncd"),
      std::string("ab\tcd"),
      std::string("ab\rcd"),
      std::string("ab\x7f"
                  "cd"),
      std::string("ab\xc3\xa9"
                  "cd"),
      std::string("ab\0cd", 5),
      std::string("ab\x01"
                  "cd"),
  };
  for (const std::string& bad : bad_tokens) {
    {
      base::log::Capture cap;
      Harness h;
      h.free_sleeps = 1;
      std::atomic<int> calls{0};
      h.refresher.Set([&](const std::string&, const std::string&) {
        return Refreshed(++calls == 1 ? bad : std::string("good token"));
      });
      auto c = MustClient(h.Options(), "initial", h.Creds("http://127.0.0.1:1", "refresh-secret"));
      auto st = h.WaitStream(0);
      ASSERT_TRUE(st);
      EXPECT_EQ(h.Tokens(), std::vector<std::string>{"good token"});
      EXPECT_TRUE(
          cap.Contains("grpc: token refresh failed (attempt 1): access token holds characters "
                       "not allowed in a header (retry in 1s)"));
      EXPECT_FALSE(cap.Contains(bad));
      EXPECT_EQ(h.Sleeps(), std::vector<base::Duration>{1s});
    }
    {
      base::log::Capture cap;
      Harness h;
      h.free_sleeps = 1;
      auto c = MustClient(h.Options(), bad);
      ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 2; }));
      EXPECT_EQ(h.Opens(), 0);
      EXPECT_TRUE(
          cap.Contains("grpc: open stream attempt 1: access token holds characters not "
                       "allowed in a header (retry in 1s)"));
      EXPECT_FALSE(cap.Contains(bad));
    }
  }
  // Visible ASCII and space pass.
  Harness h;
  auto c = MustClient(h.Options(), "Az09 -._~+/=!\"#$%&'()*,:;<>?@[\\]^`{|}");
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->token, "Az09 -._~+/=!\"#$%&'()*,:;<>?@[\\]^`{|}");
}

struct RevocationCase {
  const char* name;
  base::Error remove_err;
  bool want_failure_line;
};

TEST(Connection, RevocationDeletesStateStopsAndIsReported) {
  const RevocationCase cases[] = {
      {"deleted", {}, false},
      {"already missing", base::Wrap("remove x", base::Error::FromErrno(ENOENT)), false},
      {"cannot delete", base::Wrap("remove x", base::Error::FromErrno(EACCES)), true},
  };
  for (const auto& tc : cases) {
    base::log::Capture cap;
    Harness h;
    FakeStateRemover remover(tc.remove_err);
    h.refresher.Set(
        [](const std::string&, const std::string&) -> base::Result<registration::RefreshResult> {
          return APIStatus(401);
        });
    auto c = MustClient(h.Options(), "t",
                        h.Creds("http://127.0.0.1:1", "r", "/data/state.json", &remover));
    ASSERT_TRUE(Eventually([&] { return !h.RevokedBy().empty(); })) << tc.name;
    // The report carries the refusal; the connection task has stopped: no second refresh.
    ASSERT_EQ(h.RevokedBy().size(), 1u) << tc.name;
    EXPECT_EQ(h.RevokedBy()[0].Message(), "CMP API error 401") << tc.name;
    EXPECT_EQ(remover.Removed(), std::vector<std::string>{"/data/state.json"}) << tc.name;
    EXPECT_EQ(h.SleepCount(), 0u) << tc.name;
    EXPECT_TRUE(cap.Contains("grpc: agent revoked — deleting state and exiting")) << tc.name;
    EXPECT_EQ(
        cap.Contains("registration: could not remove revoked state: remove x: permission denied"),
        tc.want_failure_line)
        << tc.name;
    EXPECT_EQ(h.Opens(), 0) << tc.name;
  }
}

TEST(Connection, RevocationRemovesTheRealStateFile) {
  auto dir =
      std::filesystem::temp_directory_path() / ("zelqora-revoke-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "state.json").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }

  Harness h;
  h.refresher.Set(
      [](const std::string&, const std::string&) -> base::Result<registration::RefreshResult> {
        return APIStatus(401);
      });
  auto c = MustClient(h.Options(), "t", h.Creds("http://127.0.0.1:1", "r", path));
  ASSERT_TRUE(Eventually([&] { return !h.RevokedBy().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(Connection, RefreshOnceStoresTokenAndClassifiesErrors) {
  Harness h;
  h.open_result = [](int) { return base::Error::New("down"); };
  FakeStateRemover remover;
  // No refresh token: the connection task never refreshes on its own here.
  auto c =
      MustClient(h.Options(), "t", h.Creds("http://127.0.0.1:1", "", "/data/state.json", &remover));
  using Answer = base::Result<registration::RefreshResult>;
  auto set = [&](std::function<Answer()> f) {
    h.refresher.Set([f](const std::string&, const std::string&) { return f(); });
  };

  set([]() -> Answer { return APIStatus(403); });
  auto [revoked, err] = c->RefreshOnceForTest();
  EXPECT_FALSE(revoked);
  EXPECT_EQ(err.Message(), "CMP API error 403");

  set([]() -> Answer { return base::Wrap("refresh", APIStatus(401)); });  // wrapped still counts
  std::tie(revoked, err) = c->RefreshOnceForTest();
  EXPECT_TRUE(revoked);
  ASSERT_TRUE(err.As<registration::APIError>());
  EXPECT_EQ(err.As<registration::APIError>()->status_code, 401);
  EXPECT_EQ(remover.Removed().size(), 1u);

  set([]() -> Answer { return base::Error::New("refresh: timeout"); });
  std::tie(revoked, err) = c->RefreshOnceForTest();
  EXPECT_FALSE(revoked);
  EXPECT_TRUE(err);

  // A revoked refresh outside the connection task reports nothing: the task does that.
  EXPECT_TRUE(h.RevokedBy().empty());
}

// The interval as sent; the agent bounds it (its own tests).
TEST(Commands, SetIntervalParameters) {
  struct Case {
    std::optional<std::string> param;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      {"1000", 1s},
      {"60000", 60s},
      {"+7000", 7s},
      {"4999", 4999ms},
      {"86400000", 24h},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {" 7000", std::nullopt},
      {"7000 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
      // Up to the largest duration; beyond it, as good as forever.
      {"9223372036854", std::chrono::milliseconds(9223372036854)},
      {"9223372036855", base::Duration::max()},
      {"9223372036854775807", base::Duration::max()},
      {std::nullopt, std::nullopt},
  };
  Harness h;
  h.open_result = [](int) { return base::Error::New("down"); };
  auto c = MustClient(h.Options());
  // The connection task settles in its back-off first, so its line is not among those checked.
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 1; }));
  for (const Case& tc : cases) {
    base::log::Capture cap;
    const size_t before = h.commands->Seen().size();
    pb::AgentCommand cmd;
    cmd.set_type(pb::COMMAND_TYPE_SET_INTERVAL);
    if (tc.param) (*cmd.mutable_params())["interval_ms"] = *tc.param;
    c->HandleCommandForTest(cmd);
    std::string label = tc.param.value_or("<missing>");
    std::vector<std::string> seen = h.commands->Seen();
    if (tc.want) {
      ASSERT_EQ(seen.size(), before + 1) << label;
      EXPECT_EQ(seen.back(), "interval " + base::FormatDuration(*tc.want)) << label;
    } else {
      EXPECT_EQ(seen.size(), before) << label;
    }
    EXPECT_TRUE(cap.Lines().empty()) << label;
  }
}

TEST(Commands, EachTypeReachesItsCallAndOthersAreIgnored) {
  Harness h;
  h.open_result = [](int) { return base::Error::New("down"); };
  auto c = MustClient(h.Options());
  ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 1; }));
  pb::AgentCommand flush, update, unknown, unspecified, restart;
  flush.set_type(pb::COMMAND_TYPE_FLUSH);
  update.set_type(pb::COMMAND_TYPE_UPDATE_CONFIG);
  unknown.set_type(static_cast<pb::CommandType>(9));
  unspecified.set_type(pb::COMMAND_TYPE_UNSPECIFIED);
  restart.set_type(pb::COMMAND_TYPE_RESTART);

  base::log::Capture cap;
  for (const auto* cmd : {&flush, &update, &unknown, &unspecified, &restart}) {
    c->HandleCommandForTest(*cmd);
  }
  EXPECT_EQ(h.commands->Seen(), (std::vector<std::string>{"flush", "update", "restart"}));
  EXPECT_EQ(cap.Lines().size(), 1u);
  EXPECT_TRUE(cap.Contains("grpc: received RESTART — exiting for systemd restart"));

  // With nowhere to send them, commands are dropped; RESTART's line is all that happens.
  auto opts = h.Options();
  opts.commands = nullptr;
  auto quiet = MustClient(opts);
  for (const auto* cmd : {&flush, &update, &restart}) quiet->HandleCommandForTest(*cmd);
  EXPECT_EQ(h.commands->Seen().size(), 3u);
  EXPECT_EQ(cap.Count("grpc: received RESTART — exiting for systemd restart"), 2);
}

TEST(Commands, ArriveFromTheStreamInOrder) {
  Harness h;
  auto c = MustClient(h.Options());
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  pb::AgentCommand flush, interval;
  flush.set_type(pb::COMMAND_TYPE_FLUSH);
  interval.set_type(pb::COMMAND_TYPE_SET_INTERVAL);
  (*interval.mutable_params())["interval_ms"] = "6000";
  for (int i = 0; i < 20; ++i) st->Push(flush);
  st->Push(interval);
  st->Push(flush);
  ASSERT_TRUE(Eventually([&] { return h.commands->Seen().size() == 22; }));
  std::vector<std::string> want(20, "flush");
  want.push_back("interval 6s");
  want.push_back("flush");
  EXPECT_EQ(h.commands->Seen(), want);
}

// A FLUSH whose parameter value is not UTF-8, as a confused collector may encode it: the
// message does not decode.
std::string FlushWithInvalidUTF8() {
  // type = 2 (FLUSH); params entry {key "x", value "\xff\xfe"}
  return std::string("\x10\x02\x1a\x07\x0a\x01x\x12\x02\xff\xfe", 11);
}

TEST(Commands, DecodeRefusesWhatIsNotACommandQuietly) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DecodeCommand(FlushWithInvalidUTF8()));
  EXPECT_FALSE(DecodeCommand("\xff\xff\xff"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  pb::AgentCommand flush;
  flush.set_type(pb::COMMAND_TYPE_FLUSH);
  (*flush.mutable_params())["x"] = "ok";
  auto back = DecodeCommand(flush.SerializeAsString());
  ASSERT_TRUE(back);
  EXPECT_EQ(ParseCommand(*back).kind, Asked::Kind::kFlush);
  EXPECT_EQ(back->params().at("x"), "ok");
}

// A command that does not decode ends its stream at once, said once in the process log and
// nothing on standard error; the batch the stream carried goes out again on the next one, whose
// commands are heard.
TEST(Commands, UndecodableCommandEndsTheStreamNotTheHearing) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  testing::TestLog log;
  auto c = MustClient(h.Options(), "tok", nullptr, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_FALSE(c->Send(ctx, testing::OneMetric(1), 60s));
    cancel();
  }
  pb::AgentCommand flush;
  flush.set_type(pb::COMMAND_TYPE_FLUSH);
  ::testing::internal::CaptureStderr();
  st->Push(flush);
  st->PushEncoded(FlushWithInvalidUTF8());
  st->Push(flush);
  ASSERT_TRUE(Eventually([&] { return st->Cancelled(); }));
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return second->Writes() == 1; }));
  EXPECT_EQ(second->Written()[0].system().cpu_usage_pct(), 1);
  second->Push(flush);
  ASSERT_TRUE(Eventually([&] { return h.commands->Seen().size() == 2; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.commands->Seen(), (std::vector<std::string>{"flush", "flush"}));
  EXPECT_EQ(cap.Count("does not decode"), 1) << cap.Text();
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST(Client, CloseClosesOnceAndLaterAttemptsFail) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  auto c = MustClient(h.Options());
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  EXPECT_FALSE(c->Close());
  // An orderly end: the stream is half-closed and the collector ends it.
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_FALSE(st->Cancelled());
  base::Error again = c->Close();
  EXPECT_EQ(again.Message(), "grpc: the client connection is closing");
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: server closed stream"); }));
  c.reset();  // joins the connection task
  // Closed: the connection task made no new attempt.
  EXPECT_EQ(h.Opens(), 1);
  EXPECT_FALSE(cap.Contains("grpc: open stream attempt 2"));
  EXPECT_FALSE(cap.Contains("grpc: stream died")) << cap.Text();
}

// A stream that lived long is normally followed by a new attempt at once, refresh first; after
// Close there is none, so a shutdown does not wait for the control plane.
TEST(Client, CloseAfterALongStreamDoesNotRefreshAgain) {
  base::log::Capture cap;
  Harness h;
  std::atomic<int> refreshes{0};
  h.refresher.Set([&](const std::string&, const std::string&) {
    ++refreshes;
    return Refreshed("fresh-token");
  });
  auto c = MustClient(h.Options(), "initial", h.Creds("http://127.0.0.1:1", "refresh-secret"));
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  h.Advance(45s);
  EXPECT_FALSE(c->Close());
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: server closed stream"); }));
  c.reset();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(h.Opens(), 1);
  EXPECT_EQ(h.SleepCount(), 0u);
}

// What a server writes may quote the tokens; the log gets neither.
TEST(Client, ServerTextIsLoggedWithoutTheTokens) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  h.refresher.Set(
      [&](const std::string&, const std::string&) { return Refreshed("access-0123456789"); });
  h.open_result = [](int n) {
    return n == 2 ? base::Error::New("refused for access-0123456789") : base::Error();
  };
  auto c =
      MustClient(h.Options(), "initial-token", h.Creds("http://127.0.0.1:1", "refresh-0123456789"));
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  st->End(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                       "token access-0123456789 (refresh refresh-0123456789) rejected"));
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: open stream attempt 2"); }));
  EXPECT_TRUE(
      cap.Contains("grpc: recv error: rpc error: code = Unauthenticated desc = token "
                   "[redacted] (refresh [redacted]) rejected"));
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 2: refused for [redacted]"));
  EXPECT_FALSE(cap.Contains("access-0123456789"));
  EXPECT_FALSE(cap.Contains("refresh-0123456789"));
}

// The command sink may take for granted that nothing calls it once Close has returned: Close
// waits for the command in progress and for the client's tasks.
TEST(Client, NoCommandRunsOnceCloseReturned) {
  Harness h;
  auto c = MustClient(h.Options());
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  base::Mutex mu;
  base::CondVar cv;
  bool running = false, release = false;
  h.commands->SetHook([&] {
    base::MutexLock lock(mu);
    running = true;
    cv.NotifyAll();
    cv.Wait(lock, [&] {
      mu.AssertHeld();
      return release;
    });
    running = false;
  });
  pb::AgentCommand flush;
  flush.set_type(pb::COMMAND_TYPE_FLUSH);
  st->Push(flush);
  {
    base::MutexLock lock(mu);
    cv.Wait(lock, [&] {
      mu.AssertHeld();
      return running;
    });
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(c->Close());
    base::MutexLock lock(mu);
    EXPECT_FALSE(running);
    closed = true;
  });
  EXPECT_FALSE(Eventually([&] { return closed.load(); }, 50ms));
  {
    base::MutexLock lock(mu);
    release = true;
    cv.NotifyAll();
  }
  closer.join();
  EXPECT_TRUE(closed);
  st->Push(flush);
  EXPECT_EQ(h.commands->Seen().size(), 1u);
}

// A client made to start later connects only once started.
TEST(Client, StartsConnectingWhenToldTo) {
  Harness h;
  ClientOptions o = h.Options();
  o.start_now = false;
  auto c = MustClient(o);
  EXPECT_FALSE(Eventually([&] { return h.Opens() > 0; }, 20ms));
  c->Start();
  c->Start();
  ASSERT_TRUE(h.WaitStream(0));
  EXPECT_EQ(h.Opens(), 1);
}

TEST(Client, DialFailureIsReported) {
  struct FailingDialer : Dialer {
    base::Result<std::shared_ptr<grpc::Channel>> Dial(
        const std::string& target, std::shared_ptr<grpc::ChannelCredentials>) override {
      dialled = target;
      return base::Error::New("bad target");
    }
    std::string dialled;
  } dialer;
  ClientOptions opts;
  opts.dialer = &dialer;
  config::Config cfg = TestConfig();
  cfg.collector_endpoint = "bad\"target";
  auto c = NewGRPCClient(cfg, {}, nullptr, nullptr, "", opts);
  EXPECT_EQ(dialer.dialled, "bad\"target");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "grpc: dial \"bad\\\"target\": bad target");
}

TEST(Client, DestroyedWhileStreamingOrBackingOff) {
  // Neither a live stream nor a pending back-off keeps the client from going away.
  for (bool streaming : {true, false}) {
    Harness h;
    if (!streaming) h.open_result = [](int) { return base::Error::New("down"); };
    auto c = MustClient(h.Options());
    if (streaming) {
      ASSERT_TRUE(h.WaitStream(0));
    } else {
      ASSERT_TRUE(Eventually([&] { return h.SleepCount() >= 1; }));
    }
    c.reset();
  }
}

}  // namespace
}  // namespace zelqora::transport
