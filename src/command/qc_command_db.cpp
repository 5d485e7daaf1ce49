#include "command/qc_command_db.h"

#include "command/field_reader.h"
#include "command/protocol_factory.h"
#include "core/log.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "qc_cmd_db";

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Result QCCommandDB::Load() { return LoadFromSetting("QC_Command"); }

Protocol* QCCommandDB::GetProtocol(bool create) {
  std::lock_guard<std::recursive_mutex> lock(protocolLock_);
  if (!protocol_ && create) protocol_ = MakeQCProtocol();
  return protocol_.get();
}

Result QCCommandDB::Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                           const CommandRequest& request, CommandExchange& exchange) {
  Protocol* protocol = GetProtocol(true);
  if (protocol == nullptr) {
    PLX_ASSERT(false);
    return kNoEncodeProtocol;
  }
  // No record of that name goes to the protocol too, which refuses it.
  const CommandRecord* record = Lookup(RequestName(request));
  return protocol->Encode(record, request.data, request.dataLength, buffer, length, exchange);
}

Result QCCommandDB::Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                           CommandResponse* response, const CommandExchange& exchange) {
  Protocol* protocol = GetProtocol(false);
  if (protocol == nullptr) return kBadReply;
  return protocol->Decode(buffer, length, response, exchange);
}

ReplySpan QCCommandDB::FindReply(uint32_t protocolId, const uint8_t* bytes, uint32_t size,
                                 const CommandExchange& exchange) {
  Protocol* protocol = GetProtocol(false);
  if (protocol == nullptr) return CommandDB::FindReply(protocolId, bytes, size, exchange);
  return protocol->FindReply(bytes, size, exchange);
}

void QCCommandDB::ParseLine(const std::string& line) {
  FieldReader fields(line);
  auto record = std::make_unique<QCCommand>();
  record->name = LowerCase(fields.NextText());
  record->code = fields.NextHex();
  record->subsystemId = fields.NextHex();
  const std::string subsystemCommand = fields.NextText();
  record->hasSubsystem = !subsystemCommand.empty();
  record->subsystemCommand = FieldReader::Hex(subsystemCommand);
  record->timeout = fields.NextTimeout();
  std::string name = record->name;
  std::lock_guard<std::recursive_mutex> lock(recordLock_);
  // The first record of a name counts; a later one is dropped here.
  records_.try_emplace(std::move(name), std::move(record));
}

const CommandRecord* QCCommandDB::Lookup(const std::string& name) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(recordLock_);
  const auto found = records_.find(LowerCase(name));
  return found == records_.end() ? nullptr : found->second.get();
}

}  // namespace plx
