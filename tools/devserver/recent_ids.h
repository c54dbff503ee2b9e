#pragma once
// The most recent keys seen, up to a fixed number: the collector's memory of which batches it
// already stored, so that a batch sent again after a lost acknowledgement is dropped rather
// than stored twice. Once full, each new key pushes out the oldest one, so memory stays
// bounded and a copy that comes back after that many newer batches is stored again.
//
//   RecentIds seen(100000);
//   if (!seen.Insert(key)) ...;  // a copy of a batch already stored
//
// Not thread-safe: the server holds its own lock around it.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace zelqora::devserver {

class RecentIds {
 public:
  explicit RecentIds(size_t capacity) : capacity_(capacity) {}

  // Remembers `key`; false when it is already remembered (and then nothing changes: a copy
  // does not make its key young again, so the order stays the order of first arrival).
  bool Insert(const std::string& key);
  bool Contains(const std::string& key) const { return set_.count(key) != 0; }
  size_t size() const { return set_.size(); }

 private:
  size_t capacity_;
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> set_;
};

}  // namespace zelqora::devserver
