// The phone's boot loader on its boot serial port: takes frames of STX, a
// command name, optionally RS and data, and ETX, and answers each with a
// frame of the same form, or with "ERR" and an error code.
#pragma once

#include <string>
#include <vector>

#include "lab/lab_layout.h"
#include "lab/serial_port.h"

namespace plx::lab {

class BootLoader : public SerialResponder {
 public:
  static constexpr uint8_t kStx = 0x02;
  static constexpr uint8_t kEtx = 0x03;
  static constexpr uint8_t kRecordSeparator = 0x1E;
  static constexpr uint8_t kUnknownCommand = 0x01;
  static constexpr uint8_t kBadData = 0x02;
  static constexpr size_t kNameLimit = 64;
  static constexpr size_t kDataLimit = 4096;

  // The commands the loader knows; none given: the loader's own set.
  explicit BootLoader(std::vector<BootCommandSpec> commands);

  Bytes OnHostBytes(const uint8_t* data, size_t size) override;

  // The commands a loader answers when its lab file names none.
  static std::vector<BootCommandSpec> DefaultCommands();

 private:
  enum class State { kIdle, kName, kData, kEnd };

  // One received byte; the reply of a frame it ends, if any.
  void Take(uint8_t byte, Bytes& replies);
  void EndName(uint8_t separator, Bytes& replies);
  void Answer(Bytes& replies);
  void Refuse(uint8_t code, Bytes& replies);
  const BootCommandSpec* Find(const std::string& name) const;

  std::vector<BootCommandSpec> commands_;
  State state_ = State::kIdle;
  std::string name_;                          // the frame's command name so far
  Bytes data_;                                // the frame's data so far
  const BootCommandSpec* command_ = nullptr;  // the frame's command, once named
};

}  // namespace plx::lab
