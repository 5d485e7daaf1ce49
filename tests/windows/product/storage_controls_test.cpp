// The storage and imaging switch requests against the system's own
// definitions: the storage stack reads the SCSI pass-through record as
// ntddscsi.h lays it out, and the imaging driver's control is the code that
// CTL_CODE makes of its device type and function. Wine has no storage port
// driver and no imaging driver to take them, so their layout is what can be
// checked here; the system version, which Wine answers, is asked for real.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "interface/storage_switch_requests.h"
#include "os/win32/product/win32_device_stack.h"
#include "os/win32/windows_api.h"
// clang-format off
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

namespace plx::os::win32 {
namespace {

TEST(StorageControlsTest, ScsiRequestIsTheSystemsPassThroughRecord) {
  EXPECT_EQ(kIoctlScsiPassThrough, static_cast<uint32_t>(IOCTL_SCSI_PASS_THROUGH));
  EXPECT_EQ(kScsiPassThroughSize, sizeof(SCSI_PASS_THROUGH));
  EXPECT_EQ(kScsiStatusOffset, offsetof(SCSI_PASS_THROUGH, ScsiStatus));
  EXPECT_EQ(kScsiCdbOffset, offsetof(SCSI_PASS_THROUGH, Cdb));

  const ScsiPassThrough bytes = MakeScsiSwitchRequest(2);
  SCSI_PASS_THROUGH request{};
  static_assert(sizeof request == sizeof bytes);
  std::memcpy(&request, bytes.data(), sizeof request);
  EXPECT_EQ(request.Length, sizeof(SCSI_PASS_THROUGH));
  EXPECT_EQ(request.CdbLength, kScsiCdbLength);
  EXPECT_EQ(request.DataIn, SCSI_IOCTL_DATA_IN);
  EXPECT_EQ(request.DataTransferLength, 0u);
  EXPECT_EQ(request.TimeOutValue, kScsiTimeoutSeconds);
  EXPECT_EQ(request.Cdb[0], kScsiSwitchCommand);
  EXPECT_EQ(request.Cdb[kScsiCdbModeByte], 2);
}

TEST(StorageControlsTest, ImagingControlIsBufferedAnyAccessFunction809) {
  EXPECT_EQ(kIoctlImagingSwitch,
            static_cast<uint32_t>(CTL_CODE(0x8000, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)));
}

TEST(StorageControlsTest, SystemVersionIsAnswered) {
  Win32DeviceStack stack;
  uint32_t major = 0;
  uint32_t minor = 0;
  ASSERT_TRUE(stack.GetSystemVersion(&major, &minor));
  EXPECT_GE(major, 5u);
  EXPECT_FALSE(stack.GetSystemVersion(nullptr, &minor));
}

}  // namespace
}  // namespace plx::os::win32
