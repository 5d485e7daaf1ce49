// Creates the device nodes, registry properties, drivers and device
// interfaces of a phone in one mode below its hub, as Windows would: a
// composite parent with one child per USB interface, or a single node.
#pragma once

#include <string>

#include "lab/stack/device_tree.h"
#include "lab_machine.h"

namespace plx::lab {

class PhoneNodes {
 public:
  PhoneNodes(DeviceTree& tree, LabChanges& changes, LabMachine::SwitchScheduler scheduler)
      : tree_(tree), changes_(changes), scheduler_(std::move(scheduler)) {}

  // Fills the phone's node, driver key and drivers; false when the tree
  // refused a node.
  bool Create(PhoneState& phone, const PhoneModeSpec& mode, os::DevInst hubNode,
              const std::string& hubInstanceId, const std::string& location);

  // Hash part of generated instance IDs ("6&1a2b3c4d&0&3").
  static std::string UniqueIdPart(int depth, const std::string& parentId, int index);

 private:
  os::DevInst AddDeviceNode(os::DevInst parent, const std::string& instanceId,
                            const std::string& fallbackId);
  void AddFunction(PhoneState& phone, const UsbInterfaceSpec* usb, const FunctionSpec& function,
                   os::DevInst node);
  void AddDeviceFunction(PhoneState& phone, const FunctionSpec& function);
  void AddDisk(PhoneState& phone, const FunctionSpec& function, os::DevInst usbNode,
               const std::shared_ptr<LabDriver>& driver);
  std::shared_ptr<LabDriver> MakeDriver(const PhoneState& phone, const UsbInterfaceSpec* usb,
                                        const FunctionSpec& function);
  void Expose(os::DevInst node, const std::vector<os::Guid>& classes,
              const std::shared_ptr<LabDriver>& driver);
  void SetCommonProperties(os::DevInst node, const std::string& description,
                           const std::string& service, const os::Guid& setupClass);

  DeviceTree& tree_;
  LabChanges& changes_;
  LabMachine::SwitchScheduler scheduler_;
};

}  // namespace plx::lab
