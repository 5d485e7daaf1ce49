// The lab's answer to the IP helper's adapter list: the computer's own
// Ethernet adapter, then the adapter of every phone network function that
// its driver has bound by now.
#include <cstring>
#include <vector>

#include "lab/drivers/network_driver.h"
#include "lab/stack/lab_device_stack.h"

namespace plx::lab {
namespace {

// Always there, as a real computer's wired adapter is: the library must
// pick the phone's by its name.
os::AdapterInfo ComputerAdapter() {
  os::AdapterInfo record;
  std::strcpy(record.adapterName, "{6C1E0C4A-2F0B-4D1E-9B77-1A2B3C4D5E6F}");
  std::strcpy(record.description, "Lab Gigabit Network Connection");
  record.addressCount = 1;
  std::strcpy(record.ipAddresses[0], "10.0.0.5");
  record.dhcpEnabled = true;
  std::strcpy(record.dhcpServer, "10.0.0.1");
  return record;
}

}  // namespace

uint32_t LabDeviceStack::GetAdaptersInfo(os::AdapterInfo* buffer, uint32_t* size) {
  if (size == nullptr) return os::kErrorInvalidParameter;
  std::vector<os::AdapterInfo> records{ComputerAdapter()};
  {
    std::lock_guard lock(mutex_);
    for (const auto& driver : machine_.PresentDrivers()) {
      const auto* network = dynamic_cast<const NetworkDriver*>(driver.get());
      if (network != nullptr && network->Network().Listed()) {
        records.push_back(network->Network().Record());
      }
    }
  }
  const auto needed = static_cast<uint32_t>(records.size() * sizeof(os::AdapterInfo));
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return os::kErrorBufferOverflow;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    buffer[i] = records[i];
    buffer[i].index = static_cast<uint32_t>(i + 1);
    buffer[i].next = i + 1 < records.size() ? &buffer[i + 1] : nullptr;
  }
  return 0;
}

LabError LabDeviceStack::NetworkAddresses(const std::string& port, int usbInterface,
                                          std::string* host, std::string* device) {
  std::lock_guard lock(mutex_);
  LabError error = LabError::kOk;
  PhoneState* phone = machine_.PhoneAt(port, &error);
  if (phone == nullptr) return error;
  auto found = phone->drivers.find(usbInterface);
  const auto* network = found == phone->drivers.end()
                            ? nullptr
                            : dynamic_cast<const NetworkDriver*>(found->second.get());
  if (network == nullptr) return LabError::kNoInterface;
  *host = network->Network().HostAddress();
  *device = network->Network().DeviceAddress();
  return LabError::kOk;
}

}  // namespace plx::lab
