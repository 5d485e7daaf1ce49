#include "interface/c_usb_adb_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "adb_lab.h"
#include "adb_transfer_support.h"
#include "discovery/interface_classes.h"
#include "lab_phone_fixture.h"

namespace plx::test {
namespace {

constexpr uint32_t kReadTimeoutMs = 50;
constexpr uint32_t kLongTimeoutMs = 10000;

class AdbInterfaceTest : public LabPhoneTest {
 protected:
  void SetUp() override {
    LabPhoneTest::SetUp();
    ASSERT_EQ(plx_lab_load_text(AdbLab().c_str()), PLX_LAB_OK);
  }

  std::shared_ptr<CUSBADBInterface> AttachedAt(const std::string& part, uint32_t type) {
    auto object = std::make_shared<CUSBADBInterface>(type);
    AttachTo(*object, FindPath(kAdbInterfaceClass, part), kAdbInterfaceClass);
    return object;
  }

  static uint32_t OpenFiles(const char* port) {
    uint32_t count = 0;
    EXPECT_EQ(plx_lab_open_files(port, -1, &count), PLX_LAB_OK);
    return count;
  }

  static uint32_t Write(CInterface& object, const ByteString& bytes, uint32_t* length = nullptr) {
    uint32_t size = static_cast<uint32_t>(bytes.size());
    const uint32_t result = object.WriteData(kAdbType, bytes.data(), &size, kLongTimeoutMs);
    if (length != nullptr) *length = size;
    return result;
  }
};

TEST_F(AdbInterfaceTest, ConnectionRequestIsAnsweredWithTheDevicesBanner) {
  auto adb = AttachedAt("pid_6a01", kAdbType);
  const std::string banner = std::string(kHostBanner) + '\0';
  uint32_t written = 0;
  ASSERT_EQ(Write(*adb, AdbHeader(kAdbConnect, kAdbVersion, 4096, banner), &written), kInterfaceOk);
  EXPECT_EQ(written, kAdbHeaderSize);
  ASSERT_EQ(Write(*adb, Bytes(banner), &written), kInterfaceOk);
  EXPECT_EQ(written, banner.size());

  uint8_t header[64] = {};
  uint32_t length = sizeof header;
  ASSERT_EQ(adb->ReadData(kAdbType, header, &length, kLongTimeoutMs), kInterfaceOk);
  ASSERT_EQ(length, kAdbHeaderSize);
  EXPECT_EQ(Le32At(header), kAdbConnect);
  EXPECT_EQ(Le32At(header + 20), kAdbConnect ^ 0xFFFFFFFFu);
  char payload[256] = {};
  length = sizeof payload;
  ASSERT_EQ(adb->ReadData(kAdbType, reinterpret_cast<uint8_t*>(payload), &length, kLongTimeoutMs),
            kInterfaceOk);
  EXPECT_EQ(length, Le32At(header + 12));
  EXPECT_EQ(std::string(payload).rfind("device::ro.product.name=Halvex A1;", 0), 0u) << payload;
}

// The phone takes the header only with the payload's data check: a wrong
// one gets no answer, and the read runs into the driver's time-out.
TEST_F(AdbInterfaceTest, ReadWithoutAnAnswerTimesOutAndLogsTheSemaphoreError) {
  auto adb = AttachedAt("pid_6a01", kAdbType);
  ByteString header = AdbHeader(kAdbConnect, kAdbVersion, 4096, "host::");
  header[16] ^= 0x01;
  ASSERT_EQ(Write(*adb, header), kInterfaceOk);
  ASSERT_EQ(Write(*adb, Bytes("host::")), kInterfaceOk);
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  log_.Mark();
  EXPECT_EQ(adb->ReadData(kAdbType, buffer, &length, kReadTimeoutMs), kInterfaceReadTimeout);
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_TRUE(log_.Contains("CUSBADBInterface::ReadData - DeviceIOControl error (0x79)"));
}

TEST_F(AdbInterfaceTest, FastbootOverTheAdbDriverAnswersGetvar) {
  auto fastboot = AttachedAt("pid_6a02", kFastbootType);
  struct Case {
    const char* command;
    const char* reply;
  };
  constexpr Case kCases[] = {{"getvar:version", "OKAY0.4"},
                             {"getvar:serialno", "OKAYF1SERIAL"},
                             {"getvar:battery-voltage", "FAILunknown variable"},
                             {"reboot", "FAILunknown command"}};
  for (const Case& c : kCases) {
    uint32_t size = static_cast<uint32_t>(std::string(c.command).size());
    ASSERT_EQ(fastboot->WriteData(kFastbootType, reinterpret_cast<const uint8_t*>(c.command), &size,
                                  kLongTimeoutMs),
              kInterfaceOk);
    char reply[65] = {};
    uint32_t length = 64;
    ASSERT_EQ(fastboot->ReadData(kFastbootType, reinterpret_cast<uint8_t*>(reply), &length,
                                 kLongTimeoutMs),
              kInterfaceOk);
    EXPECT_EQ(std::string(reply, length), c.reply) << c.command;
  }
}

// The three files open at the first transfer and stay open: a later
// transfer works even when the device could not be opened any more.
TEST_F(AdbInterfaceTest, FirstTransferOpensTheThreeFilesOnce) {
  auto adb = AttachedAt("pid_6a01", kAdbType);
  EXPECT_EQ(OpenFiles(kAdbPort), 0u);
  ASSERT_EQ(Write(*adb, Bytes("x")), kInterfaceOk);
  EXPECT_EQ(OpenFiles(kAdbPort), 3u);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_OPEN_ERROR, kAdbPort, -1, 5), PLX_LAB_OK);
  EXPECT_EQ(Write(*adb, Bytes("y")), kInterfaceOk);
  EXPECT_EQ(OpenFiles(kAdbPort), 3u);
  adb->Close(0);
  EXPECT_EQ(OpenFiles(kAdbPort), 0u);
  EXPECT_EQ(Write(*adb, Bytes("z")), kInterfaceOpenFailed);
}

