// The exchange with the local switching service against a real TCP peer on
// its port: what goes out, and replies that come in parts or end early.
#include "interface/switching_service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lab/network/loopback_listener.h"
#include "library_fixture.h"
#include "service_port_lock.h"

namespace plx::test {
namespace {

struct ReplyCase {
  const char* name;
  std::vector<size_t> parts;  // sizes of the reply's sends; the peer then closes
  uint32_t status;            // the status word the reply carries
  uint32_t result;
  const char* line;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

const ReplyCase kReplies[] = {
    {"StatusWordSplitAcrossReceives",
     {10, 290},
     0,
     kInterfaceOk,
     "SwitchUsingService - receive data succeed(300 bytes received)"},
    {"ShortReplyEndsBeforeTheStatus",
     {6},
     0,
     kInterfaceNoHandle,
     "SwitchUsingService - reply too short (6 bytes)"},
    {"FailingStatusInAPartialReply",
     {12},
     4,
     kInterfaceNoHandle,
     "SwitchUsingService - service MSD switch failed(4)"},
};

class SwitchingServiceClientTest : public LibraryTest,
                                   public ::testing::WithParamInterface<ReplyCase> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    bool listening = listener_.Listen(kSwitchingServiceAddress, kSwitchingServicePort);
    for (int i = 0; i < 100 && !listening; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      listening = listener_.Listen(kSwitchingServiceAddress, kSwitchingServicePort);
    }
    if (!listening) GTEST_SKIP() << "127.0.0.1 port 12000 is taken by another program";
  }

  ServicePortLock portLock_;  // taken before the listener, let go after it
  lab::LoopbackListener listener_;
};

TEST_P(SwitchingServiceClientTest, ReplyGivesTheStatus) {
  const ReplyCase& c = GetParam();
  const std::string path(300, 'p');  // longer than the record's 260 characters
  std::vector<uint8_t> request(300);
  std::thread peer([&] {
    lab::LoopbackConnection connection = listener_.Accept(5000);
    ASSERT_TRUE(connection);
    size_t got = 0;
    while (got < request.size()) {
      const int now = connection.Receive(request.data() + got, request.size() - got, 5000);
      ASSERT_GT(now, 0);
      got += static_cast<size_t>(now);
    }
    std::vector<uint8_t> reply(request);
    std::memcpy(reply.data() + kServiceStatusOffset, &c.status, sizeof c.status);
    size_t at = 0;
    for (size_t part : c.parts) {
      ASSERT_TRUE(connection.SendAll(reply.data() + at, part));
      at += part;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(SwitchingServiceClient(1).Switch(path, 0x12345678), c.result);
  peer.join();
  EXPECT_TRUE(log_.Contains(c.line)) << c.line;

  uint32_t word = 0;
  std::memcpy(&word, request.data() + kServiceCommandOffset, sizeof word);
  EXPECT_EQ(word, kServiceSwitchCommand);
  std::memcpy(&word, request.data() + kServiceModeOffset, sizeof word);
  EXPECT_EQ(word, 0x12345678u);  // the whole mode, not its low byte
  // The path fills its 260 characters, with no room for a terminator.
  EXPECT_EQ(std::string(request.begin() + kServicePathOffset, request.begin() + kServiceModeOffset),
            std::string(kServicePathSize, 'p'));
}

INSTANTIATE_TEST_SUITE_P(Replies, SwitchingServiceClientTest, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plx::test
