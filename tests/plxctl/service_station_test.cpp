// The service's station in this process, on the lab station of 17 phones
// (examples/labs/station17.json): commands of many clients at once on one
// library, with the device IDs of its whole life, while phones come and go;
// its history; commands whose client went; a stop under running commands.
#include "service_station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "event_history.h"

namespace plxctl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kPhones = 17;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A client's output as a service's front end hands it over; `Leave()` is
// the client going away: its output is dropped from then on.
class ClientOutput : public CommandOutput {
 public:
  void Out(std::string_view text) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (there_) out_ += text;
  }
  void Err(std::string_view text) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (there_) err_ += text;
  }
  bool ReaderThere() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return there_;
  }
  void Leave() {
    std::lock_guard<std::mutex> hold(lock_);
    there_ = false;
  }
  std::string OutText() const {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
  }
  std::string ErrText() const {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
  }

 private:
  mutable std::mutex lock_;
  bool there_ = true;
  std::string out_;
  std::string err_;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class ServiceStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::path(PLXCTL_TEST_DIR) / ("service_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path examples = fs::path(PLX_SOURCE_DIR) / "examples";
    fs::copy_file(examples / "station.ini", dir_ / "plx_core.ini");
    fs::copy(examples / "commands", dir_ / "commands", fs::copy_options::recursive);
    // A copy, not a link: a library of its own for each test's station.
    lib_ = (dir_ / fs::path(PLX_CORE_PATH).filename()).string();
    fs::copy_file(PLX_CORE_PATH, lib_);
    lab_ = (examples / "labs" / "station17.json").string();
  }

  void Start(ServiceStation& service) {
    const std::optional<Failure> failure = service.Start("", lib_, lab_);
    ASSERT_FALSE(failure) << failure->what << ": " << failure->detail;
  }

  static Result Run(ServiceStation& service, const std::vector<std::string>& args) {
    ClientOutput output;
    Result result;
    result.status = service.Run(args, output);
    result.out = output.OutText();
    result.err = output.ErrText();
    return result;
  }

  static json Json(ServiceStation& service, std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "--json");
    const Result result = Run(service, args);
    EXPECT_EQ(result.status, status) << result.err;
    return json::parse(result.out);
  }

  // The device IDs by port.
  static std::map<std::string, int> Ids(ServiceStation& service) {
    std::map<std::string, int> ids;
    const json list = Json(service, {"list"});
    for (const json& phone : list["devices"]) ids[phone["tid"]] = phone["id"];
    return ids;
  }

  // The records after `after` as the history keeps them.
  static std::vector<json> Records(EventHistory& history, uint64_t after = 0) {
    std::vector<json> records;
    for (const HistoryEntry& entry : history.Since(after, EventHistory::kDefaultCapacity)) {
      records.push_back(entry.record);
    }
    return records;
  }

  fs::path dir_;
  std::string lib_;
  std::string lab_;
};

