// The station service as a station uses it: a real `plxctl serve` process
// on the 17 phones of examples/labs/station17.json and real plxctl client
// processes beside it, several at once, killed, refused, or talking
// nonsense straight on the socket. What the service did is read from its
// history on the station page (--http), never guessed from time.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plxctl_runner.h"
#include "running_plxctl.h"

namespace plxctl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kPhones = 17;
constexpr char kServing[] = "plxctl: serving the library of ";
constexpr auto kPollPause = std::chrono::milliseconds(50);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Text(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Until `done` holds, asked again and again; whether it came to hold.
bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds patience = RunningPlxctl::kPatience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

struct Phone {
  int id = -1;
  std::string serial;
  std::string pid;
};

class PlxctlServiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = PlxctlRunner::MakeDirectory(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), "");
    fs::copy_file(PlxctlRunner::Example("station.ini"), dir_ + "/plx_core.ini",
                  fs::copy_options::overwrite_existing);
    fs::copy(PlxctlRunner::Example("commands"), dir_ + "/commands", fs::copy_options::recursive);
    lab_ = PlxctlRunner::Example("labs/station17.json");
    directory_ = fs::canonical(dir_).string();
    socket_ = directory_ + "/plxctl.sock";
  }

  // A service still running at the end stops as a station stops it.
  void TearDown() override {
    if (!service_) return;
    service_->Signal(SIGTERM);
    const Outcome ended = service_->Wait();
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  }

  // `plxctl serve` with the station page, once it serves.
  std::unique_ptr<RunningPlxctl> StartService() {
    auto service = std::make_unique<RunningPlxctl>(
        std::vector<std::string>{"--dir", dir_, "--lab", lab_, "serve", "--http", "127.0.0.1:0"});
    EXPECT_TRUE(service->WaitForOut(kServing)) << service->Wait().err;
    const std::string first = Lines(service->Out()).front();
    const size_t token = first.find("?token=");
    const size_t port = first.rfind(':', token);
    if (token != std::string::npos && port != std::string::npos) {
      token_ = first.substr(token + 7);
      port_ = std::stoi(first.substr(port + 1, token - port - 2));
    }
    return service;
  }
  void Serve() { service_ = StartService(); }

  // A client of the service: the directory alone, as a station's tools run.
  Outcome Client(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--dir", dir_});
    return PlxctlRunner::Run(args);
  }
  // A command with the library in its own process.
  Outcome InProcess(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--dir", dir_, "--lab", lab_});
    return PlxctlRunner::Run(args);
  }

  // The phones by port, as `list --json` through the service tells them.
  std::map<std::string, Phone> Phones() const {
    const Outcome outcome = Client({"--json", "list"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::map<std::string, Phone> phones;
    const json list = json::parse(outcome.out, nullptr, false);
    if (!list.contains("devices")) return phones;
    for (const json& device : list["devices"]) {
      phones[device["tid"]] = {device["id"].get<int>(), device["serial"], device["pid"]};
    }
    return phones;
  }

  // The service's history from its first record, as the page gives it.
  json History() const {
    httplib::Client page("127.0.0.1", port_);
    page.set_bearer_token_auth(token_);
    const httplib::Result reply = page.Get("/api/events?since=0");
    if (!reply || reply->status != 200) return json::array();
    return json::parse(reply->body)["events"];
  }

  // Until the history tells `state` of phone `id` for a command of `name`.
  bool WaitForActivity(int id, const std::string& state, const std::string& name,
                       uint64_t after = 0) const {
    return Eventually([&] {
      for (const json& record : History()) {
        if (record.value("sequence", uint64_t{0}) <= after) continue;
        if (record.value("event", "") == "activity" && record.value("deviceId", -1) == id &&
            record.value("state", "") == state && record.value("command", "").rfind(name, 0) == 0) {
          return true;
        }
      }
      return false;
    });
  }

  size_t ServiceThreads() const { return Entries("/task"); }
  size_t ServiceDescriptors() const { return Entries("/fd"); }
  size_t Entries(const std::string& what) const {
    const fs::path dir = "/proc/" + std::to_string(service_->Pid()) + what;
    std::error_code error;
    size_t count = 0;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      ++count;
    }
    return count;
  }

  std::string dir_;
  std::string lab_;
  std::string directory_;  // canonical: the service's name
  std::string socket_;
  std::unique_ptr<RunningPlxctl> service_;
  std::string token_;
  int port_ = 0;
};

