#include "lab/network/phone_network.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "lab/network/service_firmware.h"

namespace plx::lab {
namespace {

constexpr uint32_t kBlocks = 254 * 256;  // 127.1.0.0/24 to 127.254.255.0/24
constexpr uint8_t kRndisDeviceOctet = 200;
constexpr uint8_t kOtherServerOctet = 254;
constexpr char kNoAddress[] = "0.0.0.0";
constexpr char kNoServer[] = "255.255.255.255";

std::mt19937& Random() {
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

std::string AddressIn(uint32_t block, uint8_t octet) {
  char text[32];
  std::snprintf(text, sizeof text, "127.%u.%u.%u", 1 + block / 256 % 254, block % 256,
                static_cast<unsigned>(octet));
  return text;
}

std::string NewAdapterName() {
  std::uniform_int_distribution<uint32_t> word;
  const uint32_t a = word(Random()), b = word(Random()), c = word(Random()), d = word(Random());
  char text[48];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%04X%08X}", a, b >> 16, b & 0xFFFF,
                c >> 16, c & 0xFFFF, d);
  return text;
}

template <size_t N>
void CopyText(char (&to)[N], const std::string& from) {
  const size_t length = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), length);
  to[length] = '\0';
}

}  // namespace

PhoneNetwork::PhoneNetwork(const FunctionSpec& function, std::string description)
    : function_(function),
      description_(std::move(description)),
      rndis_(function.service.find("rndis") != std::string::npos),
      adapterName_(NewAdapterName()) {
  for (const NetworkServiceSpec& service : function_.network.services) {
    if (service.kind != ServiceKind::kRefuse)
      sides_.emplace(service.port, std::make_shared<ServiceSide>());
  }
}

ServiceSide* PhoneNetwork::Side(uint32_t port) const {
  auto it = sides_.find(port);
  return it == sides_.end() ? nullptr : it->second.get();
}

bool PhoneNetwork::Start() {
  const auto now = std::chrono::steady_clock::now();
  listedAt_ = now + std::chrono::milliseconds(function_.network.adapterDelayMs);
  leasedAt_ = now + std::chrono::milliseconds(function_.network.leaseDelayMs);
  std::uniform_int_distribution<uint32_t> pick(0, kBlocks - 1);
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    if (StartIn(pick(Random()))) {
      started_ = true;
      return true;
    }
    Stop();
  }
  return false;
}

// The rules of the drivers decide where the phone sits in the block.
bool PhoneNetwork::StartIn(uint32_t block) {
  const NetworkSpec& network = function_.network;
  hostAddress_ = AddressIn(block, network.hostOctet);
  const uint8_t next = network.hostOctet == 255 ? 0 : network.hostOctet + 1;
  deviceAddress_ = AddressIn(block, rndis_ ? kRndisDeviceOctet : next);
  dhcpServer_ = !network.dhcp ? "" : rndis_ ? deviceAddress_ : AddressIn(block, kOtherServerOctet);
  if (!Listen(kGuardPort, nullptr)) return false;
  if (network.table != TableAnswer::kNone && network.tableDelayMs == 0 &&
      !Listen(kTablePort, TableServe())) {
    return false;
  }
  for (const NetworkServiceSpec& service : network.services) {
    if (service.kind == ServiceKind::kRefuse) continue;
    if (service.kind == ServiceKind::kUnaccepted) {
      if (!ListenUnaccepted(service.port)) return false;
      continue;
    }
    const FunctionSpec& function = function_;
    const ServiceKind kind = service.kind;
    std::shared_ptr<ServiceSide> side = sides_.at(service.port);
    if (!Listen(service.port, [function, kind, side](LoopbackConnection& connection,
                                                     const std::atomic<bool>& stopping) {
          auto responder = MakeServiceResponder(kind, function);
          ServeStream(connection, stopping, responder.get(), side.get());
        })) {
      return false;
    }
  }
  if (network.table != TableAnswer::kNone && network.tableDelayMs != 0) StartTableLater();
  return true;
}

TcpService::Serve PhoneNetwork::TableServe() const {
  return [network = function_.network](LoopbackConnection& connection,
                                       const std::atomic<bool>& stopping) {
    ServeServiceTable(connection, stopping, network);
  };
}

bool PhoneNetwork::Listen(uint16_t port, TcpService::Serve serve) {
  auto service = std::make_unique<TcpService>();
  if (!serve) {
    serve = [](LoopbackConnection&, const std::atomic<bool>&) {};
  }
  if (!service->Start(deviceAddress_, port, std::move(serve))) return false;
  std::lock_guard<std::mutex> hold(servicesLock_);
  services_.push_back(std::move(service));
  return true;
}

bool PhoneNetwork::ListenUnaccepted(uint16_t port) {
  auto service = std::make_unique<TcpService>();
  if (!service->StartUnaccepted(deviceAddress_, port)) return false;
  std::lock_guard<std::mutex> hold(servicesLock_);
  services_.push_back(std::move(service));
  return true;
}

// The block is this lab's (its guard holds it), so port 8000 is still free
// when the time comes.
void PhoneNetwork::StartTableLater() {
  const auto due =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(function_.network.tableDelayMs);
  leaving_ = false;
  lateTable_ = std::thread([this, due] {
    std::unique_lock<std::mutex> hold(lateLock_);
    if (lateWake_.wait_until(hold, due, [this] { return leaving_; })) return;
    Listen(kTablePort, TableServe());
  });
}

void PhoneNetwork::StopTableLater() {
  {
    std::lock_guard<std::mutex> hold(lateLock_);
    leaving_ = true;
  }
  lateWake_.notify_all();
  if (lateTable_.joinable()) lateTable_.join();
}

void PhoneNetwork::Stop() {
  StopTableLater();
  std::vector<std::unique_ptr<TcpService>> services;
  {
    std::lock_guard<std::mutex> hold(servicesLock_);
    services.swap(services_);
  }
  for (auto& service : services) service->Stop();
  started_ = false;
}

bool PhoneNetwork::Listed() const {
  return started_ && std::chrono::steady_clock::now() >= listedAt_;
}

// Before its lease the adapter has no address, and no server answered.
os::AdapterInfo PhoneNetwork::Record() const {
  const bool leased = std::chrono::steady_clock::now() >= leasedAt_;
  os::AdapterInfo record;
  CopyText(record.adapterName, adapterName_);
  CopyText(record.description, description_);
  record.addressCount = 1;
  CopyText(record.ipAddresses[0], leased ? hostAddress_ : kNoAddress);
  record.dhcpEnabled = function_.network.dhcp;
  CopyText(record.dhcpServer, leased || !function_.network.dhcp ? dhcpServer_ : kNoServer);
  return record;
}

}  // namespace plx::lab
