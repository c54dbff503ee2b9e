// A process appending to the log is killed with SIGKILL at random moments, many times over the
// same file. After every kill the log must open and replay exactly the records whose Append had
// returned, in order, possibly plus the one in flight, and nothing garbled.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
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

// Child: append from `start` on and report each sequence number once Append has returned.
[[noreturn]] void AppendForever(const std::string& dir, uint32_t start, int ack_fd) {
  auto w = New(dir, 0);
  if (!w.ok()) _exit(3);
  for (uint32_t seq = start;; ++seq) {
    if ((*w)->Append(RecordFor(seq))) _exit(4);
    if (::write(ack_fd, &seq, sizeof seq) != sizeof seq) _exit(5);
  }
}

TEST(WALCrash, ReplaysAcknowledgedRecordsAfterEverySIGKILL) {
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  constexpr int kKills = 50;
  uint32_t in_log = 0;  // records the log held before this round
  int in_flight_survived = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendForever(dir.path(), in_log, fds[1]);
    }
    ::close(fds[1]);

    // Let it get a random number of records in, then kill it after a random short while.
    // Acknowledgements are read in bulk; a pipe write of 4 bytes is never split.
    uint32_t acked = in_log;
    auto read_acks = [&] {
      uint32_t buf[1024];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n >= static_cast<ssize_t>(sizeof(uint32_t))) acked = buf[n / sizeof(uint32_t) - 1] + 1;
      return n > 0;
    };
    uint32_t wait_for = in_log + rng() % 100;
    while (acked < wait_for && read_acks()) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;
    // Acknowledgements sent before the kill are still in the pipe.
    while (read_acks()) {
    }
    ::close(fds[0]);

    auto w = New(dir.path(), 0);
    ASSERT_TRUE(w.ok()) << w.error();
    auto got = (*w)->Replay();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_GE(got->size(), acked) << "acknowledged records lost";
    ASSERT_LE(got->size(), acked + 1) << "more than the one record in flight";
    for (uint32_t i = 0; i < got->size(); ++i) {
      ASSERT_EQ((*got)[i], RecordFor(i)) << "record " << i;
    }
    in_flight_survived += got->size() == acked + 1;
    in_log = static_cast<uint32_t>(got->size());
    // Keep the file small enough that checking it stays quick; numbering starts over.
    if ((*w)->SizeBytes() > 2 << 20) {
      ASSERT_FALSE((*w)->Truncate());
      in_log = 0;
    }
    ASSERT_FALSE((*w)->Close());
  }
  RecordProperty("in_flight_survived", in_flight_survived);
}

}  // namespace
}  // namespace zelqora::wal
