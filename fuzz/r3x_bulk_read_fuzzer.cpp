// The R3X driver's answer to a bulk read is a byte count of its own and,
// first in the buffer, the count of the phone's bytes that follow. Both are
// outside bytes: the driver may report any count up to the buffer, and a
// count word that disagrees with it. The interface is the library's own,
// on a lab phone's R3X function; the lab's driver answers everything but the
// bulk reads, which the fuzzer's answers complete at once, as a driver that
// had the data waiting does. Whatever the answers, a read that succeeds
// hands over exactly the phone's bytes, no more than the caller's capacity,
// and the drop of a cut reply's tail ends.
//
// Input: two reads' capacities (2 bytes each) and a flag byte, then the
// driver's answers to the bulk reads in turn: the byte count (2 bytes, cut
// to the buffer), the count word (4 bytes), then the data bytes the byte
// count covers. Past the input every read fails at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "fuzz_lab.h"
#include "interface/c_usb_r3x_interface.h"
#include "library_directory.h"
#include "session/device_event.h"

namespace {

constexpr uint32_t kCountSize = 4;
constexpr uint32_t kTimeoutMs = 200;

class Input {
 public:
  void Reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
  }
  uint32_t Le(size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint32_t{Byte()} << (8 * i);
    return value;
  }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

// The lab, with the R3X driver's bulk reads answered from the input.
class FuzzedBulkReads : public plx::lab::LabDeviceStack {
 public:
  Input& Answers() { return answers_; }
  // The phone's bytes of the latest answer.
  const std::vector<uint8_t>& LastData() const { return lastData_; }
  uint32_t LastCount() const { return lastCount_; }

  bool IoControl(plx::os::DeviceHandle handle, uint32_t code, const void* in, uint32_t inSize,
                 void* out, uint32_t outSize, uint32_t* returned,
                 plx::os::Overlapped* overlapped) override {
    if (code != plx::kIoctlR3xBulkRead || overlapped == nullptr) {
      Forget(overlapped);
      return LabDeviceStack::IoControl(handle, code, in, inSize, out, outSize, returned,
                                       overlapped);
    }
    if (answers_.Empty() || outSize < kCountSize) {
      plx::os::SetLastError(plx::os::kErrorGenFailure);
      return false;
    }
    const uint32_t bytes = std::min(answers_.Le(2), outSize);
    auto* at = static_cast<uint8_t*>(out);
    std::memset(at, 0, outSize);
    for (uint32_t i = 0; i < bytes; ++i) at[i] = answers_.Byte();
    lastCount_ = bytes >= kCountSize ? uint32_t{at[0]} | uint32_t{at[1]} << 8 |
                                           uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24
                                     : 0;
    lastData_.assign(at + std::min(bytes, kCountSize), at + bytes);
    {
      std::lock_guard<std::mutex> hold(lock_);
      completed_[overlapped] = bytes;
    }
    if (returned != nullptr) *returned = bytes;
    plx::os::SetEvent(overlapped->event);
    return true;
  }

  bool GetOverlappedResult(plx::os::DeviceHandle handle, plx::os::Overlapped* overlapped,
                           uint32_t* transferred, bool wait) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = completed_.find(overlapped);
      if (found != completed_.end()) {
        *transferred = found->second;
        return true;
      }
    }
    return LabDeviceStack::GetOverlappedResult(handle, overlapped, transferred, wait);
  }

 private:
  void Forget(plx::os::Overlapped* overlapped) {
    std::lock_guard<std::mutex> hold(lock_);
    completed_.erase(overlapped);
  }

  Input answers_;
  std::vector<uint8_t> lastData_;
  uint32_t lastCount_ = 0;
  std::mutex lock_;
  std::map<plx::os::Overlapped*, uint32_t> completed_;
};

FuzzedBulkReads& Lab() {
  static FuzzedBulkReads* lab = [] {
    auto* made = new FuzzedBulkReads;
    plx::lab::UsbInterfaceSpec r3x;
    r3x.number = 0;
    r3x.interfaceClass = 0xFF;
    r3x.endpoints = {{0x81, 2, 512, 0}, {0x01, 2, 512, 0}};
    r3x.function.driver = plx::lab::DriverKind::kR3x;
    r3x.function.service = "halvex_r3x";
    r3x.function.interfaceClasses = {*plx::lab::InterfaceClassByName("r3x")};
    plx::lab::LabSpec spec;
    spec.controllers = {plx::fuzz::Controller(2)};
    spec.models = {plx::fuzz::Phone({r3x})};
    spec.plugged = {plx::fuzz::PluggedAt("0.1")};
    plx::fuzz::Load(spec, *made);
    return made;
  }();
  return *lab;
}

// bLength, type, number, alternate, two endpoints, vendor class, R3X
// protocol, no string.
constexpr uint8_t kDescriptor[9] = {9, 4, 0, 0, 2, 0xFF, 0, 0, 0};

plx::CUSBR3XInterface& Interface() {
  static plx::CUSBR3XInterface* r3x = [] {
    Lab();
    const std::string path = plx::fuzz::Paths(*plx::lab::InterfaceClassByName("r3x")).at(0);
    plx::DeviceEvent event;
    event.devicePath = path;
    event.deviceId = 1;
    auto* made = new plx::CUSBR3XInterface;
    made->Attach(kDescriptor, &event, "pid_61fe", {});
    return made;
  }();
  return *r3x;
}

void Read(uint32_t capacity, bool nullBuffer) {
  // At its exact size on the heap, so that a write past it is caught.
  std::vector<uint8_t> buffer(capacity);
  uint8_t* at = nullBuffer && capacity == 0 ? nullptr : buffer.data();
  uint32_t length = capacity;
  const uint32_t result = Interface().ReadData(2, at, &length, kTimeoutMs);
  if (result != 0) return;
  // What was handed over is the phone's bytes as the driver counted them.
  const std::vector<uint8_t>& data = Lab().LastData();
  if (length > capacity || length != Lab().LastCount() || length > data.size()) __builtin_trap();
  if (length != 0 && std::memcmp(buffer.data(), data.data(), length) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plx::fuzz::LibraryDirectory::Path();
  plx::CUSBR3XInterface& r3x = Interface();
  Input& input = Lab().Answers();
  input.Reset(data, size);
  const uint32_t first = input.Le(2) & 0x3FFF;
  const uint32_t second = input.Le(2) & 0x3FFF;
  const uint8_t flags = input.Byte();
  Read(first, (flags & 1) != 0);
  r3x.DropWaitingInput(2);
  Read(second, (flags & 2) != 0);
  r3x.DropWaitingInput(2);
  input.Reset(nullptr, 0);
  return 0;
}
