#include "command/boot_command_db.h"

#include "command/field_reader.h"

namespace plx {
namespace {

constexpr char kAnyLengthText[] = "*";

}  // namespace

Result BootCommandDB::Load() { return LoadFromSetting("Boot_Command"); }

Result BootCommandDB::Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                             const CommandRequest& request, CommandExchange& exchange) {
  const CommandRecord* record = Lookup(RequestName(request));
  if (record == nullptr) return kNoBootCommand;
  return protocol_.Encode(record, request.data, request.dataLength, buffer, length, exchange);
}

Result BootCommandDB::Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                             CommandResponse* response, const CommandExchange& exchange) {
  return protocol_.Decode(buffer, length, response, exchange);
}

void BootCommandDB::ParseLine(const std::string& line) {
  FieldReader fields(line);
  auto record = std::make_unique<BootCommand>();
  record->name = fields.NextText();
  record->dataMode = fields.NextDecimal();
  const std::string dataLength = fields.NextText();
  record->dataLength =
      dataLength == kAnyLengthText ? BootCommand::kAnyLength : FieldReader::Decimal(dataLength);
  record->responseMode = fields.NextDecimal();
  record->responseName = fields.NextText();
  record->timeout = fields.NextTimeout();
  // The first record of a name counts; a later one is dropped here.
  std::string name = record->name;
  records_.try_emplace(std::move(name), std::move(record));
}

const CommandRecord* BootCommandDB::Lookup(const std::string& name) {
  if (name.empty()) return nullptr;
  const auto found = records_.find(name);
  return found == records_.end() ? nullptr : found->second.get();
}

}  // namespace plx
