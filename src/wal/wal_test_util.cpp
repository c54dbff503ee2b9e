#include "wal/wal_test_util.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace {

std::atomic<bool> probing{false};
std::atomic<size_t> largest{0};

void Note(size_t n) {
  if (!probing.load(std::memory_order_relaxed)) return;
  size_t cur = largest.load(std::memory_order_relaxed);
  while (n > cur && !largest.compare_exchange_weak(cur, n)) {
  }
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZELQORA_WAL_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZELQORA_WAL_TEST_SANITIZER 1
#endif

#ifdef ZELQORA_WAL_TEST_SANITIZER
// A sanitizer's runtime owns operator new, and a second definition does not link. Its
// allocator reports every allocation to a hook instead.
#include <sanitizer/allocator_interface.h>

namespace {
void OnMalloc(const volatile void*, size_t n) { Note(n); }
void OnFree(const volatile void*) {}
[[maybe_unused]] const int kHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
// Counting replacements of the global allocation functions for this test binary only.
void* operator new(size_t n) {
  Note(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace zelqora::wal {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wal-test-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

AllocationProbe::AllocationProbe() {
  largest = 0;
  probing = true;
}
AllocationProbe::~AllocationProbe() { probing = false; }
size_t AllocationProbe::Largest() const { return largest.load(); }

}  // namespace zelqora::wal
