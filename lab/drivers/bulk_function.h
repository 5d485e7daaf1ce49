// A phone function behind a pair of bulk pipes, as its driver sees it: what
// the host sends goes to the firmware, and what the firmware answers waits
// on the IN endpoint until the host reads it. Guarded by its driver's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "lab/firmware/bulk_firmware.h"

namespace plx::lab {

class BulkFunction {
 public:
  // What the IN endpoint holds at most; the firmware's answers beyond it
  // are lost, as a phone's would be that the host never reads.
  static constexpr size_t kInLimit = 1024 * 1024;

  explicit BulkFunction(std::unique_ptr<BulkFirmware> firmware) : firmware_(std::move(firmware)) {}

  // An OUT transfer from the host.
  void HostSent(const uint8_t* data, size_t size);

  bool HasIn() const { return !in_.empty(); }
  // The next IN transfer, or as much of it as `capacity` takes (the rest
  // is the next read's).
  uint32_t TakeIn(uint8_t* buffer, uint32_t capacity);

 private:
  std::unique_ptr<BulkFirmware> firmware_;
  std::deque<Bytes> in_;
  size_t inBytes_ = 0;
};

}  // namespace plx::lab
