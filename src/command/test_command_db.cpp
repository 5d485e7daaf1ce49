#include "command/test_command_db.h"

#include "command/field_reader.h"
#include "command/protocol_factory.h"
#include "core/log.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "tc_db";

std::unique_ptr<Protocol> MakeProtocol(uint32_t protocolId) {
  if (protocolId == TestCommandDB::kDaduProtocolId) return MakeDADUProtocol();
  if (protocolId == TestCommandDB::kR3xProtocolId) return MakeR3XProtocol();
  return nullptr;
}

}  // namespace

Result TestCommandDB::Load() { return LoadFromSetting("Test_Command"); }

Protocol* TestCommandDB::GetProtocol(uint32_t protocolId) {
  std::lock_guard<std::recursive_mutex> lock(protocolLock_);
  const auto found = protocols_.find(protocolId);
  if (found != protocols_.end()) return found->second.get();
  std::unique_ptr<Protocol> made = MakeProtocol(protocolId);
  if (!made) {
    PLX_ASSERT(false);
    return nullptr;
  }
  Protocol* protocol = made.get();
  protocols_.emplace(protocolId, std::move(made));
  return protocol;
}

Result TestCommandDB::Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                             const CommandRequest& request, CommandExchange& exchange) {
  Protocol* protocol = GetProtocol(protocolId);
  if (protocol == nullptr) return kNoEncodeProtocol;
  // No record of that name goes to the protocol too, which refuses it.
  const CommandRecord* record = Lookup(RequestName(request));
  return protocol->Encode(record, request.data, request.dataLength, buffer, length, exchange);
}

Result TestCommandDB::Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                             CommandResponse* response, const CommandExchange& exchange) {
  Protocol* protocol = GetProtocol(protocolId);
  if (protocol == nullptr) return kBadReply;
  return protocol->Decode(buffer, length, response, exchange);
}

void TestCommandDB::ParseLine(const std::string& line) {
  FieldReader fields(line);
  auto record = std::make_unique<TestCommand>();
  record->name = fields.NextText();
  record->code = fields.NextHex();
  record->anyLength = fields.NextDecimal();
  record->payloadLength = fields.NextDecimal();
  record->reserved = fields.NextDecimal();
  record->timeout = fields.NextTimeout();
  std::string name = record->name;
  std::lock_guard<std::recursive_mutex> lock(recordLock_);
  // The first record of a name counts; a later one is dropped here.
  records_.try_emplace(std::move(name), std::move(record));
}

const CommandRecord* TestCommandDB::Lookup(const std::string& name) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(recordLock_);
  const auto found = records_.find(name);
  return found == records_.end() ? nullptr : found->second.get();
}

}  // namespace plx
