#pragma once

#include <cstdint>
#include <string>

#include "interface/c_usb_interface.h"
#include "interface/unique_device_handle.h"

namespace plx {

// Interface type of the QC diagnostic port and the protocol it carries.
constexpr uint32_t kQcDiagnosticType = 21;
constexpr uint32_t kQcProtocolId = 4;

// I/O control of the maker's modem filter driver: a USB setup packet that
// asks the phone to switch (device type 0x9000, function 1, buffered).
constexpr uint32_t kIoctlModemFilterSwitch = 0x90000004;

// A phone's serial port (modem or COM-port class): a synchronous serial port
// with fixed line settings and time-outs. It switches the phone's mode
// through the modem filter driver when that driver sits under the port,
// otherwise with "AT+MODE=". Every operation runs under the interface lock,
// so one object performs one operation at a time.
class CUSBPortInterface : public CUSBInterface {
 public:
  CUSBPortInterface() = default;
  ~CUSBPortInterface() override;

  uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                     uint32_t timeoutMs) override;
  uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) override;
  uint32_t GetProtocolId(uint32_t type) override;
  void DropWaitingInput(uint32_t type) override;
  bool Open(uint32_t type) override;
  void Close(uint32_t type) override;
  uint32_t SwitchMode(uint32_t mode) override;

  // The "AT+MODE=" line for a mode, CR LF included.
  static std::string AtModeCommand(uint8_t mode);

 private:
  bool SetUpPort();
  uint32_t Refused(uint32_t* length, uint32_t status);
  bool UsesModemDriver();
  uint32_t ModemDriverSwitch(uint8_t mode);
  uint32_t AtSwitch(uint8_t mode);
  bool AtExchange(uint8_t mode);

  UniqueDeviceHandle port_;  // the opened port; empty when closed. Guarded by lock_.
};

}  // namespace plx
