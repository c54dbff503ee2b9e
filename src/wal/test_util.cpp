/*
 * Gives tests a self-deleting temporary directory and a probe for the largest single operator new
 * request made while it lives.
 */
#include "wal/test_util.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace {
std::atomic<bool> probing{false};
std::atomic<size_t> largest{0};
}  // namespace

// Counting replacements of the global allocation functions for this test binary only.
void* operator new(size_t n) {
  if (probing.load(std::memory_order_relaxed)) {
    size_t cur = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so a request of 100 stops once another thread stores 200.
    while (n > cur && !largest.compare_exchange_weak(cur, n)) {
    }
  }
  // malloc(0) may return null, which would read as exhaustion.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zelqora::wal {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wal-test-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, a failed removal does not throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

AllocationProbe::AllocationProbe() {
  // The peak is global, so a new probe restarts it.
  largest = 0;
  probing = true;
}
AllocationProbe::~AllocationProbe() { probing = false; }
size_t AllocationProbe::Largest() const { return largest.load(); }

}  // namespace zelqora::wal
