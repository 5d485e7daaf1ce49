// What a plxctl client and the service say: one request a connection, as
// newline-delimited JSON records both ways.
//   client -> service: {"args": [the words after the program's name], "version": 1}
//   service -> client: {"out": "text"} and {"err": "text"} as the command
//     prints, then {"exit": status}; or, for a request it does not take,
//     {"error": {"what": "request" | "busy" | "service", "message": "..."}}
//     and the end of the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plxctl {

class ServiceProtocol {
 public:
  static constexpr int kVersion = 1;
  // The longest line either side takes, without its '\n': far more than
  // any command line or any one print of a command.
  static constexpr size_t kMaxLine = 1 << 20;

  // What an "error" record names.
  static constexpr char kBadRequest[] = "request";  // the request was not understood
  static constexpr char kBusy[] = "busy";           // too many clients at once
  static constexpr char kFailed[] = "service";      // the service failed the command

  enum class Kind { kOut, kErr, kExit, kError, kNotUnderstood };
  struct Record {
    Kind kind = Kind::kNotUnderstood;
    std::string text;  // kOut, kErr: the text; kError: the message
    std::string what;  // kError
    int status = 0;    // kExit
  };

  // Each with its '\n'.
  static std::string Request(const std::vector<std::string>& args);
  static std::string Out(std::string_view text);
  static std::string Err(std::string_view text);
  static std::string Exit(int status);
  static std::string Error(std::string_view what, std::string_view message);

  // A request line (without its '\n'): its words, or false with `message`
  // saying what is wrong.
  static bool ParseRequest(const std::string& line, std::vector<std::string>& args,
                           std::string& message);
  // A record line from the service (without its '\n').
  static Record ParseRecord(const std::string& line);
};

}  // namespace plxctl
