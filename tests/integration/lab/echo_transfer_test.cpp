// Large transfers through the entry, read back whole from phones whose
// pipes loop every write back (the lab's echo firmware), over the ADB
// driver and over WinUSB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

constexpr uint32_t kAdb = 23;
constexpr uint32_t kFastboot = 28;
constexpr uint32_t kTimeoutMs = 10000;
constexpr uint32_t kPacket = 512;

constexpr char kEchoLab[] = R"({ "models": [
  { "name": "ECHO_ADB", "vendorId": "f1a0", "modes": [ { "mode": 1, "productId": "6a21",
    "interfaces": [ { "number": 0, "class": "ff", "subclass": "42", "protocol": "01",
      "driver": "adb", "firmware": "echo", "classes": ["adb"],
      "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] },
  { "name": "ECHO_WINUSB", "vendorId": "f1a0", "product": "Fastboot Mode", "modes": [
    { "mode": 1, "productId": "6a22", "interfaces": [ { "number": 0, "class": "ff",
      "subclass": "42", "protocol": "03", "driver": "winusb", "firmware": "echo",
      "classes": ["adb"], "endpoints": [ { "address": "81" }, { "address": "02" } ] } ] } ] } ],
  "plugged": [ { "port": "0.1", "model": "ECHO_ADB" }, { "port": "0.2", "model": "ECHO_WINUSB" } ]
})";

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 509);
  return bytes;
}

class EchoTransferTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings("[VENDOR]\nvid_f1a0=1\n");
    LoadLab(kEchoLab);
    StartLibrary();
    ASSERT_EQ(HostMessages(2).size(), 2u);
  }

  uint16_t DeviceOf(uint32_t type) {
    for (const HostMessage& message : HostMessages(0, 0)) {
      if (message.message == arrival_ && message.type == type) return message.deviceId;
    }
    return PLX_NO_DEVICE_ID;
  }

  uint32_t Transfer(uint16_t deviceId, uint32_t type, int32_t opcode, std::string& bytes) {
    InterfaceIORequest request = {};
    request.deviceId = deviceId;
    request.data = reinterpret_cast<uint8_t*>(bytes.data());
    request.length = static_cast<uint32_t>(bytes.size());
    request.timeoutMs = kTimeoutMs;
    request.interfaceType = type;
    const uint32_t result = Call(opcode, &request);
    bytes.resize(request.length);
    return result;
  }
};

TEST_F(EchoTransferTest, WritesOfAnyLengthComeBackWhole) {
  for (uint32_t type : {kAdb, kFastboot}) {
    const uint16_t device = DeviceOf(type);
    ASSERT_NE(device, PLX_NO_DEVICE_ID) << type;
    for (size_t size :
         {size_t{1}, size_t{kPacket - 1}, size_t{kPacket + 1}, size_t{65537}, size_t{1 << 20}}) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(size));
      std::string written = Pattern(size);
      std::string out = written;
      ASSERT_EQ(Transfer(device, type, OP_WRITE_INTERFACE, out), PLX_RESULT_OK);
      EXPECT_EQ(out.size(), size);
      // Room for whole packets beyond the transfer: the read ends at its short packet.
      std::string back((size / kPacket + 1) * kPacket, '\0');
      ASSERT_EQ(Transfer(device, type, OP_READ_INTERFACE, back), PLX_RESULT_OK);
      EXPECT_EQ(back.size(), size);
      EXPECT_TRUE(back == written);
    }
  }
}

}  // namespace
}  // namespace plx::test
