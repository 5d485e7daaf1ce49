// The lab's loopback listeners against the library's own socket calls: a
// listener that never accepts leaves a connect waiting until its bound, as
// a hung service's full queue does; one that accepts lets it through; with
// none a connect is refused.
#include "lab/network/loopback_listener.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr uint16_t kPort = 7100;
constexpr uint32_t kConnectBoundMs = 300;

class LoopbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(os::StartSockets(0x0202)); }
  void TearDown() override { os::CleanupSockets(); }

  // An address of its own, so that tests in other processes keep off it.
  template <typename Listen>
  std::string ListenSomewhere(Listen listen) {
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 64; ++attempt) {
      const std::string address =
          "127.251." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 250);
      if (listen(address)) return address;
    }
    return "";
  }

  // The connect's outcome: 0 when it went through, else the socket error.
  static uint32_t ConnectTo(const std::string& address) {
    os::UniqueSocket socket(os::OpenTcpSocket());
    if (!socket) return 1;
    return os::ConnectSocket(socket.get(), address.c_str(), kPort, kConnectBoundMs)
               ? 0
               : os::SocketLastError();
  }
};

TEST_F(LoopbackListenerTest, FullQueueLeavesAConnectUnansweredUntilItsBound) {
  LoopbackListener listener;
  const std::string address = ListenSomewhere(
      [&](const std::string& at) { return listener.ListenFull(at.c_str(), kPort); });
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(ConnectTo(address), os::kWsaETimedOut);
  EXPECT_EQ(ConnectTo(address), os::kWsaETimedOut) << "the queue stays full";
  listener.Close();
  EXPECT_EQ(ConnectTo(address), os::kWsaEConnRefused);
}

TEST_F(LoopbackListenerTest, ListenerThatAcceptsLetsTheConnectThrough) {
  LoopbackListener listener;
  const std::string address =
      ListenSomewhere([&](const std::string& at) { return listener.Listen(at.c_str(), kPort); });
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(ConnectTo(address), 0u);
}

}  // namespace
}  // namespace plx::lab::testing
