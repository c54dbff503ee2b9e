#include "platform/linux/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/stats.h"

namespace zelqora::platform {
namespace {

TEST(ParseProcPIDStat, Fields) {
  // Real line shape (kernel 6.x), with a name that holds blanks and parentheses.
  std::string line =
      "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 2236 0 0 0 150 75 0 0 20 0 1 0 "
      "123456 10485760 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto st = procfs::ParseProcPIDStat(line);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->comm, "my (odd) name");
  EXPECT_EQ(st->flags, 4194560u);
  EXPECT_EQ(st->utime, 150u);
  EXPECT_EQ(st->stime, 75u);
  EXPECT_EQ(st->starttime, 123456u);
  EXPECT_EQ(st->rss, 2048);

  // Runs of blanks and tabs separate fields like one blank.
  auto loose = procfs::ParseProcPIDStat(
      "4242  (x) S\t1 4242  4242 0 -1 4194560 2236 0 0 0 150\t\t75 0 0 20 0 1 0 123456 1 2048");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->pid, 4242);
  EXPECT_EQ(loose->utime, 150u);
  EXPECT_EQ(loose->stime, 75u);
  EXPECT_EQ(loose->starttime, 123456u);
  EXPECT_EQ(loose->rss, 2048);
}

TEST(ParseProcPIDStat, MalformedIsRejected) {
  const char* bad[] = {
      "",
      "garbage",
      "12 (name S 1 2 3",                                            // no closing parenthesis
      "x (name) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1 1",      // pid not a number
      "12 (name) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5",         // cut before rss
      "12 (name) S 1 1 1 0 -1 0 0 0 0 0 x 1 0 0 20 0 1 0 5 1 1",     // utime not a number
      "12 ) odd ( S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1 1",    // parentheses reversed
      "12 (name) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1 1\n",   // rss runs into the line feed
      "12 (name) S 1 1 1 0 -1 7x 0 0 0 0 1 1 0 0 20 0 1 0 5 1 1 0",  // flags not a number
  };
  for (const char* b : bad) EXPECT_FALSE(procfs::ParseProcPIDStat(b)) << b;
}

TEST(ExtendComm, Table) {
  struct Case {
    const char* comm;
    const char* candidate;
    const char* want;  // nullptr: no extension
  } cases[] = {
      {"collectors_benc", "/work/build/collectors_bench", "collectors_bench"},
      {"collectors_benc", "./collectors_bench", "collectors_bench"},
      {"collectors_benc", "/usr/bin/collectors_bench (deleted)", "collectors_bench"},
      {"collectors_benc", "collectors_bench", "collectors_bench"},
      {"collectors_benc", "/usr/bin/python3", nullptr},      // renamed itself
      {"collectors_benc", "/bin/collectors_benc", nullptr},  // not longer: nothing to extend
      {"sshd: user@pts/", "sshd: user@pts/0", nullptr},      // rewritten argv, base "0"
      {"", "/usr/bin/anything", nullptr},
  };
  for (const auto& c : cases) {
    auto got = procfs::ExtendComm(c.comm, c.candidate);
    if (c.want) {
      ASSERT_TRUE(got) << c.candidate;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.candidate;
    }
  }
}

TEST(WholeLifeCPUPercent, Table) {
  struct Case {
    uint64_t utime, stime, start;
    double hz, now, want;
  } cases[] = {
      {150, 50, 1000, 100, 14.0, 50},  // 2 CPU s over the 4 s since start at 10 s
      {400, 400, 0, 100, 4.0, 200},    // two CPUs busy for its whole life
      {0, 0, 500, 100, 9.0, 0},
      {10, 0, 500, 100, 5.0, 0},  // started "now": no division by zero
      {10, 0, 900, 100, 5.0, 0},  // clock behind the start time
      {10, 0, 0, 0, 5.0, 0},      // unknown tick rate
  };
  for (const auto& c : cases) {
    double got = procfs::WholeLifeCPUPercent(c.utime, c.stime, c.start, c.hz, c.now);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_DOUBLE_EQ(got, c.want) << c.utime << "+" << c.stime << " since " << c.start;
  }
}

// The test binary's own entry, compared with what the kernel says in /proc/self.
TEST(Processes, ListsThisProcessWithItsFigures) {
  auto list = Processes();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_GT(list->size(), 1u);
  int32_t prev = -1;
  Process* self = nullptr;
  for (auto& p : *list) {
    EXPECT_GT(p->Pid(), prev) << "not in ascending order";
    prev = p->Pid();
    if (p->Pid() == ::getpid()) self = p.get();
  }
  ASSERT_NE(self, nullptr);

  auto name = self->Name();
  ASSERT_TRUE(name.ok());
  std::string exe(4096, '\0');
  exe.resize(static_cast<size_t>(::readlink("/proc/self/exe", exe.data(), exe.size())));
  EXPECT_EQ(*name, exe.substr(exe.rfind('/') + 1));  // whole name, though comm is cut at 15

  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  auto mi = self->MemoryInfoStat();
  ASSERT_TRUE(mi.ok());
  uint64_t want = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(static_cast<double>(mi->rss), static_cast<double>(want), 4 << 20);

  auto pct = self->MemoryPercent();
  ASSERT_TRUE(pct.ok());
  EXPECT_GT(*pct, 0.0f);
  EXPECT_LT(*pct, 100.0f);
  auto cpu = self->CPUPercent();
  ASSERT_TRUE(cpu.ok());
  EXPECT_GE(*cpu, 0.0);
}

TEST(NewProcess, SecondQueryReadsAfresh) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto p = NewProcess(child);
  ASSERT_TRUE(p.ok()) << p.error();
  // The reading taken at construction serves the first question of each kind.
  ASSERT_TRUE((*p)->Name().ok());
  ASSERT_TRUE((*p)->MemoryInfoStat().ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Asked again, the handle reads the process afresh and finds it gone.
  EXPECT_FALSE((*p)->Name().ok());
  EXPECT_FALSE((*p)->MemoryInfoStat().ok());
  EXPECT_FALSE(NewProcess(child).ok());
}

// A program started under a name longer than the kernel keeps: the listing gives the whole name.
TEST(Processes, NameLongerThanCommIsWhole) {
  char dir[] = "/tmp/proctest.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/a_rather_long_program_name";
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  // The pipe closes when the exec succeeds (close-on-exec), so the parent knows when to look.
  int sync[2];
  ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(link.c_str(), link.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(sync[1]);
  char c;
  EXPECT_EQ(::read(sync[0], &c, 1), 0);
  ::close(sync[0]);
  std::string comm;
  std::ifstream f("/proc/" + std::to_string(child) + "/comm");
  std::getline(f, comm);
  EXPECT_EQ(comm, "a_rather_long_p");
  auto p = NewProcess(child);
  ASSERT_TRUE(p.ok());
  auto name = (*p)->Name();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(link.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "a_rather_long_program_name");
}

TEST(SelfRuntimeBytes, NonZero) {
  auto* keep = new char[1 << 20];
  keep[0] = 1;
  EXPECT_GE(SelfRuntimeBytes(), uint64_t{1} << 20);
  delete[] keep;
}

}  // namespace
}  // namespace zelqora::platform
