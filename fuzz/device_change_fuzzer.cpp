// The system's device-change broadcast reaches the "usb" window with a
// record of its own size, class and path: whatever the record holds, the
// monitor reads it within the size it gives and handles or drops the event.
// The library runs on a lab machine with one phone, so that a record naming
// the phone's interface or its hub goes the whole way through discovery.
//
// Input: the event type's choice, then the record (its size field first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_lab.h"
#include "library_directory.h"
#include "os/port.h"
#include "plx/plx_core.h"

namespace {

constexpr uint32_t kEventTypes[] = {plx::os::kDbtDeviceArrival, plx::os::kDbtDeviceRemoveComplete,
                                    0x8003 /* query remove */, plx::os::kDbtDevNodesChanged};
// What the system's copy of a broadcast holds at least and at most.
constexpr uint32_t kRecordMinBytes = 12;
constexpr uint32_t kRecordMaxBytes = 4096;

plx::os::WindowHandle StartedUsbWindow() {
  static const plx::os::WindowHandle window = [] {
    plx::lab::LabSpec spec;
    spec.controllers = {plx::fuzz::Controller(4)};
    spec.models = {plx::fuzz::Phone({plx::fuzz::Modem(0)})};
    spec.plugged = {plx::fuzz::PluggedAt("0.2")};
    plx::fuzz::Load(spec);
    plx::fuzz::StartLibrary("[VENDOR]\r\nvid_f1a0=1\r\n[USB_INTERFACE]\r\npid_61fe=21\r\n");
    return plx::fuzz::UsbWindow();
  }();
  return window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const plx::os::WindowHandle usb = StartedUsbWindow();
  const uint32_t eventType = kEventTypes[data[0] % std::size(kEventTypes)];
  const uint8_t* record = data + 1;
  const size_t recordSize = size - 1;
  // The sender's record: the bytes given, and room for all that its size
  // field claims (up to what the system copies), zero-filled.
  uint32_t claimed = 0;
  std::memcpy(&claimed, record, std::min<size_t>(recordSize, sizeof claimed));
  const size_t room =
      std::max<size_t>(recordSize, std::clamp(claimed, kRecordMinBytes, kRecordMaxBytes));
  std::vector<uint32_t> words((room + 3) / 4, 0);
  std::memcpy(words.data(), record, recordSize);
  plx::os::SendMessage(usb, plx::os::kWmDeviceChange, eventType,
                       reinterpret_cast<plx::os::LParam>(words.data()));
  return 0;
}
