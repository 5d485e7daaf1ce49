// The lab's device tree: nodes with instance IDs and registry properties,
// and the device interfaces they expose.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lab/lab_driver.h"
#include "lab/text_util.h"
#include "os/device_stack.h"

namespace plx::lab {

struct RegistryValue {
  uint32_t type = os::kRegSz;
  Bytes data;  // as the configuration manager returns it, NULs included

  static RegistryValue Text(const std::string& text);
  static RegistryValue MultiText(const std::vector<std::string>& texts);
};

struct DeviceNode {
  os::DevInst handle = 0;
  std::string instanceId;  // Windows letter case
  os::DevInst parent = 0;
  std::vector<os::DevInst> children;  // in order of creation
  std::map<uint32_t, RegistryValue> properties;
};

struct DeviceInterfaceEntry {
  // \\?\<instance id with # for \>#{class}: lower case as SetupAPI lists it;
  // in the instance ID's own case in device-change messages, as Windows
  // sends it.
  std::string path;
  std::string broadcastPath;
  os::Guid interfaceClass{};
  os::DevInst node = 0;
  std::shared_ptr<LabDriver> driver;
  uint64_t arrival = 0;  // rank in the order of arrival on the machine
};

class DeviceTree {
 public:
  DeviceTree();

  os::DevInst Root() const { return root_; }

  // A new child of `parent`; 0 when the parent does not exist or the
  // instance ID is taken.
  os::DevInst AddNode(os::DevInst parent, const std::string& instanceId);
  void SetProperty(os::DevInst node, uint32_t property, RegistryValue value);

  const DeviceNode* Find(os::DevInst node) const;
  const DeviceNode* FindByInstanceId(std::string_view instanceId) const;  // any case

  // Adds an interface of `interfaceClass` to the node; returns its path.
  const DeviceInterfaceEntry& AddInterface(os::DevInst node, const os::Guid& interfaceClass,
                                           std::shared_ptr<LabDriver> driver);

  // Removes the node and everything below it, children first. The removed
  // interfaces are appended to `removed` in the order they go.
  void RemoveSubtree(os::DevInst node, std::vector<DeviceInterfaceEntry>* removed);

  // Interfaces of the class in the order they arrived; with a node, only
  // that node's. Costs what it returns, not what the machine holds.
  std::vector<const DeviceInterfaceEntry*> InterfacesOf(const os::Guid& interfaceClass,
                                                        os::DevInst onlyNode = 0) const;
  const DeviceInterfaceEntry* FindInterface(std::string_view path) const;  // any case

  // "{class}\NNNN": the next driver key of a setup class.
  std::string NextDriverKey(const os::Guid& setupClass);

  static std::string InterfacePath(std::string_view instanceId, const os::Guid& interfaceClass);
  static std::string BroadcastPath(std::string_view instanceId, const os::Guid& interfaceClass);

 private:
  void RemoveInterfacesOf(os::DevInst node, std::vector<DeviceInterfaceEntry>* removed);

  std::map<os::DevInst, DeviceNode> nodes_;
  // Lower-case instance IDs and paths, so that a lookup does not walk every
  // node of a large machine. A list keeps the entries where they are.
  std::unordered_map<std::string, os::DevInst> nodesById_;
  struct GuidOrder {
    bool operator()(const os::Guid& a, const os::Guid& b) const;
  };
  using EntryPlace = std::list<DeviceInterfaceEntry>::iterator;

  std::list<DeviceInterfaceEntry> interfaces_;
  std::unordered_map<std::string, const DeviceInterfaceEntry*> interfacesByPath_;
  // Indexes kept in step with every add and removal, so that a class or a
  // node lists its interfaces without a walk over the machine's: by class
  // in order of arrival, and by node.
  std::map<os::Guid, std::map<uint64_t, const DeviceInterfaceEntry*>, GuidOrder> byClass_;
  std::unordered_map<os::DevInst, std::vector<EntryPlace>> byNode_;
  uint64_t nextArrival_ = 1;
  std::map<std::string, int> driverCounters_;
  os::DevInst root_ = 0;
  os::DevInst nextHandle_ = 1;
};

}  // namespace plx::lab
