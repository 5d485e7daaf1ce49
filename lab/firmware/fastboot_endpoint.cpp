#include "lab/firmware/fastboot_endpoint.h"

namespace plx::lab {
namespace {

constexpr char kGetVar[] = "getvar:";

}  // namespace

std::vector<Bytes> FastbootEndpoint::OnHostTransfer(const uint8_t* data, size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  std::string reply = Answer(command);
  if (reply.size() > kMaxReply) reply.resize(kMaxReply);
  return {Bytes(reply.begin(), reply.end())};
}

std::string FastbootEndpoint::Answer(const std::string& command) const {
  if (command.size() > kMaxCommand) return "FAILcommand too long";
  if (command.rfind(kGetVar, 0) != 0) return "FAILunknown command";
  auto it = variables_.find(command.substr(sizeof kGetVar - 1));
  if (it == variables_.end()) return "FAILunknown variable";
  return "OKAY" + it->second;
}

}  // namespace plx::lab
