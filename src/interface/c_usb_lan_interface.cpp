#include "interface/c_usb_lan_interface.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/settings.h"
#include "core/supervisor.h"
#include "discovery/usb_monitor_thread.h"
#include "discovery/usb_utility.h"
#include "interface/service_table_text.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_lan";
constexpr char kLanSection[] = "USBLAN";

struct ServiceSlot {
  uint32_t type;
  uint32_t port;
};
// The services a phone may offer, by interface type and TCP port; the
// entries after these stay empty.
constexpr ServiceSlot kServiceSlots[] = {
    {2, 11000}, {1003, 11002}, {1004, 11003}, {16, 11005},
    {3, 11006}, {4, 11007},    {21, 11008},   {22, 11009},
};

// Driver service names of the network drivers whose adapters lead to a phone.
constexpr const char* kUsableBlanTypes[] = {"rndis", "Halvex_NA", "Vuvovurida", "Hvx3gdcnet"};
constexpr char kRndis[] = "rndis";

// The adapter's GUID name follows the interface class in the device path.
constexpr size_t kAdapterNameSearchStart = 50;
constexpr char kAdapterNameMark[] = "}\\{";

constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kQcType = 21;
constexpr uint32_t kDaduProtocolId = 1;
constexpr uint32_t kQcProtocolId = 4;

constexpr uint32_t kLastOctetLimit = 255;
constexpr size_t kDropChunk = 4096;

constexpr char kUsbThread[] = "usb";

// The first table reads of the phones present at the start, not ended yet.
std::atomic<uint32_t> startupReads{0};

// Whether the "usb" thread is still announcing the phones present at the
// start (Attach runs on that thread).
bool TellingStartup() {
  std::shared_ptr<WorkerThread> usb = Supervisor::Instance().GetThreadMgr().Find(kUsbThread);
  const auto* monitor = dynamic_cast<const USBMonitorThread*>(usb.get());
  return monitor != nullptr && !monitor->StartupTold();
}

bool IsValidAddress(const std::string& address) {
  return !address.empty() && address != "255.255.255.255" && address != "0.0.0.0";
}

// The host's address with its last octet increased by one, 255 going to 0
// with no carry into the octet before.
std::string NextAddress(const std::string& host) {
  const size_t dot = host.rfind('.');
  const std::string head = dot == std::string::npos ? std::string() : host.substr(0, dot + 1);
  const uint32_t last = static_cast<uint32_t>(Settings::ToInt(host.substr(head.size())));
  return head + std::to_string(last >= kLastOctetLimit ? 0 : last + 1);
}

template <size_t N>
std::string TextOf(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// `delay` doubled `times` times, at most `longest` (within a timer's range).
uint32_t BackOff(uint32_t delay, uint32_t times, uint32_t longest = 0x7FFFFFFF) {
  const uint64_t doubled = static_cast<uint64_t>(delay) << std::min<uint32_t>(times, 31);
  return static_cast<uint32_t>(std::min<uint64_t>(doubled, longest));
}

uint32_t Remaining(uint32_t start, uint32_t bound) {
  const uint32_t waited = os::TickCount() - start;
  return waited < bound ? bound - waited : 0;
}

}  // namespace

CUSBLANInterface::CUSBLANInterface() {
  for (size_t i = 0; i < std::size(kServiceSlots); ++i) {
    services_[i].type = kServiceSlots[i].type;
    services_[i].port = kServiceSlots[i].port;
  }
}

CUSBLANInterface::~CUSBLANInterface() {
  ReleaseStartupRead();
  Close(0);
}

bool CUSBLANInterface::StartupReadsPending() { return startupReads.load() != 0; }

void CUSBLANInterface::HoldStartupRead() {
  if (!TellingStartup() || holdsStartupRead_.exchange(true)) return;
  ++startupReads;
}

void CUSBLANInterface::ReleaseStartupRead() {
  if (holdsStartupRead_.exchange(false)) --startupReads;
}

