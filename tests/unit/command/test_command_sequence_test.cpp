// One test-command database, and so one protocol object, serves every phone
// of the station: requests for several phones are encoded at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "command/command_exchange.h"
#include "command/command_result_codes.h"
#include "command/protocol.h"
#include "command/protocol_factory.h"
#include "command/test_command.h"
#include "plx/plx_core.h"

namespace plx::test {
namespace {

struct Framing {
  const char* what;
  std::unique_ptr<Protocol> (*make)();
  uint32_t header;  // request header bytes before the payload
};

TEST(TestCommandSequenceTest, EveryRequestIsCheckedAgainstTheNumberItCarried) {
  const Framing framings[] = {
      {"DADU", &MakeDADUProtocol, 12},
      {"R3X", &MakeR3XProtocol, 8},
  };
  constexpr int kThreads = 4;
  constexpr int kRequests = 20000;
  constexpr uint32_t kPayload = 3000;  // a long copy between numbering and noting
  for (const Framing& framing : framings) {
    SCOPED_TRACE(framing.what);
    std::unique_ptr<Protocol> protocol = framing.make();
    ASSERT_NE(protocol, nullptr);
    TestCommand command;
    command.name = "T";
    command.code = 0x0042;
    command.anyLength = 1;
    std::atomic<int> mismatched{0};
    std::vector<std::thread> phones;
    for (int t = 0; t < kThreads; ++t) {
      phones.emplace_back([&] {
        const std::vector<uint8_t> payload(kPayload, 0x5A);
        std::vector<uint8_t> frame(kPayload + framing.header);
        for (int i = 0; i < kRequests; ++i) {
          CommandExchange exchange;
          uint32_t length = static_cast<uint32_t>(frame.size());
          if (protocol->Encode(&command, payload.data(), kPayload, frame.data(), &length,
                               exchange) != kOk ||
              frame[1] != static_cast<uint8_t>(exchange.sequence)) {
            ++mismatched;
          }
        }
      });
    }
    for (std::thread& phone : phones) phone.join();
    EXPECT_EQ(mismatched.load(), 0);
  }
}

}  // namespace
}  // namespace plx::test
