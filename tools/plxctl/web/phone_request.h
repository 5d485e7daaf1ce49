// An action of the page on phones (POST /api/run, /api/switch): its JSON
// body checked field by field and made into one plxctl command line a phone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plxctl {

class PhoneRequest {
 public:
  enum class Kind { kRun, kSwitch };

  static constexpr size_t kMaxPhones = 1000;  // as many as a list holds
  static constexpr size_t kMaxCommand = 128;  // longer than any database's names
  static constexpr int64_t kMaxTimeoutMs = 3600000;

  // The request, or nullopt with `error` saying which field is wrong.
  static std::optional<PhoneRequest> Parse(Kind kind, const std::string& body, std::string& error);

  const std::vector<uint16_t>& Phones() const { return phones_; }
  // The command line for one phone, with --json.
  std::vector<std::string> Args(uint16_t phone) const;

 private:
  bool ParsePhones(const nlohmann::json& body, std::string& error);
  bool ParseRun(const nlohmann::json& body, std::string& error);
  bool ParseSwitch(const nlohmann::json& body, std::string& error);

  Kind kind_ = Kind::kRun;
  std::vector<uint16_t> phones_;
  uint32_t number_ = 0;  // the interface type (run) or the mode (switch)
  std::string command_;
  std::string data_;
  std::optional<int64_t> timeoutMs_;
};

}  // namespace plxctl