// --- Attach and the addresses -------------------------------------------------

void CUSBLANInterface::Attach(const uint8_t* descriptor, const DeviceEvent* event,
                              const std::string& pidText, const HubLocation& location) {
  PLX_ASSERT(descriptor != nullptr);
  PLX_ASSERT(event != nullptr);
  if (event == nullptr) return;
  PLX_ASSERT(event->deviceId != kNoDeviceId);
  devicePath_ = event->devicePath;
  deviceId_ = event->deviceId;
  descriptor_ = descriptor;
  m_strPID = pidText;
  // String 0 is the language list, not a text.
  if (descriptor_ != nullptr && descriptor_[kInterfaceDescriptorString] != 0) {
    ReadInterfaceString(location);
  }
  if (!FindAddresses()) {
    StartDelayTimer(kLanRestartEvent, 0);
    return;
  }
  bool rndis;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    rndis = BlanTypeIs(kRndis);
  }
  // The table is read on the worker, once the session has announced this
  // interface (the timer fires after the arrival's handling): the services
  // it offers are then announced once, by the worker.
  if (rndis) {
    HoldStartupRead();
    StartDelayTimer(kLanTableEvent, 0, kLanTableDelayMs);
  } else {
    EnableServicesFromSettings();
  }
}

bool CUSBLANInterface::BlanTypeIs(const char* part) const {
  return blanType_.find(part) != std::string::npos;
}

bool CUSBLANInterface::IsUsableBlanType() const {
  for (const char* type : kUsableBlanTypes) {
    if (BlanTypeIs(type)) return true;
  }
  return false;
}

bool CUSBLANInterface::FindAddresses() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  UsbUtility::GetDeviceProperty(devicePath_, os::kCmDrpService, blanType_);
  PLX_LOG_INFO(deviceId_, "BLAN type = (%s)", blanType_.c_str());
  if (!IsUsableBlanType() || !FindHostAdapter()) return false;
  hostAddress_ = hostAdapter_->addressCount > 0 ? TextOf(hostAdapter_->ipAddresses[0]) : "";
  DeriveDeviceAddress();
  return CheckAddresses();
}

bool CUSBLANInterface::FindHostAdapter() {
  const size_t mark = devicePath_.find(kAdapterNameMark, kAdapterNameSearchStart);
  adapterName_ = mark == std::string::npos ? std::string() : devicePath_.substr(mark + 2);
  hostAdapter_ = nullptr;
  if (!ReadAdapterList()) return false;
  for (auto* adapter = reinterpret_cast<const os::AdapterInfo*>(adapterList_.get());
       adapter != nullptr; adapter = adapter->next) {
    if (EqualsNoCase(TextOf(adapter->adapterName), adapterName_)) {
      hostAdapter_ = adapter;
      return true;
    }
  }
  PLX_LOG_ERROR(deviceId_, "Failed to get host adaptor");
  return false;
}

// The size first, then the list into a buffer of that size.
bool CUSBLANInterface::ReadAdapterList() {
  adapterList_.reset();
  adapterListSize_ = 0;
  uint32_t size = 0;
  if (os::Devices().GetAdaptersInfo(nullptr, &size) != os::kErrorBufferOverflow ||
      size < sizeof(os::AdapterInfo)) {
    PLX_LOG_ERROR(deviceId_, "Failed to get host adaptor");
    return false;
  }
  adapterList_.reset(new (std::nothrow) uint8_t[size]);
  if (!adapterList_) {
    PLX_LOG_ERROR(deviceId_, "Memory error");
    return false;
  }
  adapterListSize_ = size;
  if (os::Devices().GetAdaptersInfo(reinterpret_cast<os::AdapterInfo*>(adapterList_.get()),
                                    &size) != 0) {
    adapterList_.reset();
    adapterListSize_ = 0;
    PLX_LOG_ERROR(deviceId_, "Failed to get host adaptor");
    return false;
  }
  return true;
}

