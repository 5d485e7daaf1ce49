// The phone's side of one of its TCP services, as a test or a host plays
// it: what the host sends is the stream's bytes as each receive brings
// them; an answer is bytes the phone sends on the service's open connection
// (on the next one the host opens, when none is open).
#pragma once

#include "lab/phone_side.h"

namespace plx::lab {

class ServiceSide : public PhoneSide {
 public:
  // The answers not yet sent, taken by the connection that sends them.
  Bytes TakeOutgoing() {
    std::lock_guard hold(mutex_);
    Bytes out;
    out.swap(outgoing_);
    return out;
  }

 private:
  void Send(const Bytes& answer) override {
    outgoing_.insert(outgoing_.end(), answer.begin(), answer.end());
  }

  Bytes outgoing_;  // guarded by the side's mutex
};

}  // namespace plx::lab
