// The lab's machine: PCI host controllers with their root hubs, external
// hubs and phones on ports, kept as device nodes and interfaces in the
// DeviceTree. Every change returns the notifications it causes, in order;
// the caller holds the lab's tree lock and delivers them after releasing it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "descriptor_builder.h"
#include "hub_driver.h"
#include "lab/stack/device_tree.h"
#include "lab_faults.h"
#include "lab_layout.h"
#include "serial_port.h"

namespace plx::lab {

struct LabChange {
  enum class Kind { kArrival, kRemoval, kNodesChanged };
  Kind kind = Kind::kNodesChanged;
  os::Guid interfaceClass{};
  std::string path;  // as the device-change message carries it
};
using LabChanges = std::vector<LabChange>;

enum class LabError {
  kOk,
  kNoPort,
  kPortBusy,
  kPortEmpty,
  kNoModel,
  kNoMode,
  kNoInterface,
  kBufferTooSmall,
  kTimedOut,
};

struct PhoneState {
  int id = 0;
  std::string port;  // "0.3"
  std::shared_ptr<const PhoneModelSpec> model;
  int mode = 0;
  std::string serial;
  bool enumerated = false;  // false while it is off the bus between two modes
  uint64_t generation = 0;  // advanced by every enumeration and disconnection
  os::DevInst node = 0;     // the device node on the port
  DeviceDescriptors descriptors;
  std::string driverKey;
  uint16_t address = 0;
  std::map<int, std::shared_ptr<LabDriver>> drivers;  // by USB interface number
};

struct PortState {
  enum class Kind { kEmpty, kHub, kPhone };
  Kind kind = Kind::kEmpty;
  int index = -1;  // hub index or phone ID
};

struct HubState {
  std::string path;  // "0" for root hub 0, "0.2" for a hub on its port 2
  bool root = true;
  uint8_t speed = 2;  // of the controller: 2 high, 1 full
  os::DevInst node = 0;
  std::string driverKey;
  uint16_t address = 0;
  DeviceDescriptors descriptors;  // external hubs only
  std::vector<PortState> ports;   // [0] unused; 1..port count
  std::shared_ptr<HubDriver> driver;
};

class LabMachine : public HubBackplane {
 public:
  // Asks for a phone's switch to `mode`; false when it has no such mode. The
  // phone's drivers call it with their own lock held, and it takes no lock
  // of the machine.
  using SwitchScheduler = std::function<bool(int phoneId, int mode)>;
  // Switches phone `phoneId` to `mode` (a mode it has) `delayMs` from now,
  // unless it has left its enumeration `generation` by then.
  using SwitchStarter =
      std::function<void(int phoneId, uint64_t generation, int mode, uint32_t delayMs)>;

  LabMachine(DeviceTree& tree, LabFaults& faults, SwitchStarter starter);

  // Builds a validated spec: controllers, hubs, then the phones plugged.
  LabChanges Build(const LabSpec& spec);
  // Removes everything but the tree's root.
  LabChanges Clear();

  LabError Plug(const std::string& port, const std::string& model, int mode,
                const std::string& serial, LabChanges* changes);
  LabError Unplug(const std::string& port, LabChanges* changes);
  // The phone leaves the bus (the first half of a mode switch), and comes
  // back in `mode`. Both do nothing when the phone's generation moved on.
  LabChanges Disconnect(int phoneId, uint64_t generation);
  LabChanges Reconnect(int phoneId, uint64_t generation, int mode);

  // The drivers of the phones on the bus now.
  std::vector<std::shared_ptr<LabDriver>> PresentDrivers() const;
  PhoneState* Phone(int id);
  // The phone on the bus now is asked to switch, as its drivers ask.
  bool RequestSwitch(const PhoneState& phone, int mode) const;
  PhoneState* PhoneAt(const std::string& port, LabError* error);
  // The driver of the function on USB interface `usbInterface` of the phone
  // on `port`, present now; null (kNoInterface) when there is none.
  std::shared_ptr<LabDriver> FunctionAt(const std::string& port, int usbInterface, LabError* error);
  const std::string& ProgramFiles() const { return programFiles_; }
  const std::string& SystemDirectory() const { return systemDirectory_; }

  int PortCount(int hub) const override;
  HubPortView Port(int hub, int port) const override;
  uint32_t HubFault(int hub, int port, uint32_t code) const override;
  uint32_t HubDelayMs(int hub) const override;
  bool StringMissing(int hub, int port, uint8_t index) const override;

 private:
  bool ResolvePort(const std::string& path, int* hub, int* port) const;
  int AddRootHub(const ControllerSpec& spec, os::DevInst controller, LabChanges& changes);
  void AddHub(int parentHub, const HubSpec& spec, LabChanges& changes);
  int NewHub(const std::string& path, bool root, uint8_t speed, int portCount);
  void Enumerate(PhoneState& phone, LabChanges& changes);
  // What the drivers of the phone's present enumeration call to switch it:
  // the model and the generation are fixed for their lifetime.
  SwitchScheduler SchedulerOf(const PhoneState& phone) const;
  void RemoveNode(os::DevInst node, LabChanges& changes);
  std::string HubLocationText(int hub, int port) const;

  DeviceTree& tree_;
  LabFaults& faults_;
  SwitchStarter starter_;
  std::string programFiles_;
  std::string systemDirectory_ = "C:\\Windows\\system32";
  std::string hubService_;  // CM_DRP_SERVICE of the hubs
  std::vector<HubState> hubs_;
  std::vector<int> rootHubs_;  // hub indexes by root number
  std::vector<os::DevInst> controllers_;
  os::DevInst pciBus_ = 0;
  std::map<int, PhoneState> phones_;
  std::vector<std::shared_ptr<const PhoneModelSpec>> models_;
  int nextPhoneId_ = 1;
  uint16_t nextAddress_ = 1;
};

}  // namespace plx::lab
