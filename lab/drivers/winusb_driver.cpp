#include "lab/drivers/winusb_driver.h"

namespace plx::lab {

const EndpointSpec* WinUsbDriver::Pipe(uint8_t pipeId) const {
  for (const EndpointSpec& endpoint : endpoints_)
    if (endpoint.address == pipeId) return &endpoint;
  return nullptr;
}

uint32_t WinUsbDriver::PipeTimeout(uint8_t pipeId) const {
  auto it = timeouts_.find(pipeId);
  return it == timeouts_.end() ? 0 : it->second;
}

}  // namespace plx::lab
