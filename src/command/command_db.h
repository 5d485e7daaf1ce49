#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "command/command_exchange.h"
#include "command/command_record.h"
#include "command/command_result_codes.h"
#include "command/reply_span.h"
#include "plx/plx_core.h"

namespace plx {

// A command database: the records of one family's file, read once, and the
// family's protocol. The file is named by a "COMMAND_DB" setting and lies in
// the library's directory.
class CommandDB {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 8000;

  // `tag` names the family in the database's log lines.
  explicit CommandDB(const char* tag) : tag_(tag) {}
  virtual ~CommandDB() = default;
  CommandDB(const CommandDB&) = delete;
  CommandDB& operator=(const CommandDB&) = delete;

  // Loads the family's file named by its setting; 16 without the setting.
  virtual Result Load() = 0;
  // `length`: in, the buffer's capacity; out, the encoded length.
  virtual Result Encode(uint32_t protocolId, uint8_t* buffer, uint32_t* length,
                        const CommandRequest& request, CommandExchange& exchange) = 0;
  virtual Result Decode(uint32_t protocolId, const uint8_t* buffer, uint32_t length,
                        CommandResponse* response, const CommandExchange& exchange) = 0;
  // The command's reply in the bytes read so far, by the protocol's framing.
  virtual ReplySpan FindReply(uint32_t protocolId, const uint8_t* bytes, uint32_t size,
                              const CommandExchange& exchange) {
    return {0, size, true};
  }
  // One line of the file, without its line end, becomes a record; a name
  // already stored keeps its first record.
  virtual void ParseLine(const std::string& line) = 0;
  // The record of that name, or none; an empty name has none.
  virtual const CommandRecord* Lookup(const std::string& name) = 0;

  // Reads the file `name` in the library's directory, once: a second thread
  // that asks while the first reads waits for it and finds it loaded.
  Result LoadFile(const std::string& name);
  uint32_t GetCommandTimeout(const std::string& name);
  // The request's command name, up to its NUL or the end of its field.
  static std::string RequestName(const CommandRequest& request);
  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }

 protected:
  // Load of the file that the family's "COMMAND_DB" setting `key` names.
  Result LoadFromSetting(const char* key);

 private:
  Result ReadLines(const std::string& path);
  void ParseLines(const std::string& chunk);

  std::recursive_mutex loadLock_;  // one reader of the file at a time; taken before any record lock
  std::atomic<bool> loaded_{false};  // set once the whole file is parsed; never cleared
  const char* const tag_;            // a string literal of the family
};

}  // namespace plx
