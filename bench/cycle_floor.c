// The floor of one collection cycle: the kernel files the agent reads for the memory, system,
// disk, network and process collectors (the CPU collector off, as in scripts/bench-agent), each
// read once per cycle with plain system calls into a stack buffer, and only the parsing needed
// to know what to read next. It runs at the agent's interval beside the agent so that both meet
// the same page cache, scheduler and process count; scripts/bench-agent compares their CPU time.
//
// Usage: cycle_floor [interval-ms [--avoid PID...]]   (runs until killed; default 1000)
//
// With --avoid, it first watches those processes for two intervals, finds when in the interval
// each one does its cycle (the sample with the most run time), and runs its own cycles as far
// from all of theirs as it can: two programs reading /proc at the same moment slow each other
// down, and by different amounts, which would make the comparison depend on start-up timing.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static char buf[1 << 16];
static volatile unsigned long sink;

// open/read/close into buf; returns the length read.
static size_t ReadFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf + total, sizeof buf - 1 - total);
    if (n <= 0) break;
    total += (size_t)n;
    if (total == sizeof buf - 1) break;
  }
  close(fd);
  buf[total] = 0;
  sink += total;
  return total;
}

// Mounts of block file systems (a device source and a type /proc/filesystems lists without
// "nodev"), outside the pseudo trees: statvfs on each, as the disk collector does.
static void Disk(void) {
  static char fs[4096];
  ReadFile("/proc/filesystems");
  fs[0] = '\n';  // every type line then reads "\n\tTYPE\n"; "nodev\tTYPE" ones do not
  snprintf(fs + 1, sizeof fs - 1, "%.4000s", buf);
  ReadFile("/proc/self/mountinfo");
  static char mounts[1 << 16];
  memcpy(mounts, buf, sizeof mounts);
  for (char* line = strtok(mounts, "\n"); line; line = strtok(NULL, "\n")) {
    char mnt[1024], type[256], src[1024];
    const char* dash = strstr(line, " - ");
    if (!dash || sscanf(line, "%*s %*s %*s %*s %1023s", mnt) != 1 ||
        sscanf(dash + 3, "%255s %1023s", type, src) != 2) {
      continue;
    }
    char want[300];
    snprintf(want, sizeof want, "\n\t%s\n", type);
    if (strcmp(src, "none") == 0 || strcmp(type, "squashfs") == 0 || !strstr(fs, want)) continue;
    if (strncmp(mnt, "/proc", 5) == 0 || strncmp(mnt, "/sys", 4) == 0 ||
        strncmp(mnt, "/dev", 4) == 0 || strncmp(mnt, "/run", 4) == 0 ||
        strncmp(mnt, "/snap", 5) == 0) {
      continue;
    }
    struct statvfs v;
    if (statvfs(mnt, &v) == 0) sink += v.f_bavail;
  }
  ReadFile("/proc/diskstats");
}

static void Network(void) {
  ReadFile("/proc/net/dev");
  DIR* d = opendir("/sys/class/net");
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    char path[512];
    snprintf(path, sizeof path, "/sys/class/net/%s/flags", e->d_name);
    ReadFile(path);
  }
  closedir(d);
}

// Each process's stat; where the kernel cut the name at 15 bytes (user processes only), argv[0]
// from cmdline, and the exe link when that does not extend it.
static void Processes(void) {
  DIR* d = opendir("/proc");
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (ReadFile(path) == 0) continue;
    char* open = strchr(buf, '(');
    char* close = strrchr(buf, ')');
    if (!open || !close) continue;
    size_t comm = (size_t)(close - open - 1);
    unsigned long flags = 0;
    if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %lu", &flags) != 1) continue;
    if (comm < 15 || (flags & 0x00200000)) continue;
    char name[16];
    memcpy(name, open + 1, 15);
    name[15] = 0;
    snprintf(path, sizeof path, "/proc/%s/cmdline", e->d_name);
    ReadFile(path);
    const char* slash = strrchr(buf, '/');
    const char* base = slash ? slash + 1 : buf;
    if (strlen(base) > 15 && strncmp(base, name, 15) == 0) continue;
    snprintf(path, sizeof path, "/proc/%s/exe", e->d_name);
    char target[4096];
    sink += (unsigned long)readlink(path, target, sizeof target);
  }
  closedir(d);
}

static long long NowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Run time of every thread of `pid` so far, in nanoseconds.
static long long RunNs(const char* pid) {
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/task", pid);
  DIR* d = opendir(path);
  if (!d) return 0;
  long long sum = 0;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    char stat[600];
    snprintf(stat, sizeof stat, "/proc/%s/task/%s/schedstat", pid, e->d_name);
    int fd = open(stat, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
      text[n] = 0;
      sum += atoll(text);
    }
  }
  closedir(d);
  return sum;
}

// The phase (ns within the interval) farthest from the cycles of `pids`.
static long long QuietPhase(long long interval_ns, char** pids, int n) {
  enum { kMax = 8 };
  if (n > kMax) n = kMax;
  long long last[kMax], best_delta[kMax] = {0}, phase[kMax] = {0};
  for (int i = 0; i < n; i++) last[i] = RunNs(pids[i]);
  const long long step = 2000000, end = NowNs() + 2 * interval_ns;
  for (long long t = NowNs(); t < end; t = NowNs()) {
    struct timespec pause = {0, step};
    nanosleep(&pause, NULL);
    for (int i = 0; i < n; i++) {
      long long now = RunNs(pids[i]);
      if (now - last[i] > best_delta[i]) {
        best_delta[i] = now - last[i];
        phase[i] = t % interval_ns;
      }
      last[i] = now;
    }
  }
  long long best = 0, best_gap = -1;
  for (long long q = 0; q < interval_ns; q += interval_ns / 100) {
    long long gap = interval_ns;
    for (int i = 0; i < n; i++) {
      long long d = q > phase[i] ? q - phase[i] : phase[i] - q;
      if (interval_ns - d < d) d = interval_ns - d;
      if (d < gap) gap = d;
    }
    if (gap > best_gap) {
      best_gap = gap;
      best = q;
    }
  }
  for (int i = 0; i < n; i++) {
    fprintf(stderr, "cycle_floor: process %s cycles at %lld ms of the interval\n", pids[i],
            phase[i] / 1000000);
  }
  fprintf(stderr, "cycle_floor: running at %lld ms of the interval\n", best / 1000000);
  return best;
}

int main(int argc, char** argv) {
  long interval_ms = argc > 1 ? atol(argv[1]) : 1000;
  if (interval_ms <= 0) interval_ms = 1000;
  const long long interval_ns = interval_ms * 1000000LL;
  long long start = NowNs();
  if (argc > 3 && strcmp(argv[2], "--avoid") == 0) {
    long long phase = QuietPhase(interval_ns, argv + 3, argc - 3);
    start = NowNs();
    start += (phase - start % interval_ns + interval_ns) % interval_ns;
  }
  struct timespec next = {(time_t)(start / 1000000000LL), (long)(start % 1000000000LL)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  for (;;) {
    ReadFile("/proc/meminfo");
    ReadFile("/proc/uptime");
    Disk();
    Network();
    Processes();
    next.tv_sec += interval_ms / 1000;
    next.tv_nsec += (interval_ms % 1000) * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_sec += 1;
      next.tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
}
