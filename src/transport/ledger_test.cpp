// The settle rule, as a table: each row a sequence of events on the ledger and the records they
// settle. Changing the rule means changing ledger.cpp and this table, nothing else.
#include "transport/ledger.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock_test_util.h"
#include "base/duration.h"
#include "base/log.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;

// Events, separated by blanks ("N" is record N, at position N*100 with batch id "bN"):
//   acks        the collector announced acknowledgements
//   claimN      record N is claimed for the stream (expected to be new there)
//   reclaimN    record N is claimed again on the same stream (expected to be refused)
//   resentN     record N is claimed, and an earlier stream carried it
//   writeN      its write begins and returns
//   failN       its write begins and fails
//   writing     a write begins and does not return yet
//   returnN     the write in flight, of record N, returns
//   stuck       a write could not take its turn in time
//   unwrittenN  the claim of record N is given up before its write (a stop came first, or no
//               turn)
//   ack:N,M     an ACK names records N and M
//   wait:D      the clock moves by D (a duration such as 2m or 5s), then the ledger looks
//   end-ours    the stream ends: our half-close, answered OK
//   end-other   the stream ends any other way
//   open        a new stream
//   head:N      the log's head is at record N
struct Case {
  const char* name;
  const char* events;
  const char* settled;  // records settled, in the order they were
  bool trusted;         // the stream at the end (an ended stream counts as not trusted)
  size_t carried;
};

// The settle window is 2 minutes, the stall limit 5 seconds.
const Case kRule[] = {
    // Without acknowledgements: a window of trust after the write.
    {"plain, just before the window", "claim1 write1 wait:1m59s", "", true, 0},
    {"plain, the window passed", "claim1 write1 wait:2m", "1", true, 0},
    {"plain, each record its own window", "claim1 write1 wait:1m claim2 write2 wait:1m wait:1m",
     "1 2", true, 0},
    {"plain, claimed but never written", "claim1 wait:3m", "", true, 0},
    {"plain, a write in flight past the stall limit",
     "claim1 write1 claim2 writing wait:5s wait:3m", "", false, 0},
    {"plain, a stuck write that returns later", "claim1 writing wait:5s return1 wait:3m", "", false,
     0},
    {"plain, a write in flight just under the stall limit",
     "claim1 write1 claim2 writing wait:4s return2 wait:2m", "1 2", true, 0},
    {"plain, a failed write", "claim1 write1 claim2 fail2 wait:3m", "", false, 0},
    {"plain, a turn that timed out", "claim1 write1 stuck wait:3m", "", false, 0},
    {"plain, an ACK settles nothing and keeps the protocol", "claim1 write1 ack:1 wait:2m", "1",
     true, 0},
    // With acknowledgements: only an ACK settles.
    {"acks, an ACK settles what it names", "acks claim1 write1 claim2 write2 ack:1", "1", true, 0},
    {"acks, ids not ours", "acks claim1 write1 ack:9", "", true, 0},
    {"acks, an ACK before the write returned", "acks claim1 writing ack:1 return1", "1", true, 0},
    {"acks, no ACK within the window", "acks claim1 write1 wait:2m ack:1", "1", false, 0},
    {"acks, time alone settles nothing", "acks claim1 write1 wait:1m59s", "", true, 0},
    // The end of a stream.
    {"plain, our half-close answered OK", "claim1 write1 claim2 write2 end-ours", "1 2", false, 0},
    {"plain, any other end", "claim1 write1 claim2 end-other", "", false, 1},
    {"acks, our half-close answered OK", "acks claim1 write1 end-ours", "", false, 1},
    {"plain, carried, then sent again and read to the end",
     "claim1 write1 end-other open resent1 write1 end-ours", "1", false, 0},
    {"carried, then acknowledged on the next stream",
     "claim1 write1 end-other open acks resent1 write1 ack:1", "1", true, 0},
    {"a record is claimed once per stream", "claim1 reclaim1 write1 end-other", "", false, 1},
    {"a failed write is not carried", "claim1 fail1 end-other open claim1", "", true, 0},
    {"a claim given up is not carried, and the stream stays trusted",
     "claim1 write1 claim2 unwritten2 wait:2m end-other", "1", false, 0},
    {"carried records before the head are forgotten",
     "claim1 write1 claim2 write2 claim3 write3 end-other head:3", "", false, 1},
};

wal::Position Pos(int n) {
  return {static_cast<uint64_t>(n) * 100, static_cast<uint64_t>(n) * 100 + 50};
}
std::string Id(int n) { return "b" + std::to_string(n); }

