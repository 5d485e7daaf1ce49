// The WinUSB driver bound to a phone's interface: its interface descriptor
// and pipes, the pipes' policies, and the phone's function behind them. The
// transfers themselves run through LabWinUsb, the lab's winusb.dll. Guarded
// by the lab's lock.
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
      : descriptor_(descriptor),
        endpoints_(std::move(endpoints)),
        function_(std::move(firmware), BulkFunction::InMaxPacketOf(endpoints_)) {}

  const os::UsbInterfaceDescriptor& Descriptor() const { return descriptor_; }
  const std::vector<EndpointSpec>& Endpoints() const { return endpoints_; }
  // The endpoint whose address is `pipeId`, or null.
  const EndpointSpec* Pipe(uint8_t pipeId) const;

  // PIPE_TRANSFER_TIMEOUT of a pipe: 0 (none) until set.
  uint32_t PipeTimeout(uint8_t pipeId) const;
  void SetPipeTimeout(uint8_t pipeId, uint32_t ms) { policies_[pipeId].timeoutMs = ms; }
  // ALLOW_PARTIAL_READS (TRUE until set) and AUTO_FLUSH (FALSE until set).
  void SetAllowPartialReads(uint8_t pipeId, bool allow) {
    policies_[pipeId].allowPartialReads = allow;
  }
  void SetAutoFlush(uint8_t pipeId, bool flush) { policies_[pipeId].autoFlush = flush; }
  // What a read on the pipe does with a packet larger than the room left:
  // WinUSB asks the device for whole packets, so without partial reads the
  // read fails, with them the excess is kept for the next read, or dropped
  // when AUTO_FLUSH is set too.
  BulkFunction::Excess ExcessOf(uint8_t pipeId) const;

  BulkFunction& Function() { return function_; }
  PhoneSide* Side(uint32_t service) override { return service == 0 ? &function_ : nullptr; }

 private:
  struct PipePolicies {
    uint32_t timeoutMs = 0;
    bool allowPartialReads = true;
    bool autoFlush = false;
  };

  os::UsbInterfaceDescriptor descriptor_;
  std::vector<EndpointSpec> endpoints_;
  std::map<uint8_t, PipePolicies> policies_;
  BulkFunction function_;
};

}  // namespace plx::lab
