// plxctl's lab actions on a lab of their own command, `plxctl serve` as a
// process, and watch --since without a service, on the H100 lab
// (examples/labs/h100_phone.json: a phone on 0.3, one on 0.2.1, 0.4 free).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plxctl_runner.h"

namespace plxctl::test {
namespace {

using nlohmann::json;

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0 = 1\n"
    "[USB_INTERFACE]\npid_61fe.Halvex USB Modem = 3\npid_61fe.Halvex Diag Port = 21\n"
    "pid_6200.Halvex Flash Port = 1000\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Text(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlxctlLabServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = PlxctlRunner::MakeDirectory(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), kSettings);
    lab_ = PlxctlRunner::Example("labs/h100_phone.json");
  }

  Outcome Plxctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir_, "--lab", lab_});
    return PlxctlRunner::Run(args);
  }

  std::string dir_;
  std::string lab_;
};

// Each change prints what the library told of it, every interface with its
// own path: a lab call made on the thread that takes the events held the
// library's callbacks up until they gave up, and the removals came late
// and without their interfaces.
TEST_F(PlxctlLabServeTest, LabActionsTellTheirChangeWithEachInterfacesPath) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kinds;  // the events told, in order of their first line
    std::string port;
  };
  const Case cases[] = {
      {{"lab", "plug", "0.4", "H100", "2", "H100B0001"}, {"arrival"}, "0.4"},
      {{"lab", "pull", "0.3"}, {"removal"}, "0.3"},
      {{"lab", "switch", "0.3", "5"}, {"removal", "arrival"}, "0.3"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Plxctl(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> kinds;
    for (const std::string& line : Lines(outcome.out)) {
      const json record = json::parse(line);
      EXPECT_EQ(record["tid"], c.port) << line;
      EXPECT_NE(record["interfacePath"], "") << line;
      if (kinds.empty() || kinds.back() != record["event"]) kinds.push_back(record["event"]);
    }
    EXPECT_EQ(kinds, c.kinds) << testing::PrintToString(c.args) << "\n" << outcome.out;
  }
  const Outcome human = Plxctl({"lab", "pull", "0.2.1"});
  ASSERT_EQ(human.status, 0) << human.err;
  ASSERT_FALSE(Lines(human.out).empty());
  for (const std::string& line : Lines(human.out)) {
    EXPECT_NE(line.find("- removal  device "), std::string::npos) << line;
    EXPECT_NE(line.find("port 0.2.1"), std::string::npos) << line;
  }
}

TEST_F(PlxctlLabServeTest, LabFaultsAndRefusals) {
  EXPECT_EQ(Plxctl({"lab", "fault", "io-error", "0.3", "-1", "31"}).out, "fault set at 0.3\n");
  EXPECT_EQ(Plxctl({"lab", "clear-faults"}).out, "faults cleared\n");
  const std::string broken = dir_ + "/broken.json";
  std::ofstream(broken) << "{ \"controllers\": [ { \"ports\": \"four\" } ] }";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"lab", "plug", "0.3", "H100"}, 1, "lab plug: 4: "},
      {{"lab", "plug", "0.4", "X9"}, 1, "(PLX_LAB_E_NO_MODEL)"},
      {{"lab", "pull", "0.4"}, 1, "(PLX_LAB_E_PORT_EMPTY)"},
      {{"lab", "load", broken}, 1, broken},
      {{"lab", "fault", "no-such-fault", "0.3"}, 2, "KIND"},
      {{"lab"}, 2, "subcommand"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Plxctl(c.args);
    EXPECT_EQ(outcome.status, c.status) << testing::PrintToString(c.args);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
  }
}

// Ctrl-C, a SIGTERM or --for end the service with success, the library
// stopped cleanly.
TEST_F(PlxctlLabServeTest, ServeRunsUntilItsEndAndStopsTheLibrary) {
  const std::string log = dir_ + "/plx_core.log";
  const std::string directory = std::filesystem::canonical(dir_).string();
  for (const int signal : {SIGTERM, SIGINT}) {
    std::ofstream(log, std::ios::trunc).close();
    const Outcome ended = PlxctlRunner::RunOnTerminal({"--dir", dir_, "--lab", lab_, "serve"},
                                                      {log, "Callback returned", signal});
    EXPECT_EQ(ended.signal, 0) << signal;
    EXPECT_EQ(ended.status, 0) << signal << "\n" << ended.out;
    EXPECT_NE(ended.out.find("plxctl: serving the library of " + directory + " until Ctrl-C"),
              std::string::npos)
        << ended.out;
    EXPECT_NE(Text(log).find("CmdSupervisor cleaned up"), std::string::npos) << signal;
  }
  const Outcome timed = Plxctl({"--json", "serve", "--for", "0.5"});
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_EQ(json::parse(timed.out), json({{"serving", {{"directory", directory}}}}));
}

// A file a client names relative to where it runs is the client's file:
// the service runs elsewhere and would look for it (or another of the same
// name) beside itself.
TEST_F(PlxctlLabServeTest, ClientsRelativeFilesAreTheClientsNotTheServices) {
  const Started service =
      PlxctlRunner::Start({"--dir", dir_, "--lab", lab_, "serve", "--for", "100"}, dir_ + "/serve");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Text(service.outFile).find("serving") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string client = dir_ + "/client";
  std::filesystem::create_directories(client);
  std::filesystem::copy_file(lab_, client + "/moved.json");
  std::ofstream(client + "/steps.txt") << "0 plug 0.4 H100 2 H100A0009\n";
  const std::vector<std::vector<std::string>> lines = {
      {"lab", "load", "moved.json"},
      {"wait", "serial:H100A0009", "--timeout", "20000", "--lab-script", "steps.txt"},
      {"lab", "load", "--timeout", "20000", "./moved.json"},
      {"wait", "serial:H100A0009", "--lab-script=../client/steps.txt"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> args = lines[i];
    args.insert(args.begin(), {"--verbose", "--dir", dir_});
    const Outcome outcome = PlxctlRunner::Await(
        PlxctlRunner::Start(args, dir_ + "/client" + std::to_string(i), client));
    EXPECT_EQ(outcome.status, 0) << testing::PrintToString(args) << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("through the service"), std::string::npos) << outcome.err;
  }
  kill(service.pid, SIGTERM);
  EXPECT_EQ(PlxctlRunner::Await(service).status, 0);
}

TEST_F(PlxctlLabServeTest, WatchSinceWithoutAServiceIsAUsageError) {
  const Outcome outcome = Plxctl({"--json", "watch", "--since", "4", "--for", "1"});
  EXPECT_EQ(outcome.status, 2);
  const json record = json::parse(outcome.out);
  EXPECT_EQ(record["error"]["what"], "usage");
  EXPECT_NE(outcome.err.find("no service"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace plxctl::test
