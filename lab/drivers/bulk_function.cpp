#include "lab/drivers/bulk_function.h"

#include <algorithm>
#include <cstring>

namespace plx::lab {
namespace {

constexpr uint8_t kInDirection = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kBulk = 2;

}  // namespace

BulkFunction::BulkFunction(std::unique_ptr<BulkFirmware> firmware, uint16_t inMaxPacket)
    : firmware_(std::move(firmware)),
      maxPacket_(inMaxPacket != 0 ? inMaxPacket : kDefaultMaxPacket) {}

uint16_t BulkFunction::InMaxPacketOf(const std::vector<EndpointSpec>& endpoints) {
  for (const EndpointSpec& endpoint : endpoints) {
    if ((endpoint.address & kInDirection) != 0 &&
        (endpoint.attributes & kTransferTypeMask) == kBulk && endpoint.maxPacket != 0) {
      return endpoint.maxPacket;
    }
  }
  return kDefaultMaxPacket;
}

void BulkFunction::HostSent(const uint8_t* data, size_t size) {
  if (FromHost(data, size) || !firmware_) return;
  for (const Bytes& transfer : firmware_->OnHostTransfer(data, size)) {
    if (!Queue(transfer)) return;
  }
}

// Whole packets, then the short or zero-length one that ends the transfer.
bool BulkFunction::Queue(const Bytes& transfer) {
  if (inBytes_ + transfer.size() > kInLimit) return false;
  size_t at = 0;
  for (;;) {
    const size_t size = std::min<size_t>(maxPacket_, transfer.size() - at);
    in_.emplace_back(transfer.begin() + at, transfer.begin() + at + size);
    at += size;
    if (size < maxPacket_) break;
  }
  inBytes_ += transfer.size();
  return true;
}

BulkFunction::InRead BulkFunction::ReadIn(uint8_t* buffer, uint32_t capacity, Excess excess) {
  InRead read;
  uint32_t room = capacity;
  // A full buffer ends the read: the rest stays, a zero-length packet too.
  while (!in_.empty() && room > 0) {
    Bytes& packet = in_.front();
    const auto size = static_cast<uint32_t>(packet.size());
    if (size > room) {
      // A packet the room cannot hold. Only a read whose length is not a
      // multiple of the packet size meets one.
      if (excess == Excess::kFail) {
        inBytes_ -= size;
        in_.pop_front();
        return InRead{0, true};
      }
      std::memcpy(buffer + read.bytes, packet.data(), room);
      read.bytes += room;
      inBytes_ -= room;
      packet.erase(packet.begin(), packet.begin() + room);
      if (excess == Excess::kDiscard) {
        inBytes_ -= packet.size();
        in_.pop_front();
      }
      return read;
    }
    if (size > 0) std::memcpy(buffer + read.bytes, packet.data(), size);
    read.bytes += size;
    room -= size;
    inBytes_ -= size;
    in_.pop_front();
    // A short packet ends the transfer; so does a kept excess, which is one.
    if (size < maxPacket_) break;
  }
  return read;
}

}  // namespace plx::lab
