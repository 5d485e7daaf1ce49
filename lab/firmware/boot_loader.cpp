#include "boot_loader.h"

namespace plx::lab {
namespace {

constexpr char kErrorName[] = "ERR";

void AppendFrame(Bytes& out, const std::string& name, const Bytes* data) {
  out.push_back(BootLoader::kStx);
  out.insert(out.end(), name.begin(), name.end());
  if (data != nullptr) {
    out.push_back(BootLoader::kRecordSeparator);
    out.insert(out.end(), data->begin(), data->end());
  }
  out.push_back(BootLoader::kEtx);
}

BootCommandSpec Spec(std::string name, std::string reply, std::string data, int takes = 0,
                     bool echo = false) {
  BootCommandSpec spec;
  spec.name = std::move(name);
  spec.reply = std::move(reply);
  spec.data.assign(data.begin(), data.end());
  spec.hasData = !spec.data.empty();
  spec.takes = takes;
  spec.echo = echo;
  return spec;
}

}  // namespace

BootLoader::BootLoader(std::vector<BootCommandSpec> commands)
    : commands_(commands.empty() ? DefaultCommands() : std::move(commands)) {}

std::vector<BootCommandSpec> BootLoader::DefaultCommands() {
  return {
      Spec("PING", "PONG", ""),
      Spec("GETVER", "VER", "BL-2.4.1"),
      Spec("GETID", "ID", "\x48\x31\x30\x30\x00\x01"),
      Spec("ECHO", "ECHO", "", BootCommandSpec::kAnyLength, true),
      Spec("SETBAUD", "OK", "", 4),
      Spec("ERASE", "OK", "", 8),
      Spec("WRITE", "OK", "", BootCommandSpec::kAnyLength),
      Spec("REBOOT", "OK", ""),
  };
}

Bytes BootLoader::OnHostBytes(const uint8_t* data, size_t size) {
  Bytes replies;
  for (size_t i = 0; i < size; ++i) Take(data[i], replies);
  return replies;
}

void BootLoader::Take(uint8_t byte, Bytes& replies) {
  switch (state_) {
    case State::kIdle:
      // Line noise before a frame is dropped.
      if (byte == kStx) {
        name_.clear();
        data_.clear();
        command_ = nullptr;
        state_ = State::kName;
      }
      return;
    case State::kName:
      if (byte == kEtx || byte == kRecordSeparator) return EndName(byte, replies);
      if (name_.size() >= kNameLimit) return Refuse(kUnknownCommand, replies);
      name_.push_back(static_cast<char>(byte));
      return;
    case State::kData:
      // A command of a fixed length takes its bytes whatever they are; any
      // other command's data ends at the first ETX.
      if (command_->takes == BootCommandSpec::kAnyLength && byte == kEtx) return Answer(replies);
      if (data_.size() >= kDataLimit) return Refuse(kBadData, replies);
      data_.push_back(byte);
      if (command_->takes != BootCommandSpec::kAnyLength &&
          data_.size() == static_cast<size_t>(command_->takes)) {
        state_ = State::kEnd;
      }
      return;
    case State::kEnd:
      if (byte == kEtx) return Answer(replies);
      return Refuse(kBadData, replies);
  }
}

void BootLoader::EndName(uint8_t separator, Bytes& replies) {
  command_ = Find(name_);
  if (command_ == nullptr) {
    // The rest of the frame is not read: the loader waits for the next STX.
    return Refuse(kUnknownCommand, replies);
  }
  const bool withData = separator == kRecordSeparator;
  if (!withData) {
    if (command_->takes > 0) return Refuse(kBadData, replies);
    return Answer(replies);
  }
  if (command_->takes == 0) return Refuse(kBadData, replies);
  state_ = State::kData;
}

void BootLoader::Answer(Bytes& replies) {
  const Bytes& data = command_->echo ? data_ : command_->data;
  const bool withData = command_->echo || command_->hasData;
  AppendFrame(replies, command_->reply, withData ? &data : nullptr);
  state_ = State::kIdle;
}

void BootLoader::Refuse(uint8_t code, Bytes& replies) {
  const Bytes data{code};
  AppendFrame(replies, kErrorName, &data);
  state_ = State::kIdle;
}

const BootCommandSpec* BootLoader::Find(const std::string& name) const {
  for (const auto& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace plx::lab