// An RNDIS phone is the adapter's DHCP server; the maker's drivers put the
// phone right above the host.
void CUSBLANInterface::DeriveDeviceAddress() {
  if (!BlanTypeIs(kRndis)) {
    deviceAddress_ = NextAddress(hostAddress_);
    return;
  }
  if (hostAdapter_->dhcpEnabled) deviceAddress_ = TextOf(hostAdapter_->dhcpServer);
}

bool CUSBLANInterface::CheckAddresses() {
  if (IsValidAddress(deviceAddress_) && IsValidAddress(hostAddress_)) {
    PLX_LOG_INFO(deviceId_, "Get IP, device = (%s), host = (%s)", deviceAddress_.c_str(),
                 hostAddress_.c_str());
    return true;
  }
  PLX_LOG_ERROR(deviceId_, "Invalid IP, device = (%s), host = (%s)", deviceAddress_.c_str(),
                hostAddress_.c_str());
  deviceAddress_.clear();
  hostAddress_.clear();
  return false;
}

std::string CUSBLANInterface::GetDeviceAddress() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return deviceAddress_;
}

std::string CUSBLANInterface::GetHostAddress() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return hostAddress_;
}

// --- The services the phone offers ---------------------------------------------

void CUSBLANInterface::EnableServices() {
  bool rndis;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    rndis = BlanTypeIs(kRndis);
  }
  if (rndis && ReadServiceTable()) return;
  EnableServicesFromSettings();
}

// A length word, then that many bytes of text naming the ports as "#port".
bool CUSBLANInterface::ReadServiceTable() {
  os::UniqueSocket socket(Connect(kServiceTablePort, kLanConnectTimeoutMs));
  if (!socket) return false;
  uint32_t length = 0;
  if (!ReceiveTableLength(socket.get(), &length)) return false;
  PLX_LOG_INFO(deviceId_, "RNDIS service table size = (%d)", static_cast<int>(length));
  if (length > ServiceTableText::kLimit) {
    PLX_LOG_WARNING(deviceId_, "RNDIS service table size (%u) is over %u bytes, reading %u", length,
                    ServiceTableText::kLimit, ServiceTableText::kLimit);
  }
  length = ServiceTableText::BoundedLength(length);
  const std::vector<char> text = ReceiveTableText(socket.get(), length);
  PLX_LOG_INFO(deviceId_, "RNDIS service = (%s)", text.data());
  MarkOfferedPorts(text);
  return true;
}

// TCP may hand the word over in parts; all four bytes within one bound.
bool CUSBLANInterface::ReceiveTableLength(os::SocketHandle socket, uint32_t* length) {
  uint8_t word[4] = {};
  size_t received = 0;
  const uint32_t start = os::TickCount();
  while (received < sizeof word) {
    const int32_t now =
        ReceiveWithin(socket, word + received, static_cast<uint32_t>(sizeof word - received),
                      Remaining(start, kServiceTableWaitMs));
    if (now <= 0) return false;
    received += static_cast<size_t>(now);
  }
  *length = ServiceTableText::DecodeLength(word);
  return true;
}

// Up to `length` bytes, NUL-terminated: what came before the phone closed
// or the bound ran out.
std::vector<char> CUSBLANInterface::ReceiveTableText(os::SocketHandle socket, uint32_t length) {
  std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
  uint32_t received = 0;
  const uint32_t start = os::TickCount();
  while (received < length) {
    const int32_t now = ReceiveWithin(socket, text.data() + received, length - received,
                                      Remaining(start, kServiceTableWaitMs));
    if (now <= 0) break;
    received += static_cast<uint32_t>(now);
  }
  return text;
}

void CUSBLANInterface::MarkOfferedPorts(const std::vector<char>& text) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (uint32_t port : ServiceTableText::Ports(text.data(), text.size())) {
    for (ServiceEntry& entry : services_) {
      if (entry.port != port) continue;
      entry.state = kServiceOffered;
      break;
    }
  }
}

