// The IP helper's adapter list is the system's: the adapters, their names,
// address texts and DHCP servers may be anything the system holds, and the
// list may grow between the size query and the read. A phone's network
// interface, the library's own on a lab phone's network functions, finds
// its host adapter there and derives its addresses from it; whatever the
// list holds, the walk stays in the list and the addresses it keeps come
// from the adapter it found.
//
// Every address text starts with "127.", so that whatever the library makes
// of it stays on loopback: the lab's other phones are not to be reached, and
// so the RNDIS function's adapter has DHCP off here (an RNDIS phone's
// address is its DHCP server, and the library connects to it at once).
//
// Input: the function (1 byte), the adapters' count in the size query and
// in the read (1 byte), then per adapter: whether it bears the function's
// adapter name, its address count, DHCP, then texts (name, address texts,
// DHCP server) each as a length byte and bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/usb_utility.h"
#include "fuzz_lab.h"
#include "interface/c_usb_lan_interface.h"
#include "library_directory.h"
#include "session/device_event.h"

namespace {

constexpr char kLoopback[] = "127.";
constexpr const char* kServices[] = {"Halvex_NA", "usb_rndis", "Hvx3gdcnet", "netusb"};
constexpr size_t kMostAdapters = 6;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Text(size_t most) {
    const size_t wanted = std::min<size_t>(Byte(), most);
    const size_t n = std::min(wanted, size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The lab, with the adapter list the input gives.
class FuzzedAdapters : public plx::lab::LabDeviceStack {
 public:
  void Set(std::vector<plx::os::AdapterInfo> queried, std::vector<plx::os::AdapterInfo> read) {
    std::lock_guard<std::mutex> hold(lock_);
    queried_ = std::move(queried);
    read_ = std::move(read);
    calls_ = 0;
  }

  // As the system: the size query sees one list, the read the other.
  uint32_t GetAdaptersInfo(plx::os::AdapterInfo* buffer, uint32_t* size) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (size == nullptr) return plx::os::kErrorInvalidParameter;
    const std::vector<plx::os::AdapterInfo>& list = calls_++ == 0 ? queried_ : read_;
    if (list.empty()) return plx::os::kErrorNoData;
    const auto needed = static_cast<uint32_t>(list.size() * sizeof(plx::os::AdapterInfo));
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return plx::os::kErrorBufferOverflow;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      buffer[i] = list[i];
      buffer[i].next = i + 1 < list.size() ? &buffer[i + 1] : nullptr;
    }
    return 0;
  }

 private:
  std::mutex lock_;
  std::vector<plx::os::AdapterInfo> queried_;
  std::vector<plx::os::AdapterInfo> read_;
  int calls_ = 0;
};

FuzzedAdapters& Lab() {
  static FuzzedAdapters* lab = [] {
    auto* made = new FuzzedAdapters;
    std::vector<plx::lab::UsbInterfaceSpec> functions;
    for (uint8_t number = 0; number < std::size(kServices); ++number) {
      plx::lab::UsbInterfaceSpec network;
      network.number = number;
      network.interfaceClass = 0xE0;
      network.function.driver = plx::lab::DriverKind::kNetwork;
      network.function.service = kServices[number];
      network.function.interfaceClasses = {*plx::lab::InterfaceClassByName("ndis")};
      network.function.network.table = plx::lab::TableAnswer::kNone;
      functions.push_back(network);
    }
    plx::lab::LabSpec spec;
    spec.controllers = {plx::fuzz::Controller(2)};
    spec.models = {plx::fuzz::Phone(functions)};
    spec.plugged = {plx::fuzz::PluggedAt("0.1")};
    plx::fuzz::Load(spec, *made);
    return made;
  }();
  return *lab;
}

struct Function {
  std::string path;
  std::string adapterName;  // what follows "}\" in the path
  bool rndis = false;
};

const std::vector<Function>& Functions() {
  static const std::vector<Function> functions = [] {
    Lab();
    std::vector<Function> found;
    for (const std::string& path : plx::fuzz::Paths(*plx::lab::InterfaceClassByName("ndis"))) {
      Function function;
      function.path = path;
      const size_t mark = path.find("}\\{");
      function.adapterName = mark == std::string::npos ? "" : path.substr(mark + 2);
      std::string service;
      plx::UsbUtility::GetDeviceProperty(path, plx::os::kCmDrpService, service);
      function.rndis = service.find("rndis") != std::string::npos;
      found.push_back(function);
    }
    return found;
  }();
  return functions;
}

plx::os::AdapterInfo Adapter(Input& input, const Function& function, uint32_t index) {
  plx::os::AdapterInfo adapter;
  const uint8_t flags = input.Byte();
  const std::string name = input.Text(plx::os::kMaxAdapterNameLength);
  Put(adapter.adapterName, (flags & 1) != 0 ? function.adapterName : name);
  Put(adapter.description, "Fuzzed adapter");
  adapter.index = index;
  adapter.addressCount = 1 + (flags >> 1) % plx::os::kAdapterAddresses;
  for (uint32_t i = 0; i < adapter.addressCount; ++i)
    Put(adapter.ipAddresses[i], kLoopback + input.Text(plx::os::kIpAddressTextSize));
  adapter.dhcpEnabled = (flags & 0x10) != 0 && !function.rndis;
  Put(adapter.dhcpServer, kLoopback + input.Text(plx::os::kIpAddressTextSize));
  return adapter;
}

// Every text of the list starts so; an address made of none would not.
bool FromList(const std::string& address) {
  return address.empty() || address.rfind(kLoopback, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plx::fuzz::LibraryDirectory::Path();
  Input input(data, size);
  const std::vector<Function>& functions = Functions();
  const Function& function = functions.at(input.Byte() % functions.size());
  const uint8_t counts = input.Byte();
  const size_t queried = (counts & 0x0F) % (kMostAdapters + 1);
  const size_t read = (counts >> 4) % (kMostAdapters + 1);
  std::vector<plx::os::AdapterInfo> list;
  for (size_t i = 0; i < std::max(queried, read); ++i)
    list.push_back(Adapter(input, function, static_cast<uint32_t>(i)));
  Lab().Set({list.begin(), list.begin() + queried}, {list.begin(), list.begin() + read});

  // An interface descriptor without a string, as the session hands it over.
  static constexpr uint8_t kDescriptor[9] = {9, 4, 0, 0, 0, 0xE0, 1, 3, 0};
  plx::DeviceEvent event;
  event.devicePath = function.path;
  event.deviceId = 1;
  plx::CUSBLANInterface lan;
  lan.Attach(kDescriptor, &event, "pid_61fe", {});
  const std::string host = lan.GetHostAddress();
  const std::string device = lan.GetDeviceAddress();
  // Both or neither, and only what the list gave.
  if (host.empty() != device.empty()) __builtin_trap();
  if (!FromList(host) || !FromList(device)) __builtin_trap();
  return 0;
}
