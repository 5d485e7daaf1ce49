// The network adapter's driver of a phone's network function: its device
// files take no transfers (the host talks to the phone over TCP), and it
// runs the phone's network for as long as the phone is there.
#pragma once

#include <memory>
#include <string>

#include "lab/lab_driver.h"
#include "lab/network/phone_network.h"

namespace plx::lab {

class NetworkDriver : public LabDriver {
 public:
  NetworkDriver(const FunctionSpec& function, std::string description)
      : network_(std::make_unique<PhoneNetwork>(function, std::move(description))) {
    network_->Start();
  }

  void MarkGone() override {
    LabDriver::MarkGone();
    network_->Stop();
  }
  std::string ReferenceString() const override { return network_->AdapterName(); }
  // A service's side, by its TCP port; the function itself has none.
  PhoneSide* Side(uint32_t service) override { return network_->Side(service); }

  const PhoneNetwork& Network() const { return *network_; }

 private:
  std::unique_ptr<PhoneNetwork> network_;
};

}  // namespace plx::lab