// Eight clients at once, each on its own phone or the whole station, print
// what the same commands print with the library in their own process; the
// verbose ones say they went through the service.
TEST_F(PlxctlServiceE2eTest, ClientsAtOncePrintAsWithoutAService) {
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"--json", "list", "--sort", "port"},
      {"tree"},
      {"info", "@0.1.1.1"},
      {"--json", "info", "serial:Q7-S0007"},
      {"run", "@0.3", "2", "VERSION"},
      {"--json", "run", "@0.2.2.4", "21", "Version"},
      {"info", "@0.4"},  // no phone there: the same failure
  };
  std::vector<Outcome> expected;
  for (const auto& args : commands) expected.push_back(InProcess(args));
  ASSERT_EQ(expected[0].status, 0) << expected[0].err;
  ASSERT_EQ(Lines(expected[0].out).size(), kPhones + 1) << expected[0].out;
  ASSERT_EQ(expected.back().status, 1);

  Serve();
  for (const bool verbose : {false, true}) {
    std::vector<Outcome> got(commands.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < commands.size(); ++i) {
      clients.emplace_back([&, i] {
        std::vector<std::string> args = commands[i];
        if (verbose) args.insert(args.begin(), "--verbose");
        got[i] = Client(args);
      });
    }
    for (std::thread& client : clients) client.join();
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string which = testing::PrintToString(commands[i]) + (verbose ? " verbose" : "");
      EXPECT_EQ(got[i].status, expected[i].status) << which << "\n" << got[i].err;
      EXPECT_EQ(got[i].out, expected[i].out) << which;
      const std::string through = "plxctl: through the service of " + directory_ + "\n";
      EXPECT_EQ(got[i].err, (verbose ? through : "") + expected[i].err) << which;
    }
  }
}

// The device IDs are the service's for its whole life: a pull, a plug and a
// switch through it leave every other phone its ID, the switched one its own.
TEST_F(PlxctlServiceE2eTest, IdsStayWhilePhonesComeAndGo) {
  Serve();
  const std::map<std::string, Phone> first = Phones();
  ASSERT_EQ(first.size(), kPhones);
  struct Step {
    std::vector<std::string> args;
    std::string port;
    bool present;     // a phone on the port after the step
    std::string pid;  // its product ID then
  };
  const Step steps[] = {
      {{"lab", "pull", "0.1.1.2"}, "0.1.1.2", false, ""},
      {{"lab", "plug", "0.1.1.2", "T5", "2", "T5-LATE"}, "0.1.1.2", true, "pid_6220"},
      {{"lab", "switch", "0.1.2.3", "5"}, "0.1.2.3", true, "pid_6211"},
      {{"switch", "@0.2.1.1", "5"}, "0.2.1.1", true, "pid_6211"},
      {{"lab", "pull", "0.3"}, "0.3", false, ""},
  };
  std::map<std::string, Phone> before = first;
  for (const Step& step : steps) {
    const Outcome outcome = Client(step.args);
    ASSERT_EQ(outcome.status, 0) << testing::PrintToString(step.args) << outcome.err;
    const std::map<std::string, Phone> after = Phones();
    EXPECT_EQ(after.count(step.port), step.present ? 1u : 0u) << step.port;
    for (const auto& [port, phone] : before) {
      if (port == step.port) continue;
      ASSERT_EQ(after.count(port), 1u) << port << " went with " << step.port;
      EXPECT_EQ(after.at(port).id, phone.id) << port << " after " << step.port;
    }
    if (step.present) {
      EXPECT_EQ(after.at(step.port).pid, step.pid) << step.port;
      // A switched phone is the same phone: its ID and serial number stay.
      const bool switched = step.args[0] == "switch" || step.args[1] == "switch";
      if (switched) {
        EXPECT_EQ(after.at(step.port).id, before.at(step.port).id) << step.port;
        EXPECT_EQ(after.at(step.port).serial, before.at(step.port).serial) << step.port;
      }
    }
    before = after;
  }
  // A phone that came is not given an ID of one still present.
  std::set<int> ids;
  for (const auto& [port, phone] : before) ids.insert(phone.id);
  EXPECT_EQ(ids.size(), before.size());
}