TEST_F(AdbInterfaceTest, MissingReadPipeLeavesNothingOpen) {
  std::string lab = AdbLab();
  const std::string adbDriver = R"("driver": "adb", "firmware": "adb")";
  lab.replace(lab.find(adbDriver), adbDriver.size(), adbDriver + R"(, "pipes": ["BulkWrite"])");
  ASSERT_EQ(plx_lab_load_text(lab.c_str()), PLX_LAB_OK);
  auto adb = AttachedAt("pid_6a01", kAdbType);
  EXPECT_FALSE(adb->Open(kAdbType));
  EXPECT_EQ(OpenFiles(kAdbPort), 0u);
  EXPECT_EQ(Write(*adb, Bytes("x")), kInterfaceOpenFailed);
  uint8_t buffer[8];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(adb->ReadData(kAdbType, buffer, &length, kReadTimeoutMs), kInterfaceOpenFailed);
  EXPECT_EQ(OpenFiles(kAdbPort), 0u);
}

// A phone that takes no transfer at all: the driver ends each at the
// block's time-out, a write as a read, and the host thread goes on.
TEST_F(AdbInterfaceTest, PhoneThatAnswersNoTransferTimesThemOut) {
  auto adb = AttachedAt("pid_6a01", kAdbType);
  ASSERT_TRUE(adb->Open(kAdbType));
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kAdbPort, -1, 0), PLX_LAB_OK);
  auto transfers = std::async(std::launch::async, [&] {
    uint8_t buffer[64] = {};
    uint32_t length = sizeof buffer;
    const uint32_t read = adb->ReadData(kAdbType, buffer, &length, kReadTimeoutMs);
    length = 1;
    const uint32_t write = adb->WriteData(kAdbType, buffer, &length, kReadTimeoutMs);
    return std::make_pair(read, write);
  });
  if (transfers.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the transfers still wait";
    plx_lab_unplug(kAdbPort);  // ends them
  }
  EXPECT_EQ(transfers.get(), std::make_pair(kInterfaceReadTimeout, kInterfaceWriteFailed));
}

TEST_F(AdbInterfaceTest, PhonePulledDuringAReadEndsItWithAFailure) {
  auto adb = AttachedAt("pid_6a01", kAdbType);
  ASSERT_TRUE(adb->Open(kAdbType));
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, kAdbPort, -1, 0), PLX_LAB_OK);
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(adb->ReadData(kAdbType, buffer, &length, 0), kInterfaceReadFailed);
  EXPECT_TRUE(log_.Contains("CUSBADBInterface::ReadData - DeviceIOControl error (0x48f)"));
}

}  // namespace
}  // namespace plx::test
