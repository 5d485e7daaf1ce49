// The serial records map onto the Win32 bit fields one by one.
#include "os/win32/product/comm_structs.h"

#include <gtest/gtest.h>

namespace plx::os::win32 {
namespace {

constexpr uint8_t kDtrControlHandshake = 2;  // DTR_CONTROL_HANDSHAKE: both bits of the field
constexpr uint8_t kRtsControlToggle = 3;     // RTS_CONTROL_TOGGLE: both bits of the field

Dcb EveryFieldSet() {
  Dcb dcb;
  dcb.baudRate = 115200;
  dcb.binary = true;
  dcb.parityCheck = true;
  dcb.outxCtsFlow = true;
  dcb.outxDsrFlow = true;
  dcb.dtrControl = kDtrControlHandshake;
  dcb.dsrSensitivity = true;
  dcb.txContinueOnXoff = true;
  dcb.outX = true;
  dcb.inX = true;
  dcb.errorCharReplace = true;
  dcb.nullStrip = true;
  dcb.rtsControl = kRtsControlToggle;
  dcb.abortOnError = true;
  dcb.xonLim = 2048;
  dcb.xoffLim = 512;
  dcb.byteSize = 7;
  dcb.parity = 2;
  dcb.stopBits = 2;
  dcb.xonChar = 0x11;
  dcb.xoffChar = 0x13;
  dcb.errorChar = '?';
  dcb.eofChar = 0x1A;
  dcb.evtChar = '\n';
  return dcb;
}

TEST(CommStructsTest, DcbFieldsLandInTheirWin32Fields) {
  const DCB win32 = ToWin32(EveryFieldSet());
  EXPECT_EQ(win32.DCBlength, sizeof(DCB));
  EXPECT_EQ(win32.BaudRate, 115200u);
  EXPECT_EQ(win32.fDtrControl, DTR_CONTROL_HANDSHAKE);
  EXPECT_EQ(win32.fRtsControl, RTS_CONTROL_TOGGLE);
  EXPECT_EQ(win32.fTXContinueOnXoff, 1u);
  EXPECT_EQ(win32.fAbortOnError, 1u);
  EXPECT_EQ(win32.XonLim, 2048);
  EXPECT_EQ(win32.XoffLim, 512);
  EXPECT_EQ(win32.ByteSize, 7);
  EXPECT_EQ(win32.Parity, EVENPARITY);
  EXPECT_EQ(win32.StopBits, TWOSTOPBITS);
  EXPECT_EQ(win32.EofChar, 0x1A);
  EXPECT_EQ(win32.EvtChar, '\n');
}

TEST(CommStructsTest, DcbComesBackUnchanged) {
  const Dcb dcb = EveryFieldSet();
  const Dcb back = FromWin32(ToWin32(dcb));
  EXPECT_EQ(back.baudRate, dcb.baudRate);
  EXPECT_EQ(back.parityCheck, dcb.parityCheck);
  EXPECT_EQ(back.outxCtsFlow, dcb.outxCtsFlow);
  EXPECT_EQ(back.outxDsrFlow, dcb.outxDsrFlow);
  EXPECT_EQ(back.dtrControl, dcb.dtrControl);
  EXPECT_EQ(back.dsrSensitivity, dcb.dsrSensitivity);
  EXPECT_EQ(back.outX, dcb.outX);
  EXPECT_EQ(back.inX, dcb.inX);
  EXPECT_EQ(back.errorCharReplace, dcb.errorCharReplace);
  EXPECT_EQ(back.nullStrip, dcb.nullStrip);
  EXPECT_EQ(back.rtsControl, dcb.rtsControl);
  EXPECT_EQ(back.xoffLim, dcb.xoffLim);
  EXPECT_EQ(back.errorChar, dcb.errorChar);
  EXPECT_EQ(back.xonChar, dcb.xonChar);
  EXPECT_EQ(back.xoffChar, dcb.xoffChar);
}

TEST(CommStructsTest, TimeoutsKeepTheirOrder) {
  const CommTimeouts timeouts{kMaxDword, 1, 2, 3, 4};
  const COMMTIMEOUTS win32 = ToWin32(timeouts);
  EXPECT_EQ(win32.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(win32.ReadTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(win32.ReadTotalTimeoutConstant, 2u);
  EXPECT_EQ(win32.WriteTotalTimeoutMultiplier, 3u);
  EXPECT_EQ(win32.WriteTotalTimeoutConstant, 4u);
  const CommTimeouts back = FromWin32(win32);
  EXPECT_EQ(back.readTotalTimeoutConstant, 2u);
  EXPECT_EQ(back.writeTotalTimeoutMultiplier, 3u);
}

TEST(CommStructsTest, ComStatHoldFlagsCountFromBitZero) {
  COMSTAT win32{};
  win32.fCtsHold = 1;
  win32.fXoffHold = 1;
  win32.fTxim = 1;
  win32.cbInQue = 10;
  win32.cbOutQue = 20;
  const ComStat stat = FromWin32(win32);
  EXPECT_EQ(stat.flags, (1u << 0) | (1u << 3) | (1u << 6));
  EXPECT_EQ(stat.inQueue, 10u);
  EXPECT_EQ(stat.outQueue, 20u);
}

}  // namespace
}  // namespace plx::os::win32
