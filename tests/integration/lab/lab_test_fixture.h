// The library in-process on a lab machine: a host window that collects the
// host messages, a callback that records every NotifyRecord, and the lab's
// C API to plug and pull phones.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "plx/plx_core.h"
#include "plx/plx_lab.h"

namespace plx::test {

// TwoModeLab() of two_mode_lab.h: the P1 phone model on a machine with an
// external hub, nothing plugged.
extern const std::string kTwoModeLab;

// The text of a lab file of examples/labs/.
std::string ReadExample(const std::string& name);

struct HostMessage {
  uint32_t message;
  uint16_t deviceId;
  uint32_t type;
};

class LabTest : public LibraryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void LoadLab(const std::string& json);
  // Starts with the host window and the recording callback, and waits until
  // the phones present have been told (`present` false: returns at once),
  // so that a phone plugged next is not also found by the start's look.
  void StartLibrary(bool present = true);
  // The host messages that have arrived so far (waits up to `ms` for `count`).
  std::vector<HostMessage> HostMessages(size_t count, uint32_t ms = 3000);
  std::vector<NotifyRecord> Callbacks(size_t count, uint32_t ms = 3000);
  // Arrival (type) messages seen for a device.
  std::vector<uint32_t> ArrivedTypes(uint16_t deviceId);

  uint32_t arrival_ = 0;
  uint32_t removal_ = 0;

 private:
  void Drain(uint32_t ms);
  std::vector<HostMessage> received_;
};

}  // namespace plx::test
