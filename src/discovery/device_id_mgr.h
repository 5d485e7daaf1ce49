// Topology IDs of the USB ports and the device IDs of the phones on them.
//
// Locks: the hub lock (hubTids_, rootCounter_, hostControllers_, slots_) is
// taken before the map lock (deviceIds_, serialIds_); nothing takes them in
// the other order, and neither is held while the SessionMgr's list lock is
// taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result_codes.h"
#include "discovery/device_block.h"
#include "discovery/hub_location.h"
#include "session/device_event.h"

namespace plx {

// Allocation modes.
constexpr int32_t kIdModeConfigured = 2;    // by TID from the shared configuration file
constexpr int32_t kIdModeGiven = 0x10;      // the ID the event carries
constexpr int32_t kIdModeSmart = 0x15;      // by TID from the host controllers' port layout
constexpr int32_t kIdModeSerial = 0x1E;     // by serial number
constexpr int32_t kIdModeFirstFree = 0x20;  // the live session's, else the lowest free

constexpr Result kIdMgrInitFailed = 5;
constexpr uint16_t kMaxAllocatedId = 999;

// One USB host controller with its root hub.
struct HostControllerRecord {
  std::string rootTid;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;  // the sort key
  uint32_t subsystemId = 0;
  uint32_t revision = 0;
  uint32_t bus = 0;
  uint32_t deviceNumber = 0;  // the PCI slot
  uint32_t function = 0;
  uint32_t portCount = 0;
  uint32_t highSpeed = 0;  // 1 for an EHCI controller
};

class DeviceIDMgr {
 public:
  Result Init(int32_t option);
  void Uninit();
  // Also stores the ID in event.deviceId; kNoDeviceId for none.
  uint16_t Allocate(DeviceEvent& event, const DeviceBlock& block);

  uint32_t AssignHubTid(const std::string& hubPath);
  bool EnumerateHubs();
  uint32_t OnHubEvent(const std::string& hubPath, bool removed);
  // A hub without a TID is asked for one again first (see AssignHubTid).
  bool MakeDeviceTid(const HubLocation& location, std::string& tid);
  // Whether the hub of that lower-case path is present and has its TID: the
  // hub arrivals and removals keep this in step with the system.
  bool IsKnownHub(const std::string& hubPath);
  // A copy of every hub path with its TID, for the topology queries of hosts.
  std::vector<std::pair<std::string, std::string>> HubTids();

  int32_t GetMode() const { return idMode_; }

  static bool ReadHostControllerInfo(const std::string& controllerId, HostControllerRecord& record);

 private:
  // Empties the maps and sets whether events may be learned from.
  void Forget(bool running);
  // Between a stop and the next start, and for a worker that a stop gave up
  // on, nothing is learned or allocated.
  bool Refused() const;
  bool BuildConfigPath();
  // One port's line of the shared configuration file, the later of two.
  struct ConfiguredEntry {
    std::string tid;
    std::string text;  // the value up to its first comma
    int32_t id = 0;    // 0 without a comma
  };
  bool LoadConfiguredDeviceId();
  std::vector<ConfiguredEntry> ReadConfiguredEntries() const;
  void SmartAllocation();
  uint32_t AssignRootHubTid(const std::string& hubPath, const std::string& controllerId);
  uint32_t AssignExternalHubTid(const std::string& hubPath, const std::string& parentId);
  bool GetRootTid(const std::string& controllerId, std::string& tid);
  bool AddHostController(const std::string& controllerId, const std::string& rootHubPath,
                         const std::string& rootTid);
  void RemoveHub(const std::string& hubPath);
  bool LookUpPortTid(const std::string& hubPath, int32_t port, std::string& tid);
  uint16_t AllocateMapped(const std::string& tid);
  uint16_t AllocateBySerial(const DeviceBlock& block);
  uint16_t AllocateDefault(const std::string& tid);
  uint16_t LowestUnmappedId() const;

  std::string configPath_;  // set by Init in mode 2
  int32_t idMode_ = kIdModeFirstFree;

  std::recursive_mutex hubLock_;
  std::unordered_map<std::string, std::string> hubTids_;  // lower-case hub path -> TID
  std::vector<HostControllerRecord> hostControllers_;     // sorted by device ID; mode 21
  uint32_t rootCounter_ = 0;
  std::atomic<bool> running_{false};  // written under both locks
  std::vector<uint32_t> slots_;       // PCI device numbers, first appearance; mode 21

  std::recursive_mutex mapLock_;
  std::map<std::string, uint16_t> deviceIds_;  // TID -> device ID
  std::unordered_map<std::string, uint16_t> serialIds_;
};

}  // namespace plx
