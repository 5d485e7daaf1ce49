// The WinUSB driver bound to a phone's interface: its interface descriptor
// and pipes, the pipes' transfer time-outs, and the phone's function behind
// them. The transfers themselves run through LabWinUsb, the lab's
// winusb.dll. Guarded by the lab's lock.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "lab/drivers/bulk_function.h"
#include "lab/lab_driver.h"
#include "lab/lab_layout.h"

namespace plx::lab {

class WinUsbDriver : public LabDriver {
 public:
  WinUsbDriver(const os::UsbInterfaceDescriptor& descriptor, std::vector<EndpointSpec> endpoints,
               std::unique_ptr<BulkFirmware> firmware)
      : descriptor_(descriptor), endpoints_(std::move(endpoints)), function_(std::move(firmware)) {}

  const os::UsbInterfaceDescriptor& Descriptor() const { return descriptor_; }
  const std::vector<EndpointSpec>& Endpoints() const { return endpoints_; }
  // The endpoint whose address is `pipeId`, or null.
  const EndpointSpec* Pipe(uint8_t pipeId) const;

  // PIPE_TRANSFER_TIMEOUT of a pipe: 0 (none) until set.
  uint32_t PipeTimeout(uint8_t pipeId) const;
  void SetPipeTimeout(uint8_t pipeId, uint32_t ms) { timeouts_[pipeId] = ms; }

  BulkFunction& Function() { return function_; }

 private:
  os::UsbInterfaceDescriptor descriptor_;
  std::vector<EndpointSpec> endpoints_;
  std::map<uint8_t, uint32_t> timeouts_;
  BulkFunction function_;
};

}  // namespace plx::lab
