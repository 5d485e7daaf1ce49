#include "command/cmd_supervisor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "command/boot_command_db.h"
#include "command/command_result_codes.h"
#include "command/qc_command_db.h"
#include "command/test_command_db.h"
#include "core/log.h"
#include "interface/c_interface.h"
#include "os/port.h"
#include "session/session_iterator.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "cmd_spv";
constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kQcType = 21;
constexpr uint32_t kFirstBootType = 1000;
constexpr uint32_t kLastBootType = 1005;

std::shared_ptr<CommandDB> MakeDB(uint32_t interfaceType) {
  if (interfaceType == kTestCommandType) return std::make_shared<TestCommandDB>();
  if (interfaceType == kQcType) return std::make_shared<QCCommandDB>();
  return std::make_shared<BootCommandDB>();
}

// The reply is read into the working buffer, never more than the caller's
// buffer takes. Without a buffer to give it to, or without room in it, the
// reply is still read, so that it does not wait in the phone for the next
// command, and its result still counts.
uint32_t ReplyCapacity(const CommandResponse* response) {
  if (response == nullptr || response->data == nullptr || response->length == nullptr ||
      *response->length == 0) {
    return CmdSupervisor::kWorkingBufferSize;
  }
  return std::min(*response->length, CmdSupervisor::kWorkingBufferSize);
}

// The request's time-out; any negative one means the command's own, as -1
// does: taken as unsigned it would wait for weeks.
bool WantsOwnTimeout(const CommandRequest& request) { return request.timeoutMs < 0; }

}  // namespace

bool CmdSupervisor::IsProtocolType(uint32_t interfaceType) {
  return interfaceType == kTestCommandType || interfaceType == kQcType ||
         (interfaceType >= kFirstBootType && interfaceType <= kLastBootType);
}

Result CmdSupervisor::Execute(const CommandRequest& request, CommandResponse* response) {
  const std::string name = CommandDB::RequestName(request);
  SessionIterator sessions;
  if (!sessions.FindById(request.deviceId) || sessions.Get() == nullptr) {
    PLX_LOG_ERROR(request.deviceId, "Device not found.");
    return kNoDevice;
  }
  // Held until the command ends: a removal meanwhile ends the transfer, not the object.
  std::shared_ptr<CInterface> target = sessions.Get()->GetInterface(request.interfaceType);
  if (!target) {
    PLX_LOG_ERROR(request.deviceId, "Device interface not found.");
    return kNoInterfaceType;
  }
  Command command{request,
                  response,
                  *target,
                  name,
                  static_cast<uint32_t>(request.timeoutMs),
                  std::vector<uint8_t>(kWorkingBufferSize, 0),
                  kWorkingBufferSize};
  if (IsProtocolType(request.interfaceType)) return ExecuteProtocol(command);
  return ExecuteRaw(command);
}

Result CmdSupervisor::ExecuteProtocol(Command& command) {
  const CommandRequest& request = command.request;
  const uint16_t device = request.deviceId;
  const uint32_t protocolId = command.target.GetProtocolId(request.interfaceType);
  // Shared with the map: a Cleanup while this command runs leaves it alive.
  std::shared_ptr<CommandDB> db = GetDB(request.interfaceType);
  if (!db) {
    PLX_LOG_ERROR(device, "Fail to get command DB");
    return kNoDatabase;
  }
  Result result = db->Load();
  if (result != kOk) {
    PLX_LOG_ERROR(device, "Fail to load command DB");
    return result;
  }
  PLX_LOG_INFO(device, "Encoding command (%s)...", command.name.c_str());
  CommandExchange exchange;
  result = db->Encode(protocolId, command.buffer.data(), &command.length, request, exchange);
  if (result != kOk) {
    PLX_LOG_ERROR(device, "Fail to encode command (%s)", command.name.c_str());
    return result;
  }
  if (WantsOwnTimeout(request)) command.timeoutMs = db->GetCommandTimeout(command.name);
  result = Exchange(command, db.get(), protocolId, &exchange);
  if (result != kOk) return result;
  // Without a buffer the length tells the bytes read; with one it holds the
  // capacity, which bounds the decoder's copy, until the decoder sets it.
  CommandResponse* response = command.response;
  if (response != nullptr && response->data == nullptr && response->length != nullptr) {
    *response->length = command.length;
  }
  PLX_LOG_INFO(device, "Decoding response for command (%s)...", command.name.c_str());
  result =
      db->Decode(protocolId, command.buffer.data(), command.length, command.response, exchange);
  if (result != kOk) {
    PLX_LOG_ERROR(device, "Fail to decode response for command (%s)", command.name.c_str());
  }
  if (result == kWrongSequence) command.target.ReplyWasStale(request.interfaceType);
  return result;
}

