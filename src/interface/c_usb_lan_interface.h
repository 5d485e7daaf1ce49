#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interface/c_usb_interface.h"
#include "interface/lan_worker.h"
#include "os/device_stack.h"
#include "os/port.h"

namespace plx {

// Service states of a LAN service entry.
constexpr uint32_t kServiceNotOffered = 0;
constexpr uint32_t kServiceOffered = 1;
constexpr uint32_t kServiceConnected = 3;
constexpr uint32_t kServiceClosed = 4;

// Delay-timer events of the LAN interface. The table event is the
// interface's own: the first read of an RNDIS phone's service table, handed
// to the interface's worker once the session has announced the interface.
constexpr uint32_t kLanRestartEvent = 0;
constexpr uint32_t kLanOpenEvent = 1;
constexpr uint32_t kLanTableEvent = 2;
constexpr uint32_t kLanTableDelayMs = 1;  // as soon as the arrival has been handled

// A service that cannot be connected is tried again in the background this
// many times, each after twice the delay of the one before (the first after
// the "DELAY_TIMER" delay of the open event); then only a host transfer
// tries it, and starts the retries again.
constexpr uint32_t kLanOpenRetries = 4;
// The table of an RNDIS phone that offers nothing is read again on the
// restart timer, after twice the delay each time, up to this.
constexpr uint32_t kLanTableRetryLongestMs = 60000;

// The port of the phone's service table.
constexpr uint16_t kServiceTablePort = 8000;

// Bounds of the waits on the phone that no caller's time-out covers: a
// connect (Windows reports a refused loopback connect only after its own
// retries, about a second) and the service-table exchange. A host
// transfer's connect is bounded by the transfer's time-out as well.
constexpr uint32_t kLanConnectTimeoutMs = 3000;
constexpr uint32_t kServiceTableWaitMs = 2000;
// What DropWaitingInput takes from a stream at most: a phone that never
// stops sending must not hold the command that drops its input.
constexpr uint32_t kDropLimit = 64 * 1024;
// How often a transfer's wait for the phone looks for a stop of the library.
constexpr uint32_t kStopCheckSliceMs = 50;

// The phone's network adapter (RNDIS or the maker's network drivers): the
// phone's TCP services behind it, one per interface type, connected when a
// transfer for the type first comes. Until the adapter and its addresses are
// known, a delay timer retries and the services are announced late. The
// connects and the table's exchange of the timers run on the interface's
// worker, never on the "usb" thread; a host transfer connects on its own
// thread within its time-out.
class CUSBLANInterface : public CUSBInterface,
                         public std::enable_shared_from_this<CUSBLANInterface> {
 public:
  static constexpr size_t kServiceEntries = 12;

  CUSBLANInterface();
  ~CUSBLANInterface() override;

  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  bool GetTypes(std::vector<uint32_t>& types) override;
  // What the service's stream holds unread: the tail of an earlier reply.
  void DropWaitingInput(uint32_t type) override;
  // Each service is a connection of its own: a command waiting on one holds
  // up none on another.
  std::recursive_mutex& CommandLock(uint32_t type) override;
  uint32_t GetProtocolId(uint32_t type) override;
  bool Open(uint32_t type) override;
  void Close(uint32_t type) override;
  bool IsType(uint32_t type) override;
  void Attach(const uint8_t* descriptor, const DeviceEvent* event, const std::string& pidText,
              const HubLocation& location) override;
  void OnDelayTimer(uint32_t event, uint32_t value) override;

  // The phone's IP address in dotted form; empty while it is not known.
  std::string GetDeviceAddress();
  std::string GetHostAddress();
  // The state of the service of `type`; kServiceNotOffered when none has it.
  uint32_t GetServiceState(uint32_t type);

  // Whether a table that the start's enumeration of present phones asked
  // for is still being read: until it has been, the services of the phones
  // present at the start are not all told.
  static bool StartupReadsPending();

 private:
  struct ServiceEntry {
    std::recursive_mutex commandLock;  // one command's exchange at a time; before `lock`
    std::recursive_mutex lock;         // guards socket; held across a transfer and a connect
    // Read without the lock, so that a type lookup never waits for a transfer.
    std::atomic<uint32_t> state{kServiceNotOffered};
    uint32_t type = 0;  // fixed at construction, as is the port
    uint32_t port = 0;
    os::SocketHandle socket = nullptr;  // owned; null while not connected
    // A delay timer that retries the connection is on its way, or its
    // retry runs: a failure meanwhile starts no other.
    std::atomic<bool> retryPending{false};
    std::atomic<uint32_t> retries{0};  // the background retries since a host's failure
  };
  using Step = void (CUSBLANInterface::*)(uint32_t value);

  bool FindAddresses();
  bool FindHostAdapter();
  bool ReadAdapterList();
  void DeriveDeviceAddress();
  bool CheckAddresses();
  void EnableServices();
  bool ReadServiceTable();
  bool ReceiveTableLength(os::SocketHandle socket, uint32_t* length);
  std::vector<char> ReceiveTableText(os::SocketHandle socket, uint32_t length);
  void MarkOfferedPorts(const std::vector<char>& text);
  void EnableServicesFromSettings();
  void RunOnWorker(Step step, uint32_t value);
  void Restart(uint32_t);
  void ReadTableAndAnnounce(uint32_t);
  void EnableAndAnnounce();
  void HoldStartupRead();
  void ReleaseStartupRead();
  os::SocketHandle Connect(uint16_t port, uint32_t timeoutMs);
  ServiceEntry* FindEntry(uint32_t type);
  bool OpenEntry(ServiceEntry& entry, uint32_t timeoutMs);
  void Disconnect(ServiceEntry& entry);
  void RetryOpen(uint32_t type);
  bool TakeRetryConnection(ServiceEntry& entry, os::SocketHandle socket);
  void RetryLater(ServiceEntry& entry);
  void RetryAgainLater(ServiceEntry& entry);
  bool BlanTypeIs(const char* part) const;
  bool IsUsableBlanType() const;
  os::WaitResult WaitForPhone(os::SocketHandle socket, bool forWrite, uint32_t timeoutMs);
  int32_t ReceiveWithin(os::SocketHandle socket, void* buffer, uint32_t capacity,
                        uint32_t timeoutMs);
  uint32_t Stopped(uint32_t* length, uint32_t status);

  // The system's adapter list, replaced at each lookup; hostAdapter_ points
  // into it. These and the fields below are guarded by lock_, which is
  // taken before an entry's lock and never held while waiting for one.
  std::unique_ptr<uint8_t[]> adapterList_;
  uint32_t adapterListSize_ = 0;
  const os::AdapterInfo* hostAdapter_ = nullptr;
  std::string adapterName_;
  std::array<ServiceEntry, kServiceEntries> services_;
  std::string deviceAddress_;
  std::string hostAddress_;
  std::string blanType_;                       // the driver service name of the network device
  std::atomic<bool> holdsStartupRead_{false};  // counted in StartupReadsPending
  std::atomic<uint32_t> tableRereads_{0};      // reads of a table that offered nothing
  LanWorker worker_;  // last: stopped first, before the fields its jobs use go
};

}  // namespace plx