// The port's own key first, then the phone's.
void CUSBLANInterface::EnableServicesFromSettings() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Settings& settings = Supervisor::Instance().GetSettings();
  for (ServiceEntry& entry : services_) {
    if (entry.port == 0) continue;
    const std::string port = std::to_string(entry.port);
    int32_t value = 0;
    settings.GetIntDefault(kLanSection, port, 0, value);
    if (value == 0) settings.GetIntDefault(kLanSection, m_strPID + "." + port, 0, value);
    if (value != 0) entry.state = kServiceOffered;
  }
}

bool CUSBLANInterface::GetTypes(std::vector<uint32_t>& types) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  types.clear();
  for (const ServiceEntry& entry : services_) {
    if (entry.state != kServiceNotOffered) types.push_back(entry.type);
  }
  return !types.empty();
}

bool CUSBLANInterface::IsType(uint32_t type) {
  PLX_ASSERT(type != 0);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const ServiceEntry& entry : services_) {
    if (entry.type == type && entry.state != kServiceNotOffered) return true;
  }
  return false;
}

uint32_t CUSBLANInterface::GetServiceState(uint32_t type) {
  ServiceEntry* entry = FindEntry(type);
  return entry != nullptr ? entry->state.load() : kServiceNotOffered;
}

uint32_t CUSBLANInterface::GetProtocolId(uint32_t type) {
  if (type == kTestCommandType) return kDaduProtocolId;
  if (type == kQcType) return kQcProtocolId;
  return 0;
}

// --- The delay timers ----------------------------------------------------------

// On the "usb" thread, under the session's lock: the work is the worker's.
void CUSBLANInterface::OnDelayTimer(uint32_t event, uint32_t value) {
  if (event == kLanRestartEvent) RunOnWorker(&CUSBLANInterface::Restart, value);
  if (event == kLanOpenEvent) RunOnWorker(&CUSBLANInterface::RetryOpen, value);
  if (event == kLanTableEvent) RunOnWorker(&CUSBLANInterface::ReadTableAndAnnounce, value);
}

// The job holds the object only while it runs, and runs nothing once a stop
// of the library has retired it.
void CUSBLANInterface::RunOnWorker(Step step, uint32_t value) {
  std::weak_ptr<CUSBLANInterface> self = weak_from_this();
  PLX_ASSERT(!self.expired());
  const bool posted = worker_.Post([self, step, value] {
    const std::shared_ptr<CUSBLANInterface> object = self.lock();
    if (!object) return;
    const RunningTransfers::Entry running(object->transfers_, nullptr);
    if (running) (object.get()->*step)(value);
  });
  if (posted) return;
  PLX_LOG_ERROR(deviceId_, "Network worker not started: the timer's work is dropped");
  ReleaseStartupRead();
}

// The services were still missing when the session announced this
// interface: they are announced now.
void CUSBLANInterface::Restart(uint32_t) {
  if (!FindAddresses()) {
    StartDelayTimer(kLanRestartEvent, 0);
    return;
  }
  EnableAndAnnounce();
}

void CUSBLANInterface::ReadTableAndAnnounce(uint32_t) {
  EnableAndAnnounce();
  ReleaseStartupRead();
}

// A phone whose table service was not up yet (or whose table offered
// nothing) is asked again on the restart timer until it offers a service,
// each time after twice the delay before, up to kLanTableRetryLongestMs: a
// late service is found soon, one that never comes costs little.
void CUSBLANInterface::EnableAndAnnounce() {
  EnableServices();
  std::vector<uint32_t> types;
  GetTypes(types);
  for (uint32_t type : types) {
    Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().interfaceArrival,
                                                deviceId_, static_cast<os::LParam>(type), false,
                                                false);
  }
  bool rndis;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    rndis = BlanTypeIs(kRndis);
  }
  if (!types.empty() || !rndis || transfers_.Retired()) return;
  StartDelayTimer(kLanRestartEvent, 0,
                  BackOff(DelayFor(kLanRestartEvent), tableRereads_++, kLanTableRetryLongestMs));
}

