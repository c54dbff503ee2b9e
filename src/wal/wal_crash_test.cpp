// A process appending to the log and settling records is killed with SIGKILL at random moments,
// many times over the same file. After every kill the log must open and hold every record whose
// Append had returned and that was not settled, in order, nothing garbled.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace zelqora::wal {
namespace {

// The record of sequence `seq`: its number, then bytes derived from it. Most are small, some
// are large enough that a kill often lands inside their write.
std::string RecordFor(uint32_t seq) {
  std::mt19937 rng(seq);
  size_t len = rng() % 100 == 0 ? 64 * 1024 + rng() % (192 * 1024) : 8 + rng() % 3000;
  std::string r = std::to_string(seq) + ":";
  r.reserve(len);
  while (r.size() < len) r.push_back(static_cast<char>('a' + (seq + r.size()) % 26));
  return r;
}

// What the child reports on the pipe: a record appended, or about to be settled (the high bit
// set; said before the settle, so that a record the kill caught in its settle is not wanted).
constexpr uint32_t kSettled = 0x80000000u;

uint32_t SeqOf(const std::string& record) {
  return static_cast<uint32_t>(std::stoul(record.substr(0, record.find(':'))));
}

// Child: append from `start` on, reporting each record once Append has returned. It settles
// records the way a stream does: most right after the next append, every 50th later, all the
// kept ones together every 500 records (which moves the head over long runs and compacts the
// file). Records left by earlier rounds are kept until such a sweep.
[[noreturn]] void AppendAndSettle(const std::string& dir, uint32_t start, int ack_fd) {
  auto w = New(dir, 0);
  if (!w.ok()) _exit(3);
  auto report = [&](uint32_t v) {
    if (::write(ack_fd, &v, sizeof v) != sizeof v) _exit(5);
  };
  auto left = (*w)->ReadFrom(0, SIZE_MAX);
  if (!left.ok()) _exit(6);
  std::vector<std::pair<uint32_t, Position>> kept;
  for (const Record& r : *left) kept.emplace_back(SeqOf(r.data), r.pos);
  std::optional<std::pair<uint32_t, Position>> previous;
  for (uint32_t seq = start;; ++seq) {
    auto at = (*w)->Append(RecordFor(seq));
    if (!at.ok()) _exit(4);
    report(seq);
    if (previous) {
      if (previous->first % 50 == 0) {
        kept.push_back(*previous);
      } else {
        report(previous->first | kSettled);
        if ((*w)->Settle(previous->second)) _exit(7);
      }
    }
    previous = std::make_pair(seq, *at);
    if (seq % 500 == 0) {
      for (const auto& [s, pos] : kept) {
        report(s | kSettled);
        if ((*w)->Settle(pos)) _exit(7);
      }
      kept.clear();
    }
  }
}

TEST(WALCrash, KeepsEveryRecordNotSettledAfterEverySIGKILL) {
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  constexpr int kKills = 50;
  uint32_t next = 0;
  // Records appended and not settled as far as the child said: these must survive.
  std::set<uint32_t> wanted;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendAndSettle(dir.path(), next, fds[1]);
    }
    ::close(fds[1]);

    // Let it get a random number of records in, then kill it after a random short while.
    // Reports are read in bulk; a pipe write of 4 bytes is never split.
    uint32_t appended = next;
    auto read_reports = [&] {
      uint32_t buf[1024];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(uint32_t)); ++i) {
        if (buf[i] & kSettled) {
          wanted.erase(buf[i] & ~kSettled);
        } else {
          wanted.insert(buf[i]);
          appended = buf[i] + 1;
        }
      }
      return n > 0;
    };
    const uint32_t wait_for = next + rng() % 800;
    while (appended < wait_for && read_reports()) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;
    // Reports sent before the kill are still in the pipe.
    while (read_reports()) {
    }
    ::close(fds[0]);

    auto w = New(dir.path(), 0);
    ASSERT_TRUE(w.ok()) << w.error();
    auto got = (*w)->Replay();
    ASSERT_TRUE(got.ok()) << got.error();
    std::set<uint32_t> present;
    uint32_t last = 0;
    for (const std::string& r : *got) {
      const uint32_t seq = SeqOf(r);
      ASSERT_EQ(r, RecordFor(seq)) << "record " << seq << " garbled";
      ASSERT_TRUE(present.empty() || seq > last) << "record " << seq << " out of order";
      ASSERT_LE(seq, appended) << "a record that was never appended";
      present.insert(seq);
      last = seq;
    }
    for (uint32_t seq : wanted) ASSERT_TRUE(present.count(seq)) << "record " << seq << " lost";
    // What the log still has is wanted by the next round (it settles those in its sweeps).
    wanted = present;
    next = appended + 1;
    ASSERT_FALSE((*w)->Close());
  }
}

}  // namespace
}  // namespace zelqora::wal
