/*
 * Keeps a hash set and an arrival queue in step; with capacity 0 every key counts as new.
 */
#include "tools/devserver/recent_ids.h"

namespace zelqora::devserver {

bool RecentIds::Insert(const std::string& key) {
  if (capacity_ == 0) return true;
  if (!set_.insert(key).second) return false;
  order_.push_back(key);
  if (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace zelqora::devserver
