// A phone function behind a pair of bulk pipes, as its driver sees it: what
// the host sends goes to the firmware, and what the firmware answers waits
// on the IN endpoint, in packets of the endpoint's wMaxPacketSize, until the
// host reads it. Guarded by its driver's lock.
//
// Each answer of the firmware is one USB transfer: whole packets, then a
// short one that ends it, or a zero-length packet when the answer fills its
// last packet (an empty answer is that packet alone). A host read takes
// packets while they fit its buffer and ends at a short packet or when the
// buffer is full; the packets it did not take stay at the device for the
// next read. When the room left is less than a packet (a length that is not
// a multiple of wMaxPacketSize) and the next packet is larger than that
// room, the device has sent more than the host asked for: what becomes of
// that packet's excess is the reader's policy (Excess).
//
// Its phone side: what the host sends is the data of each OUT transfer; an
// answer the player sends is one IN transfer, queued as the firmware's are.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lab/firmware/bulk_firmware.h"
#include "lab/lab_layout.h"
#include "lab/phone_side.h"

namespace plx::lab {

class BulkFunction : public PhoneSide {
 public:
  // What the IN endpoint holds at most; the firmware's answers beyond it
  // are lost, as a phone's would be that the host never reads.
  static constexpr size_t kInLimit = 16 * 1024 * 1024;
  // The packet size of an interface that names no bulk IN endpoint: the
  // high-speed bulk size.
  static constexpr uint16_t kDefaultMaxPacket = 512;
  // How a read that overran fails: the host controller reports babble
  // (USBD_STATUS_BABBLE_DETECTED), which the USB stack passes up as
  // STATUS_UNSUCCESSFUL, seen in user mode as ERROR_GEN_FAILURE.
  static constexpr uint32_t kOverrunError = os::kErrorGenFailure;

  // What becomes of a packet larger than the room left in the read.
  enum class Excess {
    kFail,     // babble: the read fails and the packet is lost (a kernel
               // driver's plain transfer; WinUSB without ALLOW_PARTIAL_READS)
    kKeep,     // the excess is the next read's (WinUSB's ALLOW_PARTIAL_READS)
    kDiscard,  // the excess is dropped (WinUSB's AUTO_FLUSH)
  };

  // The outcome of one host read: the bytes it got, or an overrun.
  struct InRead {
    uint32_t bytes = 0;
    bool overrun = false;
  };

  BulkFunction(std::unique_ptr<BulkFirmware> firmware, uint16_t inMaxPacket);

  // wMaxPacketSize of the first bulk IN endpoint among `endpoints`, or
  // kDefaultMaxPacket when there is none (or it names no size).
  static uint16_t InMaxPacketOf(const std::vector<EndpointSpec>& endpoints);

  // An OUT transfer from the host: a script answers it, else the firmware.
  void HostSent(const uint8_t* data, size_t size);

  bool HasIn() const { return !in_.empty(); }
  // One IN transfer of the host into `capacity` bytes of `buffer`.
  InRead ReadIn(uint8_t* buffer, uint32_t capacity, Excess excess);

 private:
  void Send(const Bytes& answer) override { Queue(answer); }
  // False when the IN endpoint has no room for it: it is lost.
  bool Queue(const Bytes& transfer);

  std::unique_ptr<BulkFirmware> firmware_;
  uint16_t maxPacket_;
  std::deque<Bytes> in_;  // packets of at most maxPacket_ bytes; shorter ones end a transfer
  size_t inBytes_ = 0;
};

}  // namespace plx::lab