// On the worker. The connect holds no lock: a host transfer on the service
// meanwhile connects within its own time-out. A service that a host
// transfer is using is being opened by that transfer, which schedules its
// own retry.
void CUSBLANInterface::RetryOpen(uint32_t type) {
  ServiceEntry* entry = FindEntry(type);
  if (entry == nullptr) return;  // nothing to connect: no retry either
  {
    std::unique_lock<std::recursive_mutex> hold(entry->lock, std::try_to_lock);
    if (!hold.owns_lock() || entry->socket != nullptr) {
      entry->retryPending = false;
      return;
    }
  }
  PLX_LOG_INFO(deviceId_, "Connecting again, port = (%d), retry = (%d)",
               static_cast<int>(entry->port), static_cast<int>(entry->retries.load() + 1));
  os::SocketHandle socket = Connect(static_cast<uint16_t>(entry->port), kLanConnectTimeoutMs);
  if (socket != nullptr) {
    if (!TakeRetryConnection(*entry, socket)) os::CloseSocket(socket);
    entry->retryPending = false;
    return;
  }
  RetryAgainLater(*entry);
}

// A host transfer may have connected meanwhile: the first connection stays.
bool CUSBLANInterface::TakeRetryConnection(ServiceEntry& entry, os::SocketHandle socket) {
  std::unique_lock<std::recursive_mutex> hold(entry.lock, std::try_to_lock);
  if (!hold.owns_lock() || entry.socket != nullptr) return false;
  entry.socket = socket;
  entry.state = kServiceConnected;
  entry.retries = 0;
  return true;
}

// A host transfer's failure: the background retries start again, unless
// they are under way.
void CUSBLANInterface::RetryLater(ServiceEntry& entry) {
  if (entry.retryPending.exchange(true)) return;
  entry.retries = 0;
  StartDelayTimer(kLanOpenEvent, entry.type);
}

void CUSBLANInterface::RetryAgainLater(ServiceEntry& entry) {
  const uint32_t done = ++entry.retries;
  if (transfers_.Retired()) return;
  if (done >= kLanOpenRetries) {
    PLX_LOG_WARNING(deviceId_,
                    "Service on port (%d) not reached after (%d) retries: the next transfer "
                    "tries again",
                    static_cast<int>(entry.port), static_cast<int>(done));
    entry.retryPending = false;
    return;
  }
  StartDelayTimer(kLanOpenEvent, entry.type, BackOff(DelayFor(kLanOpenEvent), done));
}

// --- Connections -----------------------------------------------------------------

CUSBLANInterface::ServiceEntry* CUSBLANInterface::FindEntry(uint32_t type) {
  if (type == 0) return nullptr;
  for (ServiceEntry& entry : services_) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

os::SocketHandle CUSBLANInterface::Connect(uint16_t port, uint32_t timeoutMs) {
  std::string host;
  std::string device;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    host = hostAddress_;
    device = deviceAddress_;
  }
  PLX_ASSERT(IsValidAddress(host));
  PLX_ASSERT(IsValidAddress(device));
  os::SocketHandle socket = os::OpenTcpSocket();
  if (socket == nullptr) {
    PLX_LOG_ERROR(deviceId_, "Unable to create socket. Error = (%d)",
                  static_cast<int>(os::SocketLastError()));
    return nullptr;
  }
  const char* failure = nullptr;
  if (!os::SetSocketLinger(socket, false, 0)) {
    failure = "Failed on setsockopt Error = (%d)";
  } else if (!os::BindSocket(socket, host.c_str(), 0)) {
    failure = "Unable to bind. Error = (%d)";
  } else if (!os::ConnectSocket(socket, device.c_str(), port,
                                std::min(timeoutMs, kLanConnectTimeoutMs))) {
    PLX_LOG_ERROR(deviceId_, "SOCKET connection failed, port = (%d), error = (%d)",
                  static_cast<int>(port), static_cast<int>(os::SocketLastError()));
    os::CloseSocket(socket);
    return nullptr;
  }
  if (failure != nullptr) {
    PLX_LOG_ERROR(deviceId_, failure, static_cast<int>(os::SocketLastError()));
    os::CloseSocket(socket);
    return nullptr;
  }
  PLX_LOG_INFO(deviceId_, "SOCKET connected! port = (%d)", static_cast<int>(port));
  return socket;
}