std::string Play(const Case& c, bool* trusted, size_t* carried) {
  base::log::Capture quiet;
  base::FakeClock clock;
  Ledger ledger({2min, 5s}, clock);
  Ledger::StreamId s = ledger.Opened();
  std::vector<std::string> settled;
  auto note = [&](const std::vector<wal::Position>& done) {
    for (const wal::Position& p : done) settled.push_back(std::to_string(p.start / 100));
  };
  std::istringstream in(c.events);
  for (std::string ev; in >> ev;) {
    auto num = [&](size_t skip) { return std::stoi(ev.substr(skip)); };
    if (ev == "acks") {
      ledger.Announced(s);
    } else if (ev.rfind("claim", 0) == 0) {
      Ledger::Claim got = ledger.Claimed(s, Pos(num(5)), Id(num(5)));
      EXPECT_TRUE(got.claimed) << ev;
      EXPECT_FALSE(got.resent) << ev;
    } else if (ev.rfind("reclaim", 0) == 0) {
      EXPECT_FALSE(ledger.Claimed(s, Pos(num(7)), Id(num(7))).claimed) << ev;
    } else if (ev.rfind("resent", 0) == 0) {
      Ledger::Claim got = ledger.Claimed(s, Pos(num(6)), Id(num(6)));
      EXPECT_TRUE(got.claimed && got.resent) << ev;
    } else if (ev.rfind("write", 0) == 0 && ev != "writing") {
      ledger.Writing(s);
      ledger.Written(s, Id(num(5)), true);
    } else if (ev.rfind("fail", 0) == 0) {
      ledger.Writing(s);
      ledger.Written(s, Id(num(4)), false);
    } else if (ev == "writing") {
      ledger.Writing(s);
    } else if (ev.rfind("return", 0) == 0) {
      ledger.Written(s, Id(num(6)), true);
    } else if (ev.rfind("unwritten", 0) == 0) {
      ledger.Unwritten(s, Id(num(9)));
    } else if (ev == "stuck") {
      ledger.WriteStuck(s);
    } else if (ev.rfind("ack:", 0) == 0) {
      std::string ids;
      std::istringstream list(ev.substr(4));
      for (std::string n; std::getline(list, n, ',');)
        ids += (ids.empty() ? "" : ",") + Id(std::stoi(n));
      note(ledger.Acknowledged(s, ids));
    } else if (ev.rfind("wait:", 0) == 0) {
      auto d = base::ParseDuration(ev.substr(5));
      EXPECT_TRUE(d.ok()) << ev;
      clock.Advance(*d);
      note(ledger.TimePassed(s));
    } else if (ev == "end-ours") {
      note(ledger.Ended(s, Ledger::End::kOursAnsweredOK));
    } else if (ev == "end-other") {
      note(ledger.Ended(s, Ledger::End::kOther));
    } else if (ev == "open") {
      s = ledger.Opened();
    } else if (ev.rfind("head:", 0) == 0) {
      ledger.HeadIs(Pos(num(5)).start);
    } else {
      ADD_FAILURE() << "unknown event " << ev;
    }
  }
  *trusted = ledger.Trusted(s);
  *carried = ledger.Carried();
  std::string out;
  for (const std::string& n : settled) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(Ledger, SettleRule) {
  for (const Case& c : kRule) {
    SCOPED_TRACE(c.name);
    bool trusted = false;
    size_t carried = 0;
    EXPECT_EQ(Play(c, &trusted, &carried), c.settled) << c.events;
    EXPECT_EQ(trusted, c.trusted) << c.events;
    EXPECT_EQ(carried, c.carried) << c.events;
  }
}

// What the stream's timer waits for: the stall limit while a write is in flight, the oldest
// written record's window while the stream is trusted, nothing otherwise.
TEST(Ledger, NextDue) {
  base::FakeClock clock;
  Ledger ledger({2min, 5s}, clock);
  Ledger::StreamId s = ledger.Opened();
  const base::MonoTime t0 = clock.Monotonic();
  EXPECT_FALSE(ledger.NextDue(s));
  ledger.Claimed(s, Pos(1), Id(1));
  EXPECT_FALSE(ledger.NextDue(s));  // claimed, not written yet
  ledger.Writing(s);
  EXPECT_EQ(ledger.NextDue(s), t0 + 5s);
  clock.Advance(1s);
  ledger.Written(s, Id(1), true);
  EXPECT_EQ(ledger.NextDue(s), t0 + 1s + 2min);
  ledger.Claimed(s, Pos(2), Id(2));
  ledger.Writing(s);
  EXPECT_EQ(ledger.NextDue(s), t0 + 1s + 5s);
  ledger.WriteStuck(s);
  EXPECT_FALSE(ledger.NextDue(s));  // nothing settles by time any more
  EXPECT_FALSE(ledger.NextDue(s + 1));
}

TEST(Ledger, UnannouncedAcksAreCountedAndLoggedOncePerStream) {
  base::log::Capture cap;
  base::FakeClock clock;
  Ledger ledger({2min, 5s}, clock);
  for (int stream = 0; stream < 2; ++stream) {
    Ledger::StreamId s = ledger.Opened();
    ledger.Claimed(s, Pos(1), Id(1));
    ledger.Writing(s);
    ledger.Written(s, Id(1), true);
    EXPECT_TRUE(ledger.Acknowledged(s, Id(1)).empty());
    EXPECT_TRUE(ledger.Acknowledged(s, Id(1)).empty());
    ledger.Ended(s, Ledger::End::kOther);
  }
  EXPECT_EQ(ledger.UnannouncedAcks(), 4);
  EXPECT_EQ(cap.Count("did not announce acknowledgements"), 2);
}

}  // namespace
}  // namespace zelqora::transport
