#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/device_block.h"
#include "session/session.h"
#include "session/usb_session_operations.h"

namespace plx {

class CUSBInterface;

// One phone attached over USB: classifies its device interfaces, keeps one
// interface object per interface and tells the host of each that comes and
// goes. Created by the USB device monitor for the phone's first interface.
class CUSBSession : public Session, public UsbSessionOperations {
 public:
  static constexpr size_t kConfigurationSize = 512;
  static constexpr size_t kDeviceDescriptorSize = 18;

  CUSBSession(const DeviceEvent& event, const DeviceBlock& block);
  ~CUSBSession() override;

  bool OnInterfaceArrival(DeviceEvent* event) override;
  uint32_t OnInterfaceRemoval(DeviceEvent* event) override;
  std::shared_ptr<CInterface> GetInterface(uint32_t interfaceType) override;
  std::shared_ptr<CInterface> FindInterface(const std::string& devicePath) override;
  std::vector<std::shared_ptr<CInterface>> GetInterfaces() override;
  std::string GetDeviceKey() override { return deviceKey_; }
  std::string GetPidText() override { return pidText_; }
  void OnTimer(PostponedEvent* event) override;

  uint32_t SwitchModeAll(uint32_t mode) override;
  uint32_t GetDeviceInfo(DeviceInfo* record) override;
  uint32_t GetNetworkTypes(InterfaceTypeList* record) override;
  // Fixed at construction: no lock needed.
  HubLocation GetHubLocation() const override { return {hubPath_, hubPort_}; }
  void GetSwitchConfig(uint32_t& autoSwitch, uint32_t& msdConfiguration);

  std::shared_ptr<CUSBInterface> CreateInterface(DeviceEvent* event);

 private:
  std::shared_ptr<CUSBInterface> Classify(const DeviceEvent& event);
  std::shared_ptr<CUSBInterface> ClassifyAdb(const DeviceEvent& event);
  void ReadText(std::string& text, uint8_t index, const char* line);
  void ReadProductText();
  void ReadNetworkAddress();
  std::string LowerProductText();
  bool HoldsPath(const std::string& devicePath);
  void PostForEachType(uint32_t message, CUSBInterface& object);
  void SendNotification(DeviceEvent* event);
  uint16_t TotalConfigurationLength() const;
  uint8_t DeclaredInterfaceCount() const;

  // The session owns its objects; a host call may share one for its length.
  std::vector<std::shared_ptr<CUSBInterface>> interfaces_;
  // Paths of the phone's interfaces that arrived but got no object.
  std::vector<std::string> unboundPaths_;
  std::recursive_mutex lock_;  // guards the two above and the texts below
  std::string hubPath_;
  int32_t hubPort_ = -1;
  uint32_t switchType_ = 0;
  // As read from the hub; interface objects point into it for their life.
  uint8_t configuration_[kConfigurationSize] = {};
  uint32_t configurationLength_ = 0;  // bytes of configuration_ that were read
  uint8_t deviceDescriptor_[kDeviceDescriptorSize] = {};
  std::string configurationText_;
  std::string manufacturerText_;
  std::string serialText_;
  std::string networkAddressText_;
  uint32_t autoSwitch_ = 0;
  uint32_t msdConfiguration_ = 0;
  std::string pidText_;
  std::string deviceKey_;
};

}  // namespace plx
