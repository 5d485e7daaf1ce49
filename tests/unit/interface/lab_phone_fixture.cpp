#include "lab_phone_fixture.h"

#include <algorithm>
#include <cctype>

#include "discovery/interface_classes.h"
#include "discovery/usb_utility.h"

namespace plx::test {
namespace {

// P1 is a composite phone: a diagnostic port, an AT modem and a port without
// an interface string; its AT modem knows the modes 3, 22, 24 and 26. S1 is a
// one-function phone whose switch driver also serves the modem class. M1's
// AT modem sits under the modem filter driver.
constexpr char kLabText[] = R"({
  "models": [
    { "name": "P1", "vendorId": "f1a0", "product": "P1", "switchDelayMs": 20,
      "modes": [
        { "mode": 2, "productId": "61fe", "interfaces": [
          { "number": 0, "text": "Diag", "driver": "diag", "classes": ["comport"],
            "endpoints": [ { "address": "81" }, { "address": "01" } ] },
          { "number": 1, "text": "Modem", "driver": "serial", "classes": ["modem"],
            "endpoints": [ { "address": "82" }, { "address": "02" } ] },
          { "number": 2, "driver": "diag", "classes": ["comport"],
            "endpoints": [ { "address": "83" }, { "address": "03" } ] } ] },
        { "mode": 3, "productId": "6103", "interfaces": [
          { "number": 0, "text": "Diag", "driver": "diag", "classes": ["comport"],
            "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] },
        { "mode": 22, "productId": "6122", "interfaces": [] },
        { "mode": 24, "productId": "6124", "interfaces": [] },
        { "mode": 26, "productId": "6126", "interfaces": [] } ] },
    { "name": "S1", "vendorId": "f1a0", "product": "S1", "switchDelayMs": 20,
      "modes": [
        { "mode": 2, "productId": "6202", "interfaces": [
          { "number": 0, "text": "Switch", "driver": "switch", "classes": ["modem", "switch"],
            "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] },
        { "mode": 5, "productId": "6205", "interfaces": [
          { "number": 0, "text": "Switch", "driver": "switch", "classes": ["modem", "switch"],
            "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] },
    { "name": "M1", "vendorId": "f1a0", "product": "M1", "switchDelayMs": 20,
      "modes": [
        { "mode": 2, "productId": "6302", "interfaces": [
          { "number": 0, "text": "Modem", "driver": "serial", "lowerFilters": ["DevArada"],
            "classes": ["modem"], "endpoints": [ { "address": "81" }, { "address": "01" } ] },
          { "number": 1, "text": "Diag", "driver": "diag", "classes": ["comport"],
            "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] },
        { "mode": 3, "productId": "6303", "interfaces": [
          { "number": 1, "text": "Diag", "driver": "diag", "classes": ["comport"],
            "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] } ] } ],
  "plugged": [
    { "port": "0.1", "model": "P1", "mode": 2 },
    { "port": "0.2", "model": "S1", "mode": 2 },
    { "port": "0.3", "model": "M1", "mode": 2 } ]
})";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void LabPhoneTest::SetUp() {
  LibraryTest::SetUp();
  ASSERT_EQ(plx_lab_load_text(kLabText), PLX_LAB_OK);
}

void LabPhoneTest::TearDown() {
  plx_lab_wait_idle(5000);
  plx_lab_clear_faults(nullptr);
  LibraryTest::TearDown();
}

std::string LabPhoneTest::FindPath(const os::Guid& interfaceClass, const std::string& part) {
  for (const std::string& path : UsbUtility::EnumerateInterfaces(interfaceClass)) {
    const std::string lower = Lower(path);
    if (lower.find(part) != std::string::npos) return lower;
  }
  return {};
}

bool LabPhoneTest::Present(const os::Guid& interfaceClass, const std::string& part) {
  return !FindPath(interfaceClass, part).empty();
}

uint8_t LabPhoneTest::StringIndexOf(const std::string& path) {
  DeviceBlock block;
  std::span<const uint8_t> descriptor;
  if (UsbUtility::ReadDeviceBlock(path, block) != kUsbOk) return 0;
  if (UsbUtility::FindDescriptor(block.Configuration(), kFindInterface,
                                 UsbUtility::GetInterfaceNumber(path), descriptor) != kUsbOk) {
    return 0;
  }
  return descriptor[kInterfaceDescriptorString];
}

void LabPhoneTest::AttachTo(CUSBInterface& object, const std::string& path,
                            const os::Guid& interfaceClass) {
  ASSERT_FALSE(path.empty());
  auto block = std::make_unique<DeviceBlock>();
  ASSERT_EQ(UsbUtility::ReadDeviceBlock(path, *block), kUsbOk);
  std::span<const uint8_t> descriptor;
  ASSERT_EQ(UsbUtility::FindDescriptor(block->Configuration(), kFindInterface,
                                       UsbUtility::GetInterfaceNumber(path), descriptor),
            kUsbOk);
  char pid[16];
  std::snprintf(pid, sizeof pid, "pid_%02x%02x", block->deviceDescriptor[11],
                block->deviceDescriptor[10]);

  DeviceEvent event;
  event.deviceId = kTestDeviceId;
  event.devicePath = path;
  event.eventType = kEventArrival;
  event.interfaceClass = ToPlxGuid(interfaceClass);
  object.Attach(descriptor.data(), &event, pid, block->hubLocation);
  blocks_.push_back(std::move(block));
}

}  // namespace plx::test
