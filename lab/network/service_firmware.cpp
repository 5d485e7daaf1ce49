#include "lab/network/service_firmware.h"

#include <chrono>
#include <thread>

#include "lab/firmware/boot_loader.h"
#include "lab/firmware/qc_diag_responder.h"
#include "lab/firmware/test_command_responder.h"
#include "lab/network/tcp_service.h"

namespace plx::lab {
namespace {

constexpr size_t kReceiveSize = 4096;
constexpr auto kSplitPause = std::chrono::milliseconds(100);

class EchoResponder : public StreamResponder {
 public:
  Bytes OnHostBytes(const uint8_t* data, size_t size) override { return Bytes(data, data + size); }
};

// The first bytes back, then the phone closes its end (a service that
// restarts, or one that serves one request per connection).
class EchoOnceResponder : public EchoResponder {
 public:
  bool ClosesAfterAnswer() const override { return true; }
};

// Each receive is one request frame, as the host sends a frame per write.
class TestCommandStream : public StreamResponder {
 public:
  explicit TestCommandStream(const TestFirmwareSpec& spec)
      : responder_(spec.framing.value_or(TestFraming::kDadu), spec.commands) {}

  Bytes OnHostBytes(const uint8_t* data, size_t size) override {
    responder_.OnRequest(data, size);
    Bytes replies;
    uint8_t chunk[kReceiveSize];
    while (responder_.HasReply()) {
      const size_t taken = responder_.TakeBytes(chunk, sizeof chunk);
      replies.insert(replies.end(), chunk, chunk + taken);
    }
    return replies;
  }

 private:
  TestCommandResponder responder_;
};

// A serial responder of the phone's firmware, fed from the TCP stream.
class SerialStream : public StreamResponder {
 public:
  explicit SerialStream(std::unique_ptr<SerialResponder> responder)
      : responder_(std::move(responder)) {}
  Bytes OnHostBytes(const uint8_t* data, size_t size) override {
    return responder_->OnHostBytes(data, size);
  }

 private:
  std::unique_ptr<SerialResponder> responder_;
};

Bytes TableBytes(const NetworkSpec& network) {
  const std::string text = network.tableText.value_or(DefaultTableText(network));
  const uint32_t length = network.announcedLength.value_or(static_cast<uint32_t>(text.size()));
  Bytes bytes = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// Until the host closes the connection or the phone leaves.
void HoldOpen(LoopbackConnection& connection, const std::atomic<bool>& stopping) {
  uint8_t sink[kReceiveSize];
  while (!stopping) {
    const int received = connection.Receive(sink, sizeof sink, TcpService::kPollMs);
    if (received == 0 || received == -1) return;
  }
}

}  // namespace

std::unique_ptr<StreamResponder> MakeServiceResponder(ServiceKind kind,
                                                      const FunctionSpec& function) {
  switch (kind) {
    case ServiceKind::kTest:
      return std::make_unique<TestCommandStream>(function.testFirmware);
    case ServiceKind::kBoot:
      return std::make_unique<SerialStream>(std::make_unique<BootLoader>(function.bootCommands));
    case ServiceKind::kQc:
      return std::make_unique<SerialStream>(std::make_unique<QcDiagResponder>());
    case ServiceKind::kEcho:
      return std::make_unique<EchoResponder>();
    case ServiceKind::kEchoOnce:
      return std::make_unique<EchoOnceResponder>();
    case ServiceKind::kSilent:
    case ServiceKind::kRefuse:
    case ServiceKind::kHost:
    case ServiceKind::kUnaccepted:
      break;
  }
  return nullptr;
}

void ServeStream(LoopbackConnection& connection, const std::atomic<bool>& stopping,
                 StreamResponder* responder, ServiceSide* side) {
  uint8_t buffer[kReceiveSize];
  auto sendPlayed = [&] {
    const Bytes played = side != nullptr ? side->TakeOutgoing() : Bytes();
    return played.empty() || connection.SendAll(played.data(), played.size());
  };
  while (!stopping) {
    if (!sendPlayed()) return;
    const int received = connection.Receive(buffer, sizeof buffer, TcpService::kPollMs);
    if (received == LoopbackConnection::kTimedOut) continue;
    if (received <= 0) return;
    if (side != nullptr && side->FromHost(buffer, static_cast<size_t>(received))) continue;
    if (responder == nullptr) continue;
    const Bytes reply = responder->OnHostBytes(buffer, static_cast<size_t>(received));
    if (!reply.empty() && !connection.SendAll(reply.data(), reply.size())) return;
    if (!reply.empty() && responder->ClosesAfterAnswer()) return;
  }
}

void ServeServiceTable(LoopbackConnection& connection, const std::atomic<bool>& stopping,
                       const NetworkSpec& network) {
  const Bytes table = TableBytes(network);
  switch (network.table) {
    case TableAnswer::kWhole:
      if (!connection.SendAll(table.data(), table.size())) return;
      break;
    case TableAnswer::kSplit:
      if (!connection.SendAll(table.data(), 2)) return;
      std::this_thread::sleep_for(kSplitPause);
      if (!connection.SendAll(table.data() + 2, table.size() - 2)) return;
      break;
    case TableAnswer::kShort:
      connection.SendAll(table.data(), 2);
      return;
    case TableAnswer::kClose:
      return;
    case TableAnswer::kSilent:
    case TableAnswer::kNone:
      break;
  }
  HoldOpen(connection, stopping);
}

std::string DefaultTableText(const NetworkSpec& network) {
  std::string text;
  for (const NetworkServiceSpec& service : network.services) {
    text += "#" + std::to_string(service.port);
  }
  return text;
}

}  // namespace plx::lab
