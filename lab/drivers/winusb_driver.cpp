#include "lab/drivers/winusb_driver.h"

namespace plx::lab {

const EndpointSpec* WinUsbDriver::Pipe(uint8_t pipeId) const {
  for (const EndpointSpec& endpoint : endpoints_)
    if (endpoint.address == pipeId) return &endpoint;
  return nullptr;
}

uint32_t WinUsbDriver::PipeTimeout(uint8_t pipeId) const {
  auto it = policies_.find(pipeId);
  return it == policies_.end() ? 0 : it->second.timeoutMs;
}

BulkFunction::Excess WinUsbDriver::ExcessOf(uint8_t pipeId) const {
  auto it = policies_.find(pipeId);
  const PipePolicies policies = it == policies_.end() ? PipePolicies{} : it->second;
  if (!policies.allowPartialReads) return BulkFunction::Excess::kFail;
  return policies.autoFlush ? BulkFunction::Excess::kDiscard : BulkFunction::Excess::kKeep;
}

}  // namespace plx::lab
