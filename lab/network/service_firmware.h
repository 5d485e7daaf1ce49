// What the phone's firmware answers on its TCP services: each connection
// gets a fresh responder of the service's kind, which turns the bytes the
// host sends into the bytes the phone sends back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lab/lab_layout.h"
#include "lab/network/loopback_listener.h"
#include "lab/network/service_side.h"

namespace plx::lab {

class StreamResponder {
 public:
  virtual ~StreamResponder() = default;
  virtual Bytes OnHostBytes(const uint8_t* data, size_t size) = 0;
  // Whether the phone closes the connection once it has answered.
  virtual bool ClosesAfterAnswer() const { return false; }
};

// The responder of a service of `kind` on a phone function; null for one
// that never answers.
std::unique_ptr<StreamResponder> MakeServiceResponder(ServiceKind kind,
                                                      const FunctionSpec& function);

// Feeds what the host sends to `responder` and sends its answers back, until
// the host closes the connection, the responder closes it, or `stopping`.
// The service's `side` (null for none) records the host's bytes, answers
// those its script expects before the responder sees them, and sends what
// its player sends.
void ServeStream(LoopbackConnection& connection, const std::atomic<bool>& stopping,
                 StreamResponder* responder, ServiceSide* side = nullptr);

// The service table on port 8000: the length word (network byte order) and
// the text, as the network spec's answer says.
void ServeServiceTable(LoopbackConnection& connection, const std::atomic<bool>& stopping,
                       const NetworkSpec& network);

// The table text a phone sends when its lab file gives none: "#port" for
// each of its services, in order.
std::string DefaultTableText(const NetworkSpec& network);

}  // namespace plx::lab
