#include "os/win32/product/comm_structs.h"

namespace plx::os::win32 {
namespace {

// COMSTAT's hold flags, bit 0 upwards.
constexpr uint32_t kCtsHold = 1u << 0;
constexpr uint32_t kDsrHold = 1u << 1;
constexpr uint32_t kRlsdHold = 1u << 2;
constexpr uint32_t kXoffHold = 1u << 3;
constexpr uint32_t kXoffSent = 1u << 4;
constexpr uint32_t kEof = 1u << 5;
constexpr uint32_t kTxim = 1u << 6;

uint32_t FlagIf(DWORD set, uint32_t bit) { return set != 0 ? bit : 0u; }

}  // namespace

DCB ToWin32(const Dcb& dcb) {
  DCB win32{};
  win32.DCBlength = sizeof(DCB);
  win32.BaudRate = dcb.baudRate;
  win32.fBinary = dcb.binary;
  win32.fParity = dcb.parityCheck;
  win32.fOutxCtsFlow = dcb.outxCtsFlow;
  win32.fOutxDsrFlow = dcb.outxDsrFlow;
  win32.fDtrControl = dcb.dtrControl;
  win32.fDsrSensitivity = dcb.dsrSensitivity;
  win32.fTXContinueOnXoff = dcb.txContinueOnXoff;
  win32.fOutX = dcb.outX;
  win32.fInX = dcb.inX;
  win32.fErrorChar = dcb.errorCharReplace;
  win32.fNull = dcb.nullStrip;
  win32.fRtsControl = dcb.rtsControl;
  win32.fAbortOnError = dcb.abortOnError;
  win32.XonLim = dcb.xonLim;
  win32.XoffLim = dcb.xoffLim;
  win32.ByteSize = dcb.byteSize;
  win32.Parity = dcb.parity;
  win32.StopBits = dcb.stopBits;
  win32.XonChar = dcb.xonChar;
  win32.XoffChar = dcb.xoffChar;
  win32.ErrorChar = dcb.errorChar;
  win32.EofChar = dcb.eofChar;
  win32.EvtChar = dcb.evtChar;
  return win32;
}

Dcb FromWin32(const DCB& win32) {
  Dcb dcb;
  dcb.baudRate = win32.BaudRate;
  dcb.binary = win32.fBinary != 0;
  dcb.parityCheck = win32.fParity != 0;
  dcb.outxCtsFlow = win32.fOutxCtsFlow != 0;
  dcb.outxDsrFlow = win32.fOutxDsrFlow != 0;
  dcb.dtrControl = static_cast<uint8_t>(win32.fDtrControl);
  dcb.dsrSensitivity = win32.fDsrSensitivity != 0;
  dcb.txContinueOnXoff = win32.fTXContinueOnXoff != 0;
  dcb.outX = win32.fOutX != 0;
  dcb.inX = win32.fInX != 0;
  dcb.errorCharReplace = win32.fErrorChar != 0;
  dcb.nullStrip = win32.fNull != 0;
  dcb.rtsControl = static_cast<uint8_t>(win32.fRtsControl);
  dcb.abortOnError = win32.fAbortOnError != 0;
  dcb.xonLim = win32.XonLim;
  dcb.xoffLim = win32.XoffLim;
  dcb.byteSize = win32.ByteSize;
  dcb.parity = win32.Parity;
  dcb.stopBits = win32.StopBits;
  dcb.xonChar = win32.XonChar;
  dcb.xoffChar = win32.XoffChar;
  dcb.errorChar = win32.ErrorChar;
  dcb.eofChar = win32.EofChar;
  dcb.evtChar = win32.EvtChar;
  return dcb;
}

COMMTIMEOUTS ToWin32(const CommTimeouts& timeouts) {
  COMMTIMEOUTS win32{};
  win32.ReadIntervalTimeout = timeouts.readIntervalTimeout;
  win32.ReadTotalTimeoutMultiplier = timeouts.readTotalTimeoutMultiplier;
  win32.ReadTotalTimeoutConstant = timeouts.readTotalTimeoutConstant;
  win32.WriteTotalTimeoutMultiplier = timeouts.writeTotalTimeoutMultiplier;
  win32.WriteTotalTimeoutConstant = timeouts.writeTotalTimeoutConstant;
  return win32;
}

CommTimeouts FromWin32(const COMMTIMEOUTS& win32) {
  CommTimeouts timeouts;
  timeouts.readIntervalTimeout = win32.ReadIntervalTimeout;
  timeouts.readTotalTimeoutMultiplier = win32.ReadTotalTimeoutMultiplier;
  timeouts.readTotalTimeoutConstant = win32.ReadTotalTimeoutConstant;
  timeouts.writeTotalTimeoutMultiplier = win32.WriteTotalTimeoutMultiplier;
  timeouts.writeTotalTimeoutConstant = win32.WriteTotalTimeoutConstant;
  return timeouts;
}

ComStat FromWin32(const COMSTAT& win32) {
  ComStat stat;
  stat.flags = FlagIf(win32.fCtsHold, kCtsHold) | FlagIf(win32.fDsrHold, kDsrHold) |
               FlagIf(win32.fRlsdHold, kRlsdHold) | FlagIf(win32.fXoffHold, kXoffHold) |
               FlagIf(win32.fXoffSent, kXoffSent) | FlagIf(win32.fEof, kEof) |
               FlagIf(win32.fTxim, kTxim);
  stat.inQueue = win32.cbInQue;
  stat.outQueue = win32.cbOutQue;
  return stat;
}

}  // namespace plx::os::win32
