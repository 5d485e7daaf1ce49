#include "lab/drivers/bulk_function.h"

#include <algorithm>
#include <cstring>

namespace plx::lab {

void BulkFunction::HostSent(const uint8_t* data, size_t size) {
  if (!firmware_) return;
  for (Bytes& transfer : firmware_->OnHostTransfer(data, size)) {
    if (inBytes_ + transfer.size() > kInLimit) return;
    inBytes_ += transfer.size();
    in_.push_back(std::move(transfer));
  }
}

uint32_t BulkFunction::TakeIn(uint8_t* buffer, uint32_t capacity) {
  if (in_.empty()) return 0;
  Bytes& front = in_.front();
  const auto taken = static_cast<uint32_t>(std::min<size_t>(capacity, front.size()));
  if (taken > 0) std::memcpy(buffer, front.data(), taken);
  inBytes_ -= taken;
  if (taken == front.size()) {
    in_.pop_front();
  } else {
    front.erase(front.begin(), front.begin() + taken);
  }
  return taken;
}

}  // namespace plx::lab