// The entry's lock is held; on the caller's thread, within `timeoutMs`.
bool CUSBLANInterface::OpenEntry(ServiceEntry& entry, uint32_t timeoutMs) {
  if (entry.socket != nullptr) return true;
  PLX_ASSERT(entry.state != kServiceNotOffered);
  os::SocketHandle socket = Connect(static_cast<uint16_t>(entry.port), timeoutMs);
  if (socket == nullptr) {
    RetryLater(entry);
    return false;
  }
  entry.socket = socket;
  entry.state = kServiceConnected;
  entry.retries = 0;
  return true;
}

// The entry's lock is held. The phone closed or reset the connection: the
// next transfer connects again.
void CUSBLANInterface::Disconnect(ServiceEntry& entry) {
  PLX_LOG_INFO(deviceId_, "Connection lost, port = (%d): the next transfer connects again",
               static_cast<int>(entry.port));
  os::CloseSocket(entry.socket);
  entry.socket = nullptr;
  entry.state = kServiceClosed;
}

bool CUSBLANInterface::Open(uint32_t type) {
  ServiceEntry* entry = FindEntry(type);
  if (entry == nullptr) {
    StartDelayTimer(kLanOpenEvent, type);
    return false;
  }
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  return OpenEntry(*entry, kLanConnectTimeoutMs);
}

// Entries are fixed, so the scan needs no object lock: a Close never waits
// for a transfer while holding it.
void CUSBLANInterface::Close(uint32_t type) {
  for (ServiceEntry& entry : services_) {
    if (entry.type == 0 || (type != 0 && entry.type != type)) continue;
    std::lock_guard<std::recursive_mutex> hold(entry.lock);
    if (entry.socket == nullptr) continue;
    PLX_ASSERT(entry.state != kServiceClosed);
    os::CloseSocket(entry.socket);
    entry.socket = nullptr;
    entry.state = kServiceClosed;
    if (type != 0) return;
  }
}

// --- Transfers -----------------------------------------------------------------

// A type no entry has shares the interface's own lock.
std::recursive_mutex& CUSBLANInterface::CommandLock(uint32_t type) {
  ServiceEntry* entry = FindEntry(type);
  return entry != nullptr ? entry->commandLock : CUSBInterface::CommandLock(type);
}

