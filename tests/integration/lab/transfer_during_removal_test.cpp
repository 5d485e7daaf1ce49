// Bulk writes through the entry on one phone while another phone is pulled
// and plugged again, and written to meanwhile: every search by device ID
// races the removal and the reaping of the other phone's sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

constexpr uint16_t kSteadyPhone = 0;  // port 0.1
constexpr uint16_t kPulledPhone = 1;  // port 0.2
constexpr char kPulledPort[] = "0.2";
constexpr int kRounds = 8;

struct BulkCase {
  const char* name;
  const char* model;
  uint32_t type;
};

void PrintTo(const BulkCase& c, std::ostream* out) { *out << c.name; }

// Two phones of the model, on ports 0.1 and 0.2 when the library starts.
std::string BulkLab(const std::string& plugged) {
  auto model = [](const char* name, const char* productId, const char* product, const char* driver,
                  const char* protocol, const char* outAddress) {
    return std::string(R"({ "name": ")") + name + R"(", "vendorId": "f1a0", "product": ")" +
           product + R"(", "modes": [ { "mode": 1, "productId": ")" + productId +
           R"(", "interfaces": [ { "number": 0, "class": "ff", "subclass": "42", "protocol": ")" +
           protocol + R"(", "driver": ")" + driver +
           R"(", "firmware": "none", "classes": ["adb"], "endpoints": [ { "address": "81" },
             { "address": ")" +
           outAddress + R"(" } ] } ] } ] })";
  };
  return R"({ "controllers": [ { "ports": 2 } ], "models": [ )" +
         model("ADB", "6a11", "Halvex A0", "adb", "01", "01") + "," +
         model("WINUSB", "6a12", "Fastboot Mode", "winusb", "03", "02") +
         R"( ], "plugged": [ { "port": "0.1", "model": ")" + plugged +
         R"(", "serial": "STEADY" }, { "port": "0.2", "model": ")" + plugged +
         R"(", "serial": "PULLED" } ] })";
}

class TransferDuringRemovalTest : public LabTest, public ::testing::WithParamInterface<BulkCase> {
 protected:
  uint32_t Write(uint16_t deviceId) {
    uint8_t bytes[64] = {};
    InterfaceIORequest request = {deviceId, {}, bytes, sizeof bytes, 1000, GetParam().type};
    return Call(OP_WRITE_INTERFACE, &request);
  }
  // Until a write on the phone gives `result`: its arrival or removal has
  // been handled.
  bool WaitForWrites(uint16_t deviceId, uint32_t result) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Write(deviceId) != result) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_P(TransferDuringRemovalTest, WritesOnOnePhoneGoOnWhileAnotherIsPulled) {
  const BulkCase& c = GetParam();
  WriteSettings("[VENDOR]\nvid_f1a0=1\n");
  LoadLab(BulkLab(c.model));
  StartLibrary();
  ASSERT_TRUE(WaitForWrites(kSteadyPhone, PLX_RESULT_OK));
  ASSERT_TRUE(WaitForWrites(kPulledPhone, PLX_RESULT_OK));

  std::atomic<bool> done{false};
  std::atomic<int> steadyFailures{0};
  std::atomic<long> steadyWrites{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      while (!done) {
        if (Write(kSteadyPhone) != PLX_RESULT_OK) ++steadyFailures;
        ++steadyWrites;
      }
    });
  }
  // The pulled phone's writes fail while it is away, whichever step of its
  // removal they meet; they must neither crash nor hang.
  writers.emplace_back([&] {
    while (!done) Write(kPulledPhone);
  });

  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(plx_lab_unplug(kPulledPort), PLX_LAB_OK);
    ASSERT_TRUE(WaitForWrites(kPulledPhone, PLX_RESULT_NO_DEVICE)) << round;
    ASSERT_EQ(plx_lab_plug(kPulledPort, c.model, 1, "PULLED"), PLX_LAB_OK);
    ASSERT_TRUE(WaitForWrites(kPulledPhone, PLX_RESULT_OK)) << round;  // under its own ID again
  }
  done = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(steadyFailures, 0) << "of " << steadyWrites << " writes";
}

INSTANTIATE_TEST_SUITE_P(Drivers, TransferDuringRemovalTest,
                         ::testing::Values(BulkCase{"AdbDriver", "ADB", 23},
                                           BulkCase{"WinUsb", "WINUSB", 28}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plx::test
