// The Windows network adapter of a phone's network function and the phone's
// TCP services behind it. The adapter's host address and the phone's device
// address are two loopback addresses of one 127.a.b.0/24 block that this
// lab holds for itself (a guard listener on the device address keeps other
// labs, in other test processes, off the block), so that the addresses obey
// the drivers' rules: an RNDIS phone is the adapter's DHCP server, any
// other sits at the host address with its last octet increased by one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab/lab_layout.h"
#include "lab/network/service_side.h"
#include "lab/network/tcp_service.h"
#include "os/device_stack.h"

namespace plx::lab {

class PhoneNetwork {
 public:
  static constexpr uint16_t kTablePort = 8000;
  // Held on the device address by every lab that uses the block.
  static constexpr uint16_t kGuardPort = 7999;
  static constexpr int kBlockAttempts = 64;

  // The function's driver service (CM_DRP_SERVICE) decides the rule: one
  // that contains "rndis" makes the phone the DHCP server.
  PhoneNetwork(const FunctionSpec& function, std::string description);
  PhoneNetwork(const PhoneNetwork&) = delete;
  PhoneNetwork& operator=(const PhoneNetwork&) = delete;
  ~PhoneNetwork() { Stop(); }

  // Takes a block of addresses and listens there; false when none is free.
  bool Start();
  // The phone leaves: its services stop and their connections close.
  void Stop();

  // The adapter's GUID name in braces, the device interface's reference string.
  const std::string& AdapterName() const { return adapterName_; }
  const std::string& HostAddress() const { return hostAddress_; }
  const std::string& DeviceAddress() const { return deviceAddress_; }
  // Whether the adapter is in the system's list: once it has been bound, its
  // delay after the interface's arrival has passed.
  bool Listed() const;
  os::AdapterInfo Record() const;
  // The phone side of the service on TCP port `port` (one that listens), or
  // null. It lives as long as the network, over every connection.
  ServiceSide* Side(uint32_t port) const;

 private:
  bool StartIn(uint32_t block);
  bool Listen(uint16_t port, TcpService::Serve serve);
  bool ListenUnaccepted(uint16_t port);
  TcpService::Serve TableServe() const;
  // The table service of a phone that starts it late, on a thread that
  // waits for its time or for the phone to leave.
  void StartTableLater();
  void StopTableLater();

  FunctionSpec function_;
  std::string description_;
  bool rndis_ = false;
  bool started_ = false;
  std::string adapterName_;
  std::string hostAddress_;
  std::string deviceAddress_;
  std::string dhcpServer_;
  std::chrono::steady_clock::time_point listedAt_;
  std::chrono::steady_clock::time_point leasedAt_;
  std::mutex servicesLock_;  // guards services_: the late table joins it on its thread
  std::vector<std::unique_ptr<TcpService>> services_;
  // Made with the network, fixed; shared with the connections' threads.
  std::map<uint32_t, std::shared_ptr<ServiceSide>> sides_;
  std::mutex lateLock_;  // guards leaving_
  std::condition_variable lateWake_;
  bool leaving_ = false;
  std::thread lateTable_;
};

}  // namespace plx::lab