// Only what has already come, without waiting; a service not connected yet
// has nothing waiting.
void CUSBLANInterface::DropWaitingInput(uint32_t type) {
  ServiceEntry* entry = FindEntry(type);
  if (entry == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  if (entry->socket == nullptr) return;
  uint8_t scrap[kDropChunk];
  for (uint32_t dropped = 0; dropped < kDropLimit;) {
    const int32_t received = os::ReceiveSocket(entry->socket, scrap, sizeof scrap, 0);
    if (received <= 0) return;
    dropped += static_cast<uint32_t>(received);
  }
}

// The wait for the phone, in slices that look for a stop of the library in
// between: a socket has no cancel that ends another thread's select on
// every system, and a close from here would free the handle under the
// waiting thread.
os::WaitResult CUSBLANInterface::WaitForPhone(os::SocketHandle socket, bool forWrite,
                                              uint32_t timeoutMs) {
  const uint32_t start = os::TickCount();
  for (;;) {
    const uint32_t left = Remaining(start, timeoutMs);
    const os::WaitResult result =
        os::WaitSocket(socket, forWrite, std::min(left, kStopCheckSliceMs));
    if (result != os::WaitResult::kTimeout || left <= kStopCheckSliceMs) return result;
    if (transfers_.Retired()) return os::WaitResult::kFailed;
  }
}

// One receive within `timeoutMs`, as ReceiveSocket, whose wait gives way to
// a stop of the library.
int32_t CUSBLANInterface::ReceiveWithin(os::SocketHandle socket, void* buffer, uint32_t capacity,
                                        uint32_t timeoutMs) {
  if (WaitForPhone(socket, false, timeoutMs) != os::WaitResult::kSignaled) return -1;
  return os::ReceiveSocket(socket, buffer, capacity, 0);
}

// A stop of the library has retired the interface: the transfer ends.
uint32_t CUSBLANInterface::Stopped(uint32_t* length, uint32_t status) {
  PLX_LOG_ERROR(deviceId_, "Transfer cancelled: the library stops");
  *length = 0;
  return status;
}

uint32_t CUSBLANInterface::ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                                    uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceReadFailed;
  ServiceEntry* entry = FindEntry(type);
  if (entry == nullptr) {
    StartDelayTimer(kLanOpenEvent, type);
    return kInterfaceConnectFailed;
  }
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  const uint32_t start = os::TickCount();  // the connect's time counts in the time-out
  if (!OpenEntry(*entry, timeoutMs)) return kInterfaceConnectFailed;
  const RunningTransfers::Entry running(transfers_, nullptr);
  if (!running) return Stopped(length, kInterfaceReadFailed);
  if (WaitForPhone(entry->socket, false, Remaining(start, timeoutMs)) !=
      os::WaitResult::kSignaled) {
    if (transfers_.Retired()) return Stopped(length, kInterfaceReadFailed);
    PLX_LOG_ERROR(deviceId_, "Timeout, error = (%d)", static_cast<int>(os::SocketLastError()));
    return kInterfaceReadTimeout;
  }
  const int32_t received = os::ReceiveSocket(entry->socket, buffer, *length, 0);
  if (received <= 0) {
    *length = 0;
    PLX_LOG_ERROR(deviceId_, "Read failed, error = (%d)", static_cast<int>(os::SocketLastError()));
    Disconnect(*entry);
    return kInterfaceReadFailed;
  }
  *length = static_cast<uint32_t>(received);
  return kInterfaceOk;
}

// A write whose wait for room ran out is still tried once, without waiting.
uint32_t CUSBLANInterface::WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                                     uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceWriteFailed;
  ServiceEntry* entry = FindEntry(type);
  if (entry == nullptr) {
    StartDelayTimer(kLanOpenEvent, type);
    return kInterfaceConnectFailed;
  }
  std::lock_guard<std::recursive_mutex> hold(entry->lock);
  const uint32_t start = os::TickCount();  // the connect's time counts in the time-out
  if (!OpenEntry(*entry, timeoutMs)) return kInterfaceConnectFailed;
  const RunningTransfers::Entry running(transfers_, nullptr);
  if (!running) return Stopped(length, kInterfaceWriteFailed);
  uint32_t sendBound = Remaining(start, timeoutMs);
  if (WaitForPhone(entry->socket, true, sendBound) != os::WaitResult::kSignaled) {
    if (transfers_.Retired()) return Stopped(length, kInterfaceWriteFailed);
    PLX_LOG_ERROR(deviceId_, "Timeout, error = (%d)", static_cast<int>(os::SocketLastError()));
    sendBound = 0;
  }
  const int32_t sent = os::SendSocketWithin(entry->socket, data, *length, sendBound);
  if (sent < 0) {
    *length = 0;
    const uint32_t error = os::SocketLastError();
    PLX_LOG_ERROR(deviceId_, "Write failed, error = (%d)", static_cast<int>(error));
    // A window that stayed full is a slow phone, not a lost connection.
    if (error != os::kWsaETimedOut) Disconnect(*entry);
    return kInterfaceWriteFailed;
  }
  *length = static_cast<uint32_t>(sent);
  return kInterfaceOk;
}

}  // namespace plx