Result CmdSupervisor::ExecuteRaw(Command& command) {
  std::memcpy(command.buffer.data(), command.name.data(), command.name.size());
  command.length = static_cast<uint32_t>(command.name.size());
  if (WantsOwnTimeout(command.request)) command.timeoutMs = kRawTimeoutMs;
  const Result result = Exchange(command, nullptr, 0, nullptr);
  if (result != kOk) return result;
  // Without a length the record tells no capacity, so its buffer gets nothing;
  // without a buffer the length tells the bytes read.
  CommandResponse* response = command.response;
  if (response == nullptr || response->length == nullptr) return kOk;
  uint32_t stored = command.length;
  if (response->data != nullptr) {
    stored = std::min(stored, *response->length);
    if (stored != 0) std::memcpy(response->data, command.buffer.data(), stored);
  }
  *response->length = stored;
  return kOk;
}

Result CmdSupervisor::Exchange(Command& command, CommandDB* db, uint32_t protocolId,
                               const CommandExchange* exchange) {
  const uint16_t device = command.request.deviceId;
  const uint32_t type = command.request.interfaceType;
  const char* name = command.name.c_str();
  // One command at a time per interface, from its write to its reply: a
  // command sent meanwhile from another thread would take this reply.
  std::lock_guard<std::recursive_mutex> turn(command.target.CommandLock(type));
  // What an earlier exchange left unread is no part of this reply.
  command.target.DropWaitingInput(type);
  PLX_LOG_INFO(device, "Sending command (%s)...", name);
  const uint32_t requestLength = command.length;
  Result result =
      command.target.WriteData(type, command.buffer.data(), &command.length, command.timeoutMs);
  // A write that timed out succeeds with what went out; a request cut short
  // reached no phone whole, and the read after it would only wait.
  if (result == kOk && command.length < requestLength) {
    PLX_LOG_ERROR(device, "Sent (%u) of (%u) bytes", command.length, requestLength);
    result = kInterfaceWriteFailed;
  }
  if (result != kOk) {
    PLX_LOG_ERROR(device, "Fail to send command (%s)", name);
    return result;
  }
  PLX_LOG_INFO(device, "Getting response for command (%s)...", name);
  result = ReadReply(command, db, protocolId, exchange);
  if (result != kOk) PLX_LOG_ERROR(device, "Fail to get response for command (%s)", name);
  return result;
}

// Reads until the bytes hold the command's whole reply by its framing, a read
// brings nothing, the buffer is full or the time-out has passed; a framing
// that cannot tell replies apart takes one read. Bytes that answer no
// request of this command, and those after its reply, are dropped.
Result CmdSupervisor::ReadReply(Command& command, CommandDB* db, uint32_t protocolId,
                                const CommandExchange* exchange) {
  const uint16_t device = command.request.deviceId;
  const uint32_t type = command.request.interfaceType;
  const uint32_t capacity = ReplyCapacity(command.response);
  uint8_t* buffer = command.buffer.data();
  const uint32_t start = os::TickCount();
  uint32_t held = 0;  // the reply, or its start
  for (;;) {
    uint32_t received = capacity - held;
    const Result result =
        command.target.ReadData(type, buffer + held, &received, command.timeoutMs);
    if (result != kOk) return result;
    // An interface never reports more than it was given room for; if one
    // did, the count still stays within the buffer.
    held += std::min(received, capacity - held);
    if (db == nullptr) break;
    const ReplySpan span = db->FindReply(protocolId, buffer, held, *exchange);
    if (span.skip != 0) {
      PLX_LOG_INFO(device, "Dropped (%u) bytes that answer no request of this command", span.skip);
      std::memmove(buffer, buffer + span.skip, held - span.skip);
    }
    held = span.length;
    if (span.whole || received == 0 || held == capacity ||
        os::TickCount() - start >= command.timeoutMs) {
      break;
    }
  }
  command.length = held;
  return kOk;
}

std::shared_ptr<CommandDB> CmdSupervisor::GetDB(uint32_t interfaceType) {
  if (!IsProtocolType(interfaceType)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const auto found = databases_.find(interfaceType);
  if (found != databases_.end()) return found->second;
  std::shared_ptr<CommandDB> db;
  try {
    db = MakeDB(interfaceType);
  } catch (const std::bad_alloc&) {
    PLX_ASSERT(false);
    return nullptr;
  }
  databases_.emplace(interfaceType, db);
  return db;
}

void CmdSupervisor::Cleanup() {
  std::map<uint32_t, std::shared_ptr<CommandDB>> released;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    released.swap(databases_);
  }
  // A database still used by a running command goes with that command's
  // last reference; the others go here, outside the lock.
  released.clear();
  PLX_LOG_INFO(kNoDeviceId, "CmdSupervisor cleaned up");
}

}  // namespace plx
