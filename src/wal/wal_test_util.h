#pragma once
// Helpers for the write-ahead log's tests.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zelqora::wal {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records the largest single allocation made while it lives: through operator new, or under a
// sanitizer through its allocator.
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  size_t Largest() const;
};

}  // namespace zelqora::wal