TEST(EventHistoryTest, SequenceNumbersBoundAndSinceAfterLoss) {
  EventHistory history(3);
  EXPECT_EQ(history.Last(), 0u);
  EXPECT_EQ(history.Oldest(), 1u);
  EXPECT_TRUE(history.Since(0, 10).empty());
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(history.Add({{"n", i}}), static_cast<uint64_t>(i));
  EXPECT_EQ(history.Last(), 5u);
  EXPECT_EQ(history.Oldest(), 3u);  // 1 and 2 went to the bound
  struct Case {
    uint64_t after;
    size_t max;
    std::vector<uint64_t> sequences;
  };
  const Case cases[] = {
      {0, 10, {3, 4, 5}},  // after a loss: from the oldest kept
      {2, 10, {3, 4, 5}}, {3, 10, {4, 5}}, {3, 1, {4}}, {5, 10, {}}, {9, 10, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> sequences;
    for (const HistoryEntry& entry : history.Since(c.after, c.max)) {
      EXPECT_EQ(entry.record["sequence"], entry.sequence);
      EXPECT_EQ(entry.record["n"], entry.sequence);
      sequences.push_back(entry.sequence);
    }
    EXPECT_EQ(sequences, c.sequences) << "after " << c.after << ", max " << c.max;
  }
}

TEST(EventHistoryTest, WaitersWakeOnARecordAndOnClose) {
  EventHistory history;
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::thread adder([&] { history.Add({{"event", "arrival"}}); });
  EXPECT_TRUE(history.WaitAfter(0, far));
  adder.join();
  EXPECT_FALSE(history.WaitAfter(1, std::chrono::steady_clock::now()));
  std::thread closer([&] { history.Close(); });
  EXPECT_FALSE(history.WaitAfter(1, far));
  closer.join();
  EXPECT_TRUE(history.Closed());
}

// Four clients, each on a phone of its own, and one plugging and pulling
// another phone meanwhile: every command works, and every phone keeps its
// device ID for the life of the service.
TEST_F(ServiceStationTest, ClientsOnDifferentPhonesAtOnceKeepTheirIds) {
  ServiceStation service;
  Start(service);
  const std::map<std::string, int> ids = Ids(service);
  ASSERT_EQ(ids.size(), kPhones);
  const std::vector<std::string> ports = {"0.1.1.1", "0.1.2.3", "0.2.1.4", "0.2.2.2"};
  constexpr int kRounds = 4;
  std::vector<std::vector<Result>> results(ports.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < ports.size(); ++i) {
    clients.emplace_back([&, i] {
      const std::string phone = "@" + ports[i];
      for (int round = 0; round < kRounds; ++round) {
        results[i].push_back(Run(service, {"--json", "info", phone}));
        results[i].push_back(Run(service, {"--json", "run", phone, "21", "Version"}));
      }
    });
  }
  std::vector<Result> lab;
  for (int round = 0; round < 2; ++round) {
    lab.push_back(Run(service, {"lab", "pull", "0.3"}));
    lab.push_back(Run(service, {"lab", "plug", "0.3", "T5", "-1", "T5-S0001"}));
  }
  for (std::thread& client : clients) client.join();
  for (const Result& change : lab) EXPECT_EQ(change.status, 0) << change.err;
  for (size_t i = 0; i < ports.size(); ++i) {
    ASSERT_EQ(results[i].size(), 2u * kRounds);
    for (const Result& result : results[i]) {
      ASSERT_EQ(result.status, 0) << ports[i] << ": " << result.err;
      EXPECT_EQ(json::parse(result.out)["id"], ids.at(ports[i])) << ports[i];
    }
  }
  std::map<std::string, int> after = Ids(service);
  after.erase("0.3");  // plugged anew: an ID of its own
  std::map<std::string, int> before = ids;
  before.erase("0.3");
  EXPECT_EQ(after, before);
  service.Stop();
}

// A batch on every QC phone beside single commands on the T5, one of the
// batch's phones pulled meanwhile: only its line fails.
TEST_F(ServiceStationTest, BatchBesideSingleCommandsWithAPhonePulled) {
  ServiceStation service;
  Start(service);
  const int t5 = Ids(service).at("0.3");
  Result batch;
  std::thread batcher([&] {
    // Each read waits for its time-out: the pull comes while they wait.
    batch =
        Run(service, {"--json", "read", "--type", "21", "21", "--max", "100", "--timeout", "3000"});
  });
  const Result pull = Run(service, {"lab", "pull", "0.1.2.3"});
  std::vector<Result> singles;
  for (int i = 0; i < 3; ++i) singles.push_back(Run(service, {"--json", "info", "@0.3"}));
  batcher.join();
  EXPECT_EQ(pull.status, 0) << pull.err;
  for (const Result& single : singles) {
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(json::parse(single.out)["id"], t5);
  }
  size_t phones = 0;
  for (const std::string& line : Lines(batch.out)) {
    const json record = json::parse(line);
    if (record.contains("summary")) continue;
    ++phones;
    // The pull may come before the batch chose its phones, or during.
    const bool pulled = record["tid"] == "0.1.2.3";
    EXPECT_EQ(record["ok"].get<bool>(), !pulled) << record.dump();
  }
  EXPECT_GE(phones, 15u) << batch.out;
  service.Stop();
}

// A switch run by the service waits for the phone's return on the events
// its host thread takes; so does a batch of switches.
TEST_F(ServiceStationTest, SwitchesWaitForThePhonesOnTheServicesEvents) {
  ServiceStation service;
  Start(service);
  const uint64_t before = service.History().Last();
  const json switched = Json(service, {"switch", "@0.1.1.1", "5"});
  const json back = switched["back"];
  EXPECT_EQ(back["tid"], "0.1.1.1");
  EXPECT_EQ(back["pid"], "pid_6211");
  EXPECT_EQ(Ids(service).at("0.1.1.1"), back["id"]);
  std::vector<std::string> states;
  for (const json& record : Records(service.History(), before)) {
    if (record["event"] == "activity") states.push_back(record["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"switching", "done"}));
  const Result batch = Run(service, {"--json", "switch", "--pid", "pid_6210", "5"});
  EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
  EXPECT_EQ(json::parse(Lines(batch.out).back())["summary"]["ok"], 15);
  service.Stop();
}

// The history starts with the phones present, each record numbered, and a
// run's activity; `watch --since` replays it, and says what the bound lost.
TEST_F(ServiceStationTest, HistoryAndWatchSince) {
  ServiceStation service;
  Start(service);
  EventHistory& history = service.History();
  const std::vector<json> startup = Records(history);
  std::set<int> arrived;
  for (size_t i = 0; i < startup.size(); ++i) {
    EXPECT_EQ(startup[i]["sequence"], i + 1);
    EXPECT_EQ(startup[i]["event"], "arrival");
    arrived.insert(startup[i]["id"].get<int>());
  }
  EXPECT_EQ(arrived.size(), kPhones);

  const uint64_t beforeRun = history.Last();
  const int t5 = Ids(service).at("0.3");
  EXPECT_EQ(Run(service, {"run", "@0.3", "2", "VERSION"}).status, 0);
  std::vector<std::string> states;
  for (const json& record : Records(history, beforeRun)) {
    if (record["event"] != "activity") continue;
    EXPECT_EQ(record["deviceId"], t5);
    EXPECT_EQ(record["command"], "run @0.3 2 VERSION");
    states.push_back(record["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "done"}));

  const uint64_t beforePull = history.Last();
  ASSERT_EQ(Run(service, {"lab", "pull", "0.3"}).status, 0);
  const Result watch =
      Run(service, {"--json", "watch", "--since", std::to_string(beforePull + 1), "--for", "0.2"});
  EXPECT_EQ(watch.status, 0) << watch.err;
  const std::vector<std::string> lines = Lines(watch.out);
  ASSERT_FALSE(lines.empty());
  // From the record named on: the pull's first removal.
  EXPECT_EQ(json::parse(lines.front())["sequence"], beforePull + 1);
  uint64_t previous = beforePull;
  for (const std::string& line : lines) {
    const json record = json::parse(line);
    EXPECT_GT(record["sequence"].get<uint64_t>(), previous);
    previous = record["sequence"];
    EXPECT_EQ(record["event"], "removal");
    EXPECT_EQ(record["id"], t5);
    EXPECT_EQ(record["tid"], "0.3");
  }

  // Without --since: the phones present as arrivals, the pulled one not.
  std::set<std::string> ports;
  const Result present = Run(service, {"--json", "watch", "--for", "0.1"});
  for (const std::string& line : Lines(present.out)) {
    ports.insert(json::parse(line)["tid"].get<std::string>());
  }
  EXPECT_EQ(ports.size(), kPhones - 1);
  EXPECT_EQ(ports.count("0.3"), 0u);
  service.Stop();
}

TEST_F(ServiceStationTest, WatchSinceRecordsLostToTheBound) {
  constexpr size_t kKept = 8;
  ServiceStation service(kKept);
  Start(service);
  EventHistory& history = service.History();
  ASSERT_GT(history.Last(), kKept);
  const Result watch = Run(service, {"--json", "watch", "--since", "2", "--for", "0.1"});
  EXPECT_EQ(watch.status, 0);
  const std::string lost = "the records 2 to " + std::to_string(history.Oldest() - 1) +
                           " are no longer kept: from " + std::to_string(history.Oldest());
  EXPECT_NE(watch.err.find(lost), std::string::npos) << watch.err;
  const std::vector<std::string> lines = Lines(watch.out);
  ASSERT_EQ(lines.size(), kKept);
  EXPECT_EQ(json::parse(lines.front())["sequence"], history.Oldest());
  service.Stop();
}

// A client that went: its watch ends, any other command runs to its own
// end unheard.
TEST_F(ServiceStationTest, CommandWhoseClientWent) {
  ServiceStation service;
  Start(service);
  ClientOutput gone;
  gone.Leave();
  EXPECT_EQ(service.Run({"watch"}, gone), 0);
  const uint64_t before = service.History().Last();
  EXPECT_EQ(service.Run({"wait", "@0.9", "--timeout", "300"}, gone), 1);
  EXPECT_EQ(service.Run({"run", "@0.3", "2", "VERSION"}, gone), 0);
  EXPECT_TRUE(gone.OutText().empty());
  size_t done = 0;
  for (const json& record : Records(service.History(), before)) {
    if (record["event"] == "activity" && record["state"] == "done") ++done;
  }
  EXPECT_EQ(done, 1u);
  service.Stop();
}

// Stop with commands running: a watch without end ends at once with
// success, a long wait is let go once the grace has passed, and the
// library stops; a command sent afterwards is refused.
TEST_F(ServiceStationTest, StopDuringRunningCommands) {
  ServiceStation service;
  Start(service);
  std::atomic<int> watchStatus{-1};
  std::atomic<int> waitStatus{-1};
  ClientOutput watchOutput;
  std::thread watcher([&] { watchStatus = service.Run({"watch"}, watchOutput); });
  std::thread waiter([&] {
    ClientOutput output;
    waitStatus = service.Run({"wait", "@0.9", "--timeout", "600000"}, output);
  });
  // Both run, and the watch has begun telling the phones present.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((watchOutput.OutText().empty() || service.Running() < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service.Running(), 2u);
  service.Stop(std::chrono::milliseconds(200));
  watcher.join();
  waiter.join();
  EXPECT_EQ(watchStatus, 0);
  EXPECT_EQ(waitStatus, 1);
  EXPECT_TRUE(service.History().Closed());
  const Result after = Run(service, {"--json", "list"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("not serving"), std::string::npos) << after.err;
}

// A client's command line cannot choose another library or lab, nor start
// a service: the same usage error as a line not understood.
TEST_F(ServiceStationTest, ClientLinesThatChooseTheLibraryAreRefused) {
  ServiceStation service;
  Start(service);
  const std::vector<std::vector<std::string>> refused = {
      {"--json", "--dir", dir_.string(), "list"},
      {"--json", "list", "--lib", lib_},
      {"--json", "--lab", lab_, "list"},
      {"--json", "serve"},
      {"--json", "info"},  // not understood
  };
  for (const std::vector<std::string>& args : refused) {
    const Result result = Run(service, args);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
    const json record = json::parse(Lines(result.out).front());
    EXPECT_EQ(record["error"]["what"], "usage") << result.out;
    EXPECT_FALSE(result.err.empty());
  }
  service.Stop();
}

// The lab's refusals name the lab's result and, for a lab file, its message.
TEST_F(ServiceStationTest, LabRefusalsNameTheLabsReason) {
  ServiceStation service;
  Start(service);
  const fs::path broken = dir_ / "broken.json";
  std::ofstream(broken) << "{ \"controllers\": [ { \"ports\": \"four\" } ] }";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"lab", "plug", "0.3", "T5"}, "PLX_LAB_E_PORT_BUSY"},
      {{"lab", "plug", "0.4", "X9"}, "PLX_LAB_E_NO_MODEL"},
      {{"lab", "pull", "0.7.7"}, "PLX_LAB_E_NO_PORT"},
      {{"lab", "switch", "0.3", "99"}, "PLX_LAB_E_NO_MODE"},
      {{"lab", "load", broken.string()}, broken.string()},
  };
  for (const Case& c : cases) {
    const Result result = Run(service, c.args);
    EXPECT_EQ(result.status, 1) << testing::PrintToString(c.args);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_EQ(Ids(service).size(), kPhones);
  service.Stop();
}

}  // namespace
}  // namespace plxctl