// A client killed (SIGKILL) while its command runs: a read that waits long
// on a silent port, and a watch. The service, a client beside them and the
// next commands are unharmed; the killed watch's thread ends.
TEST_F(PlxctlServiceE2eTest, KilledClientsHarmNoOne) {
  Serve();
  const std::map<std::string, Phone> phones = Phones();
  ASSERT_EQ(phones.size(), kPhones);
  RunningPlxctl beside({"--dir", dir_, "--json", "watch"});
  ASSERT_TRUE(beside.WaitForOut("\"tid\":\"0.3\""));

  // The T5's test-command interface waits a read's whole time-out.
  RunningPlxctl reader({"--dir", dir_, "read", "@0.3", "2", "--max", "100", "--timeout", "600000"});
  ASSERT_TRUE(WaitForActivity(phones.at("0.3").id, "running", "read"));
  reader.Signal(SIGKILL);
  EXPECT_EQ(reader.Wait().signal, SIGKILL);

  const size_t withBeside = ServiceThreads();
  {
    RunningPlxctl watcher({"--dir", dir_, "--json", "watch"});
    ASSERT_TRUE(watcher.WaitForOut("\"tid\":\"0.3\""));
    watcher.Signal(SIGKILL);
    EXPECT_EQ(watcher.Wait().signal, SIGKILL);
  }
  // The watch learns at its next print or wait that its reader went.
  EXPECT_TRUE(Eventually([&] { return ServiceThreads() <= withBeside; }))
      << ServiceThreads() << " threads, " << withBeside << " before the watch";

  const Outcome info = Client({"--json", "info", "@0.1.1.1"});
  EXPECT_EQ(info.status, 0) << info.err;
  const Outcome run = Client({"--json", "run", "@0.2.2.2", "21", "Version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Phones().size(), kPhones);
  ASSERT_EQ(Client({"lab", "pull", "0.1.1.4"}).status, 0);
  EXPECT_TRUE(beside.WaitForOut("\"event\":\"removal\""));
  beside.Signal(SIGTERM);
  EXPECT_EQ(beside.Wait().status, 0);
  // The killed client's read runs to its own end, its output dropped.
  for (const json& record : History()) {
    EXPECT_FALSE(record["event"] == "activity" && record["deviceId"] == phones.at("0.3").id &&
                 record["state"] != "running")
        << record.dump();
  }

  // The stop ends the orphaned read with the library.
  service_->Signal(SIGTERM);
  const Outcome ended = service_->Wait();
  service_.reset();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// A batch on the 16 diagnostic ports while another client pulls one of the
// phones: the pulled phone's line fails, the others succeed, and the
// service goes on. A serial port's read gives up after 2 s and 1 ms a byte
// asked for of silence; whether the pull came during the pulled phone's
// read is read from the history (the read ended failed, not done), and a
// pull that came too late to make the case is made again.
TEST_F(PlxctlServiceE2eTest, PhonePulledDuringABatchFailsOnlyItsLine) {
  constexpr char kPort[] = "0.1.2.3";
  constexpr int kAttempts = 5;
  Serve();
  bool made = false;
  for (int attempt = 0; attempt < kAttempts && !made; ++attempt) {
    if (attempt > 0) {
      ASSERT_EQ(Client({"lab", "plug", kPort, "Q7", "2", "Q7-S0007"}).status, 0);
    }
    const std::map<std::string, Phone> phones = Phones();
    ASSERT_EQ(phones.size(), kPhones);
    const int id = phones.at(kPort).id;
    const uint64_t from = History().back()["sequence"];
    // A serial read waits 2 s and 1 ms a byte asked for: 10 s for the pull
    // to come, which a loaded machine's lab pull meets.
    RunningPlxctl batch({"--dir", dir_, "--json", "read", "--type", "21", "21", "--max", "8000"});
    ASSERT_TRUE(WaitForActivity(id, "running", "read", from));
    ASSERT_EQ(Client({"lab", "pull", kPort}).status, 0);
    const Outcome outcome = batch.Wait();
    uint64_t removed = 0;
    std::string readEnd;  // how the pulled phone's read ended
    for (const json& record : History()) {
      if (record["sequence"] <= from) continue;
      const std::string event = record.value("event", "");
      if (removed == 0 && event == "removal" && record["tid"] == kPort)
        removed = record["sequence"];
      if (event == "activity" && record["deviceId"] == id && record["state"] != "running") {
        readEnd = record["state"];
      }
    }
    ASSERT_NE(removed, 0u);
    ASSERT_FALSE(readEnd.empty());
    // A read the pull came during fails as the phone goes, before the
    // library tells the removal; one that ended first is done.
    if (readEnd == "done") continue;
    ASSERT_EQ(readEnd, "failed");
    made = true;
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    size_t ok = 0;
    json summary;
    for (const std::string& line : Lines(outcome.out)) {
      const json record = json::parse(line);
      if (record.contains("summary")) {
        summary = record["summary"];
        continue;
      }
      const bool pulled = record["tid"] == kPort;
      EXPECT_EQ(record["ok"].get<bool>(), !pulled) << line;
      if (pulled) {
        EXPECT_TRUE(record["error"].contains("code")) << line;
      }
      ok += record["ok"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(ok, kPhones - 2) << outcome.out;
    EXPECT_EQ(summary["ok"], kPhones - 2);
    EXPECT_EQ(summary["failed"], 1);
  }
  ASSERT_TRUE(made) << "the pull never came during the pulled phone's read";
  const Outcome all = Client({"--json", "run", "--all", "21", "Version"});
  EXPECT_EQ(all.status, 1);  // the T5 has no diagnostic port
  EXPECT_EQ(Lines(all.out).size(), kPhones - 1 + 1) << all.out;
  EXPECT_EQ(Phones().size(), kPhones - 1);
}

// A watch that comes late asks from record 1: the arrivals of the start and
// the pull and plug since, in order, each with its sequence.
TEST_F(PlxctlServiceE2eTest, LateWatchSinceOneSeesEarlierChanges) {
  Serve();
  ASSERT_EQ(Client({"lab", "pull", "0.1.1.3"}).status, 0);
  ASSERT_EQ(Client({"lab", "plug", "0.1.1.3", "T5", "2", "T5-LATE"}).status, 0);
  const Outcome watch = Client({"--json", "watch", "--since", "1", "--for", "0.5"});
  ASSERT_EQ(watch.status, 0) << watch.err;
  uint64_t last = 0;
  std::set<std::string> arrived;
  std::vector<std::string> atPort;  // what 0.1.1.3 told, in order
  for (const std::string& line : Lines(watch.out)) {
    const json record = json::parse(line);
    const uint64_t sequence = record["sequence"];
    EXPECT_GT(sequence, last) << line;
    if (last == 0) {
      EXPECT_EQ(sequence, 1u) << line;
    }
    last = sequence;
    if (record["event"] == "arrival") arrived.insert(record["tid"].get<std::string>());
    if (record["tid"] == "0.1.1.3") {
      const std::string told =
          record["event"].get<std::string>() + " " + record["serial"].get<std::string>();
      if (atPort.empty() || atPort.back() != told) atPort.push_back(told);
    }
  }
  EXPECT_EQ(arrived.size(), kPhones) << watch.out;
  EXPECT_EQ(atPort,
            (std::vector<std::string>{"arrival Q7-S0003", "removal Q7-S0003", "arrival T5-LATE"}))
      << watch.out;
}

// A SIGTERM: serve exits 0, the library stopped cleanly, the socket gone;
// the next command starts the library in its own process.
TEST_F(PlxctlServiceE2eTest, SigtermStopsTheLibraryAndTheNextRunsInProcess) {
  Serve();
  ASSERT_TRUE(fs::exists(socket_));
  ASSERT_EQ(Client({"list"}).status, 0);
  service_->Signal(SIGTERM);
  const Outcome ended = service_->Wait();
  service_.reset();
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.status, 0) << ended.err;
  const std::string log = Text(dir_ + "/plx_core.log");
  EXPECT_NE(log.find("CmdSupervisor cleaned up"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(socket_));

  const Outcome next = InProcess({"--verbose", "list"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("plxctl: no service runs for " + directory_ +
                          ": the library starts in this process"),
            std::string::npos)
      << next.err;
  EXPECT_EQ(Lines(next.out).size(), kPhones + 1);
}

// One service a directory: a second is refused before its library starts
// and the first serves on; a killed service's socket is no obstacle.
TEST_F(PlxctlServiceE2eTest, SecondServiceRefusedAndStaleSocketReplaced) {
  Serve();
  const std::map<std::string, Phone> first = Phones();
  const Outcome second = InProcess({"serve", "--for", "30"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("a service already runs for " + directory_), std::string::npos)
      << second.err;
  EXPECT_EQ(Phones().size(), kPhones);
  const Outcome through = Client({"--verbose", "list"});
  EXPECT_NE(through.err.find("through the service"), std::string::npos) << through.err;

  service_->Signal(SIGKILL);
  EXPECT_EQ(service_->Wait().signal, SIGKILL);
  service_.reset();
  ASSERT_TRUE(fs::exists(socket_)) << "no stale socket: the case is not made";
  const Outcome alone = InProcess({"--verbose", "list"});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.err.find("no service runs for"), std::string::npos) << alone.err;

  Serve();
  const Outcome again = Client({"--verbose", "list"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("through the service"), std::string::npos) << again.err;
  EXPECT_EQ(Phones().size(), first.size());
}

// What the socket answers to one request line: its first record.
std::string Ask(const std::string& socket, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return "no connection";
  }
  // The service stops reading a line beyond its bound: the rest is refused.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<size_t>(wrote);
  }
  std::string reply;
  char byte = 0;
  while (reply.find('\n') == std::string::npos && ::read(fd, &byte, 1) == 1) reply += byte;
  ::close(fd);
  return reply;
}

// Requests straight on the socket that are no command get an error record;
// the service serves on.
TEST_F(PlxctlServiceE2eTest, BadRequestsOnTheSocketGetAnErrorRecord) {
  Serve();
  struct Case {
    std::string request;
    std::string says;
  };
  const Case cases[] = {
      {"not json\n", "not a JSON object"},
      {std::string(2 << 20, 'x') + "\n", "longer than"},
      {"{\"args\": [\"list\"], \"version\": 9}\n", "version 9"},
      {"{\"args\": [], \"version\": 1}\n", "no \"args\""},
      {"{\"args\": [\"list\", 7], \"version\": 1}\n", "not only strings"},
  };
  for (const Case& c : cases) {
    const std::string reply = Ask(socket_, c.request);
    const json record = json::parse(reply, nullptr, false);
    ASSERT_TRUE(record.contains("error")) << c.says << ": " << reply;
    EXPECT_EQ(record["error"]["what"], "request") << reply;
    EXPECT_NE(record["error"]["message"].get<std::string>().find(c.says), std::string::npos)
        << reply;
  }
  const std::string good = Ask(socket_, "{\"args\": [\"--json\", \"list\"], \"version\": 1}\n");
  EXPECT_EQ(good.rfind("{\"out\":", 0), 0u) << good;
  EXPECT_EQ(Phones().size(), kPhones);
}

}  // namespace
}  // namespace plxctl::test
