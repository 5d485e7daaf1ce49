// The Win32 device stack on the system's device tree, SetupAPI and shell.
// Wine has no USB hubs, and a Wine whose configuration manager cannot locate
// nodes skips the tree walks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/device_stack.h"
#include "os/win32/product/win32_device_stack.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

constexpr uint32_t kPresentInterfaces = kDigcfPresent | kDigcfDeviceInterface;
constexpr char kRootId[] = "HTREE\\ROOT\\0";
constexpr char kNoLocator[] = "this Wine does not locate device nodes";

bool RunsOnWine() {
  return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

class DeviceTreeTest : public ::testing::Test {
 protected:
  // Wine 8's CM_Locate_DevNodeA is a stub that answers CR_FAILURE to all.
  bool LocatorIsAStub() {
    DevInst root = 0;
    return RunsOnWine() &&
           stack_.LocateDevNode(&root, nullptr, kCmLocateDevnodeNormal) == kCrFailure;
  }

  Win32DeviceStack stack_;
};

TEST_F(DeviceTreeTest, RootLocatesAndNamesItself) {
  if (LocatorIsAStub()) GTEST_SKIP() << kNoLocator;
  DevInst root = 0;
  ASSERT_EQ(stack_.LocateDevNode(&root, nullptr, kCmLocateDevnodeNormal), kCrSuccess);
  EXPECT_NE(root, 0u);
  uint32_t length = 0;
  ASSERT_EQ(stack_.GetDeviceIdSize(&length, root, 0), kCrSuccess);
  EXPECT_EQ(length, sizeof kRootId - 1);
  char id[kMaxDeviceIdLength + 1] = {};
  ASSERT_EQ(stack_.GetDeviceId(root, id, sizeof id, 0), kCrSuccess);
  EXPECT_STREQ(id, kRootId);
}

TEST_F(DeviceTreeTest, RootHasNoParent) {
  if (LocatorIsAStub()) GTEST_SKIP() << kNoLocator;
  DevInst root = 0;
  ASSERT_EQ(stack_.LocateDevNode(&root, "", kCmLocateDevnodeNormal), kCrSuccess);
  DevInst parent = 0;
  EXPECT_EQ(stack_.GetParentNode(&parent, root, 0), kCrNoSuchDevnode);
}

TEST_F(DeviceTreeTest, BogusInstanceIdIsNoNode) {
  if (LocatorIsAStub()) GTEST_SKIP() << kNoLocator;
  DevInst node = 0;
  EXPECT_EQ(stack_.LocateDevNode(&node, "USB\\VID_DEAD&PID_BEEF\\PLX0", kCmLocateDevnodeNormal),
            kCrNoSuchDevnode);
}

TEST_F(DeviceTreeTest, NullNodeIsAnInvalidPointer) {
  if (LocatorIsAStub()) GTEST_SKIP() << kNoLocator;
  EXPECT_EQ(stack_.LocateDevNode(nullptr, nullptr, kCmLocateDevnodeNormal), kCrInvalidPointer);
}

TEST_F(DeviceTreeTest, HubClassIsAnEmptySet) {
  DeviceInfoSet set = stack_.GetClassDevs(&kUsbHubInterfaceClass, nullptr, 0, kPresentInterfaces);
  ASSERT_NE(set, nullptr) << LastError();
  DeviceInterfaceData data;
  EXPECT_FALSE(stack_.EnumDeviceInterfaces(set, kUsbHubInterfaceClass, 0, &data));
  EXPECT_EQ(LastError(), kErrorNoMoreItems);
  EXPECT_TRUE(stack_.DestroyDeviceInfoList(set));
}

TEST_F(DeviceTreeTest, DestroyedSetIsRefused) {
  DeviceInfoSet set = stack_.GetClassDevs(&kUsbHubInterfaceClass, nullptr, 0, kPresentInterfaces);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(stack_.DestroyDeviceInfoList(set));
  DeviceInterfaceData data;
  EXPECT_FALSE(stack_.EnumDeviceInterfaces(set, kUsbHubInterfaceClass, 0, &data));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(stack_.DestroyDeviceInfoList(set));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST_F(DeviceTreeTest, MissingDeviceFileIsNotFound) {
  const char* paths[] = {
      "\\\\.\\plx_no_such_device",
      "\\\\?\\usb#vid_dead&pid_beef#plx0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
  };
  for (const char* path : paths) {
    EXPECT_EQ(
        stack_.OpenDevice(path, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                          kOpenExisting, kFileFlagOverlapped),
        nullptr)
        << path;
    EXPECT_EQ(LastError(), kErrorFileNotFound) << path;
  }
}

TEST_F(DeviceTreeTest, ProgramFilesIsAFolder) {
  char path[kMaxPath] = {};
  ASSERT_TRUE(stack_.GetSpecialFolderPath(kCsidlProgramFiles, path, sizeof path));
  const std::string folder = path;
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '\\');
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
}

TEST_F(DeviceTreeTest, ProgramFilesMustFitTheBuffer) {
  char path[kMaxPath] = {};
  ASSERT_TRUE(stack_.GetSpecialFolderPath(kCsidlProgramFiles, path, sizeof path));
  const auto exact = static_cast<uint32_t>(std::string(path).size());
  char small[kMaxPath] = {};
  EXPECT_FALSE(stack_.GetSpecialFolderPath(kCsidlProgramFiles, small, exact));
  EXPECT_TRUE(stack_.GetSpecialFolderPath(kCsidlProgramFiles, small, exact + 1));
  EXPECT_STREQ(small, path);
}

}  // namespace
}  // namespace plx::os::win32
