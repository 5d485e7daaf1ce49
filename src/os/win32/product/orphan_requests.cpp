#include "os/win32/product/orphan_requests.h"

#include <iterator>

namespace plx::os::win32 {

OrphanRequests& OrphanRequests::Instance() {
  static OrphanRequests* keeper = new OrphanRequests();
  return *keeper;
}

void OrphanRequests::Adopt(std::vector<std::shared_ptr<Request>> requests) {
  std::lock_guard<std::mutex> hold(lock_);
  held_.insert(held_.end(), std::make_move_iterator(requests.begin()),
               std::make_move_iterator(requests.end()));
}

size_t OrphanRequests::Prune() {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(held_,
                [](const auto& request) { return !OverlappedRequests::IsRunning(*request); });
  return held_.size();
}

}  // namespace plx::os::win32
