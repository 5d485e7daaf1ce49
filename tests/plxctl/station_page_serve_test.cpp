// `plxctl serve --http` as a process, on the lab station of 17 phones
// (examples/labs/station17.json): how it ends while the page's requests
// still run commands on the phones.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = std::chrono::seconds(60);
// Far beyond the service's grace for running commands (10 s) and the
// library's stop, far short of the command's own time-out (an hour).
constexpr int kStopSeconds = 90;

std::string Text(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StationPageServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path examples = fs::path(PLX_SOURCE_DIR) / "examples";
    std::ifstream settings(examples / "station.ini");
    dir_ = PlxctlRunner::MakeDirectory(name,
                                       std::string(std::istreambuf_iterator<char>(settings), {}));
    fs::copy(examples / "commands", fs::path(dir_) / "commands", fs::copy_options::recursive);
    lab_ = (examples / "labs" / "station17.json").string();
  }

  // The page's address, once the service prints it.
  bool StartService() {
    service_ = PlxctlRunner::Start({"--dir", dir_, "--lab", lab_, "serve", "--http", "127.0.0.1:0"},
                                   dir_ + "/serve");
    const auto deadline = Clock::now() + kGenerous;
    while (Text(service_.outFile).find("serving") == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string address = Text(service_.outFile).substr(0, Text(service_.outFile).find('\n'));
    const size_t port = address.rfind(':');
    port_ = std::stoi(address.substr(port + 1));
    token_ = address.substr(address.find("token=") + 6);
    return true;
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kStopSeconds * 2, 0);
    return client;
  }

  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }

  // Whether the history tells of a command running on `id`.
  bool Running(uint16_t id) const {
    const httplib::Result reply = Client().Get("/api/events?since=0", Bearer());
    if (!reply || reply->status != 200) return false;
    const json events = json::parse(reply->body, nullptr, false);
    if (!events.contains("events")) return false;
    for (const json& record : events["events"]) {
      if (record["event"] == "activity" && record["deviceId"] == id &&
          record["state"] == "running") {
        return true;
      }
    }
    return false;
  }

  std::string dir_;
  std::string lab_;
  Started service_;
  int port_ = 0;
  std::string token_;
};

// A page's command on a phone that never answers, with the longest
// time-out, is let go as a client's is once the service's grace has passed:
// the page's server waited for its requests before the station was told to
// stop, so a SIGTERM waited out the command's hour.
TEST_F(StationPageServeTest, StopIsNotHeldByAPageCommandWaitingOutItsTimeOut) {
  ASSERT_TRUE(StartService()) << Text(service_.errFile);
  const Outcome fault =
      PlxctlRunner::Run({"--dir", dir_, "lab", "fault", "never-complete", "0.3", "-1"});
  ASSERT_EQ(fault.status, 0) << fault.err;
  const json list = json::parse(PlxctlRunner::Run({"--dir", dir_, "--json", "list"}).out);
  uint16_t stuck = 0xFFFF;
  for (const json& phone : list["devices"]) {
    if (phone["tid"] == "0.3") stuck = phone["id"];
  }
  ASSERT_NE(stuck, 0xFFFF) << list.dump();
  std::optional<httplib::Response> reply;
  std::thread page([&] {
    const json body = {
        {"phones", {stuck}}, {"type", 2}, {"command", "VERSION"}, {"timeout", 3600000}};
    const httplib::Result result =
        Client().Post("/api/run", Bearer(), body.dump(), "application/json");
    if (result) reply = *result;
  });
  const auto deadline = Clock::now() + kGenerous;
  while (!Running(stuck) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Running(stuck));
  kill(service_.pid, SIGTERM);
  const Outcome ended = PlxctlRunner::Await(service_, kStopSeconds);
  page.join();
  EXPECT_EQ(ended.signal, 0) << "still serving " << kStopSeconds << " s after its SIGTERM";
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_TRUE(reply);
  const json records = json::parse(reply->body, nullptr, false);
  ASSERT_TRUE(records.is_array()) << reply->body;
  EXPECT_TRUE(records[0].contains("error")) << reply->body;
}

// While the station stops (a command on a phone that never answers holds
// it for the service's grace), the service keeps its address: a command
// started then is told by the service, never run beside it with a second
// library on the same phones.
TEST_F(StationPageServeTest, CommandsDuringTheStopAreToldByTheService) {
  ASSERT_TRUE(StartService()) << Text(service_.errFile);
  ASSERT_EQ(
      PlxctlRunner::Run({"--dir", dir_, "lab", "fault", "never-complete", "0.3", "-1"}).status, 0);
  const json list = json::parse(PlxctlRunner::Run({"--dir", dir_, "--json", "list"}).out);
  uint16_t stuck = 0xFFFF;
  for (const json& phone : list["devices"]) {
    if (phone["tid"] == "0.3") stuck = phone["id"];
  }
  ASSERT_NE(stuck, 0xFFFF) << list.dump();
  const Started held = PlxctlRunner::Start(
      {"--dir", dir_, "run", std::to_string(stuck), "2", "VERSION", "--timeout", "3600000"},
      dir_ + "/held");
  const auto deadline = Clock::now() + kGenerous;
  while (!Running(stuck) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Running(stuck));
  kill(service_.pid, SIGTERM);
  // Well inside the grace that the held command makes the stop wait.
  const auto during = Clock::now() + std::chrono::seconds(2);
  int asked = 0;
  while (Clock::now() < during) {
    const Outcome outcome = PlxctlRunner::Run({"--dir", dir_, "--verbose", "list"});
    ++asked;
    EXPECT_NE(outcome.err.find("through the service"), std::string::npos) << outcome.err;
  }
  EXPECT_GT(asked, 0);
  const Outcome ended = PlxctlRunner::Await(service_, kStopSeconds);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(PlxctlRunner::Await(held, kStopSeconds).status, 1);
}

}  // namespace
}  // namespace plxctl::test
