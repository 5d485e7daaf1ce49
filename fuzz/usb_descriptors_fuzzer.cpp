// A phone's descriptors come from its firmware, as the hub reads them: the
// device descriptor, the configuration descriptor whose total length says
// how much to read, and string descriptors whose first byte claims their
// length. The phone is a lab phone whose descriptors are the fuzzer's bytes,
// read through the lab's hub driver as the library reads a real one. Every
// read stays inside what the hub returned and the caller's buffer, and a
// string read hands back a NUL-terminated text that fits the capacity.
// The library runs meanwhile (device IDs by serial number): each phone's
// arrival goes through discovery, the session and its interfaces, which read
// the same descriptors, before the reads here.
//
// Input: capacity, interface number, device descriptor (1-byte length),
// configuration descriptor (2-byte length), then strings (index, length,
// bytes) to the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "discovery/device_block.h"
#include "discovery/usb_utility.h"
#include "fuzz_lab.h"
#include "library_directory.h"

namespace {

using plx::lab::Bytes;

// Phones of the lab's vendor are served, their IDs given by serial number.
constexpr char kSettings[] =
    "[VENDOR]\r\nvid_f1a0=1\r\n[DEVICEID]\r\nMode=30\r\n[USB_INTERFACE]\r\npid_61fe=21\r\n";

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes Take(size_t wanted) {
    const size_t n = std::min(wanted, size_ - at_);
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }
  bool Empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void CheckString(const plx::HubLocation& location, uint32_t capacity, uint8_t index) {
  // At its exact size on the heap, so that a write past it is caught.
  std::vector<char> text(capacity);
  if (plx::UsbUtility::GetStringDescriptor(location, text.data(), capacity, index) == plx::kUsbOk) {
    if (capacity == 0 || strnlen(text.data(), capacity) >= capacity) __builtin_trap();
  }
  // No buffer is no text, never a write.
  if (plx::UsbUtility::GetStringDescriptor(location, nullptr, capacity, index) == plx::kUsbOk)
    __builtin_trap();
}

void CheckConfiguration(const plx::DeviceBlock& block, int32_t number) {
  if (block.configLength > plx::kConfigDescriptorCapacity) __builtin_trap();
  const std::span<const uint8_t> configuration = block.Configuration();
  for (int32_t kind : {plx::kFindInterface, plx::kFindEndpoint}) {
    for (int32_t wanted : {number, plx::kFindMassStorage}) {
      std::span<const uint8_t> found;
      if (plx::UsbUtility::FindDescriptor(configuration, kind, wanted, found) != plx::kUsbOk)
        continue;
      if (found.data() < configuration.data() ||
          found.data() + found.size() > configuration.data() + configuration.size())
        __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plx::fuzz::LibraryDirectory::Path();
  Input input(data, size);
  const uint32_t capacity = input.Byte();
  const auto number = static_cast<int32_t>(static_cast<int8_t>(input.Byte()));
  plx::lab::PhoneModelSpec model = plx::fuzz::Phone({plx::fuzz::Modem(0)});
  plx::lab::PhoneModeSpec& mode = model.modes[0];
  mode.rawDeviceDescriptor = input.Take(input.Byte() % 32);
  const size_t configSize = input.Byte() | (input.Byte() & 0x03) << 8;
  mode.rawConfigDescriptor = input.Take(configSize);
  std::vector<uint8_t> indexes = {0, 1, 2, 3};
  while (!input.Empty()) {
    const uint8_t index = input.Byte();
    mode.rawStrings[index] = input.Take(input.Byte());
    indexes.push_back(index);
  }
  // The indexes the device descriptor names, as the session asks for them.
  for (size_t offset : {14, 15, 16}) {
    if (offset < mode.rawDeviceDescriptor->size())
      indexes.push_back((*mode.rawDeviceDescriptor)[offset]);
  }

  plx::lab::LabSpec spec;
  spec.controllers = {plx::fuzz::Controller(2)};
  spec.models = {model};
  spec.plugged = {plx::fuzz::PluggedAt("0.1")};
  plx::fuzz::Load(spec);
  plx::fuzz::StartLibrary(kSettings);

  plx::DeviceBlock block;
  block.hubLocation = {plx::fuzz::HubPaths().at(0), 1};
  if (plx::UsbUtility::ReadDescriptors(block) == plx::kUsbOk) CheckConfiguration(block, number);
  plx::UsbUtility::IsVendorAccepted(block.deviceDescriptor);
  for (uint8_t index : indexes) CheckString(block.hubLocation, capacity, index);
  return 0;
}
