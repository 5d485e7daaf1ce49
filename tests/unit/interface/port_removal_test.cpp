// The library running on the lab: a host call holds the port through the
// phone's removal, and the removal ends the call's read.
#include <gtest/gtest.h>

#include <memory>

#include "core/result_codes.h"
#include "discovery/interface_classes.h"
#include "lab_phone_fixture.h"
#include "os/port.h"
#include "session/session_iterator.h"

namespace plx::test {
namespace {

constexpr char kDiagPart[] = "pid_61fe&mi_00";
constexpr uint32_t kQcType = 21;

// The port of type `type` on the phone that owns `path`, once the library has
// announced it; the monitor announces present phones after the start returns.
std::shared_ptr<CInterface> WaitForInterface(const std::string& path, uint32_t type) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    {
      SessionIterator session;
      if (session.FindByInterface(path)) {
        if (auto found = session.Get()->GetInterface(type)) return found;
      }
    }
    os::Sleep(10);
  }
  return nullptr;
}

TEST_F(LabPhoneTest, PhonePulledDuringAHostReadEndsTheRead) {
  WriteSettings("[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_61fe.Diag=21\n");
  ASSERT_EQ(Start(), kOk);
  const std::string path = FindPath(kComPortInterfaceClass, kDiagPart);
  std::shared_ptr<CInterface> port = WaitForInterface(path, kQcType);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, kPhonePort, 0, 0), PLX_LAB_OK);

  uint8_t buffer[64];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(port->ReadData(kQcType, buffer, &size, 1000), kInterfaceReadFailed);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  // The removal's message may have come while the "usb" thread was still
  // telling of an arrival: then it is handled once that is done.
  for (int attempt = 0; attempt < 500 && port.use_count() > 1; ++attempt) os::Sleep(10);

  // The session has let go of the object; the host's reference is the last.
  EXPECT_EQ(port.use_count(), 1);
  SessionIterator session;
  EXPECT_FALSE(session.FindByInterface(path) && session.Get()->FindInterface(path) != nullptr);
  EXPECT_NE(port->ReadData(kQcType, buffer, &size, 1000), kInterfaceOk);
}

}  // namespace
}  // namespace plx::test
