// The service's server and client over the real local endpoint, serving a
// backend of the test's own: records both ways, bad requests, several
// clients, clients that go mid-command, and a service that stops.
#include "service_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "service_client.h"
#include "service_test_backend.h"
#include "service_test_client.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace plxctl::test {
namespace {

using Kind = ServiceProtocol::Kind;
using ReadResult = EndpointConnection::ReadResult;

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class ServiceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_->Listen(dir_.path(), error)) << error;
  }

  // A command run as plxctl would run it through the service.
  int Plxctl(const std::vector<std::string>& args, RecordingOutput& output,
             const std::atomic<bool>* interrupted = nullptr) {
    ServiceClient client;
    std::string error;
    if (!client.Connect(dir_.path(), error)) {
      ADD_FAILURE() << "no service: " << error;
      return -1;
    }
    return client.Run(args, output, interrupted);
  }

  std::future<int> PlxctlMeanwhile(std::vector<std::string> args, RecordingOutput& output,
                                   const std::atomic<bool>* interrupted = nullptr) {
    return std::async(std::launch::async, [this, args, &output, interrupted] {
      return Plxctl(args, output, interrupted);
    });
  }

  // The service still serves: after whatever the test did to it.
  void ExpectStillServes() {
    RecordingOutput output;
    EXPECT_EQ(Plxctl({"echo", "still"}, output), 1);
    EXPECT_EQ(output.out(), "still\n");
  }

  // Waits until the server has let go of every client.
  bool WaitNoClients(ServiceServer& server) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (server.Clients() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  TestDirectory dir_{TestName()};
  TestBackend backend_;
  std::unique_ptr<ServiceServer> server_ = std::make_unique<ServiceServer>(backend_);
};

TEST_F(ServiceServerTest, RecordsBothWays) {
  const std::vector<std::string> words = {"echo",        "one",      "two words", "quote \" and \\",
                                          "caf\xC3\xA9", "tab\there"};
  RecordingOutput output;
  EXPECT_EQ(Plxctl(words, output), 5);
  EXPECT_EQ(output.out(), "one\ntwo words\nquote \" and \\\ncaf\xC3\xA9\ntab\there\n");
  EXPECT_EQ(output.err(), "err:5\n");

  // On the wire: a record for each print, in order, then the status and
  // the end of the connection.
  const Reply reply = Exchange(dir_.path(), ServiceProtocol::Request({"echo", "a", "b"}));
  ASSERT_EQ(reply.records.size(), 4u);
  EXPECT_EQ(reply.records[0].kind, Kind::kOut);
  EXPECT_EQ(reply.records[0].text, "a\n");
  EXPECT_EQ(reply.records[1].text, "b\n");
  EXPECT_EQ(reply.records[2].kind, Kind::kErr);
  EXPECT_EQ(reply.records[2].text, "err:2\n");
  EXPECT_EQ(reply.records[3].kind, Kind::kExit);
  EXPECT_EQ(reply.records[3].status, 2);
  EXPECT_EQ(reply.last, ReadResult::kEnd);
}

// A print longer than the line cap (a read of 1 MiB as hex is twice that)
// came as one record too long for the client, which gave up on it.
TEST_F(ServiceServerTest, PrintLongerThanALineArrivesWhole) {
  const size_t size = 3 * ServiceProtocol::kMaxLine + 7;
  RecordingOutput output;
  EXPECT_EQ(Plxctl({"big", std::to_string(size)}, output), 0);
  EXPECT_EQ(output.err(), "");
  // Not EXPECT_EQ: gtest's diff of two 3 MiB texts takes minutes.
  const std::string out = output.out();
  const std::string expected = TestBackend::Big(size);
  const auto differ = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
  EXPECT_TRUE(out == expected) << "sizes " << out.size() << " and " << expected.size()
                               << ", first difference at " << (differ.first - out.begin())
                               << " (no UTF-8 sequence may be split between records)";
}

struct Refused {
  const char* name;
  std::string bytes;
  const char* says;
};

TEST_F(ServiceServerTest, BadRequestGetsAnErrorAndTheEnd) {
  const std::string tooLong(ServiceProtocol::kMaxLine + 1, 'x');
  const Refused cases[] = {
      {"not JSON", "list --json\n", "not a JSON object"},
      {"no args", "{\"version\": 1}\n", "no \"args\""},
      {"no words", "{\"args\": [], \"version\": 1}\n", "no \"args\""},
      {"a word not a string", "{\"args\": [\"info\", 7], \"version\": 1}\n", "not only strings"},
      {"unknown version", "{\"args\": [\"list\"], \"version\": 9}\n", "version 9 is not known"},
      {"no version", "{\"args\": [\"list\"]}\n", "no \"version\""},
      {"a line past the cap", tooLong, "longer than 1048576 bytes"},
      // The client goes on sending while the service has stopped reading.
      {"a line far past the cap", tooLong + tooLong + "\n", "longer than 1048576 bytes"},
  };
  for (const Refused& bad : cases) {
    const Reply reply = Exchange(dir_.path(), bad.bytes);
    ASSERT_EQ(reply.records.size(), 1u) << bad.name;
    EXPECT_EQ(reply.records[0].kind, Kind::kError) << bad.name;
    EXPECT_EQ(reply.records[0].what, "request") << bad.name;
    EXPECT_NE(reply.records[0].text.find(bad.says), std::string::npos)
        << bad.name << ": " << reply.records[0].text;
    EXPECT_EQ(reply.last, ReadResult::kEnd) << bad.name;
  }
  ExpectStillServes();
}

// The cap is on the line: a request of exactly that length is taken.
TEST_F(ServiceServerTest, RequestOfTheCapsLengthIsTaken) {
  const std::string head = ServiceProtocol::Request({"echo", ""});
  const size_t fill = ServiceProtocol::kMaxLine - (head.size() - 1);
  const std::string word(fill, 'w');
  const std::string request = ServiceProtocol::Request({"echo", word});
  ASSERT_EQ(request.size() - 1, ServiceProtocol::kMaxLine);
  const Reply reply = Exchange(dir_.path(), request);
  ASSERT_FALSE(reply.records.empty());
  EXPECT_EQ(reply.records.back().kind, Kind::kExit);
  EXPECT_EQ(reply.records.back().status, 1);
}

TEST_F(ServiceServerTest, RequestNotSentInTimeIsRefused) {
  server_->Stop();
  server_ = std::make_unique<ServiceServer>(backend_, ServiceServer::kMaxClients,
                                            std::chrono::milliseconds(20));
  std::string error;
  ASSERT_TRUE(server_->Listen(dir_.path(), error)) << error;
  const Reply reply = Exchange(dir_.path(), "");
  ASSERT_EQ(reply.records.size(), 1u);
  EXPECT_EQ(reply.records[0].what, "request");
  EXPECT_NE(reply.records[0].text.find("no request within 20 ms"), std::string::npos);
  EXPECT_EQ(reply.last, ReadResult::kEnd);
  ExpectStillServes();
}

TEST_F(ServiceServerTest, TwoClientsAtOnce) {
  // Each command waits for the other: they end only when served at once.
  RecordingOutput first;
  RecordingOutput second;
  std::future<int> one = PlxctlMeanwhile({"meet", "2"}, first);
  std::future<int> two = PlxctlMeanwhile({"meet", "2"}, second);
  EXPECT_EQ(one.get(), 0);
  EXPECT_EQ(two.get(), 0);
  ExpectStillServes();
}

TEST_F(ServiceServerTest, ClientPastTheBoundIsToldBusy) {
  server_->Stop();
  server_ = std::make_unique<ServiceServer>(backend_, 1);
  std::string error;
  ASSERT_TRUE(server_->Listen(dir_.path(), error)) << error;
  RecordingOutput holding;
  std::future<int> held = PlxctlMeanwhile({"hold"}, holding);
  ASSERT_TRUE(backend_.WaitHolding(1));
  // The second request is more than any socket or pipe buffer holds: the
  // refusal and the end come while the client still writes it, and the
  // client still reads why rather than taking the service for ended.
  for (const std::string& word : {std::string("x"), std::string(512 * 1024, 'x')}) {
    RecordingOutput refused;
    EXPECT_EQ(Plxctl({"echo", word}, refused), 1);
    EXPECT_NE(refused.err().find("(busy): the service serves 1 clients already"), std::string::npos)
        << refused.err();
    EXPECT_EQ(refused.out(), "");
  }
  backend_.Release();
  EXPECT_EQ(held.get(), 0);
  ASSERT_TRUE(WaitNoClients(*server_));
  ExpectStillServes();
}

// A client that closes its end mid-command, as one whose process is
// killed: the command sees its reader gone, the service serves on.
TEST_F(ServiceServerTest, ClientGoneMidCommand) {
  {
    std::unique_ptr<EndpointConnection> connection = MustConnect(dir_.path());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->WriteAll(ServiceProtocol::Request({"watch"})));
    ASSERT_TRUE(backend_.WaitWatching(1));
  }
  EXPECT_TRUE(backend_.WaitSawGone(1));
  ExpectStillServes();
}

// Bytes after the request are no reason to end the watch; they are
// dropped, the end of the connection still ends it.
TEST_F(ServiceServerTest, ClientThatSendsMoreAfterItsRequestStaysThere) {
  std::unique_ptr<EndpointConnection> connection = MustConnect(dir_.path());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->WriteAll(ServiceProtocol::Request({"watch"})));
  ASSERT_TRUE(backend_.WaitWatching(1));
  const std::string more(4 * ServiceProtocol::kMaxLine, '\n');
  EXPECT_TRUE(connection->WriteAll(more)) << "the service takes and drops what comes";
  ExpectStillServes();
  EXPECT_EQ(backend_.SawGone(), 0);
  connection.reset();
  EXPECT_TRUE(backend_.WaitSawGone(1));
}

TEST_F(ServiceServerTest, CtrlCDuringWatchClosesTheConnection) {
  std::atomic<bool> interrupted{false};
  RecordingOutput output;
  std::future<int> watch = PlxctlMeanwhile({"watch"}, output, &interrupted);
  ASSERT_TRUE(backend_.WaitWatching(1));
  interrupted = true;
  EXPECT_EQ(watch.get(), 0);
  EXPECT_TRUE(backend_.WaitSawGone(1));
  EXPECT_EQ(output.err(), "");
  ExpectStillServes();
}

// `plxctl watch | head -1`: the client's own reader goes, so the watch on
// the service must end too, not run on for no one.
TEST_F(ServiceServerTest, ClientWhoseReaderWentEndsTheWatch) {
  RecordingOutput output(1);
  EXPECT_EQ(Plxctl({"watch"}, output), 0);
  EXPECT_EQ(output.out(), "watching\n");
  EXPECT_TRUE(backend_.WaitSawGone(1));
}

TEST_F(ServiceServerTest, CommandThatThrowsFailsItsClientOnly) {
  RecordingOutput output;
  EXPECT_EQ(Plxctl({"throw"}, output), 1);
  EXPECT_NE(output.err().find("refused the command (service): the station is on fire"),
            std::string::npos)
      << output.err();
  ExpectStillServes();
}

TEST_F(ServiceServerTest, StopWithClientsConnected) {
  RecordingOutput output;
  std::future<int> watch = PlxctlMeanwhile({"watch"}, output);
  std::unique_ptr<EndpointConnection> silent = MustConnect(dir_.path());  // sends nothing
  ASSERT_TRUE(silent);
  ASSERT_TRUE(backend_.WaitWatching(1));
  server_->Stop();
  EXPECT_EQ(backend_.SawGone(), 1) << "Stop returns once the watch has ended";
  EXPECT_EQ(watch.get(), 1);
  EXPECT_NE(output.err().find("ended before the command finished"), std::string::npos)
      << output.err();
  const Reply reply = ReadAll(*silent);
  EXPECT_TRUE(reply.records.empty());
  EXPECT_EQ(reply.last, ReadResult::kEnd);
  // Gone for new clients too: they run without a service.
  std::string error;
  EXPECT_FALSE(LocalEndpoint::Connect(dir_.path(), error));
  EXPECT_EQ(error, "");
}

// A command that does not look at its reader (a switch waiting for its
// phone) keeps its thread: Stop says so after its patience, and a later
// Stop joins it once it ends.
TEST_F(ServiceServerTest, StopWaitsForARunningCommandOnlyAsLongAsAsked) {
  RecordingOutput output;
  std::future<int> held = PlxctlMeanwhile({"hold"}, output);
  ASSERT_TRUE(backend_.WaitHolding(1));
  EXPECT_FALSE(server_->Stop(std::chrono::milliseconds(1)));
  EXPECT_EQ(server_->Clients(), 1u);
  backend_.Release();
  EXPECT_TRUE(server_->Stop());
  EXPECT_EQ(server_->Clients(), 0u);
  EXPECT_EQ(held.get(), 1) << "its client saw the service go";
}

TEST_F(ServiceServerTest, ClientOfNoServiceFailsAtOnce) {
  server_->Stop();
  ServiceClient client;
  std::string error;
  EXPECT_FALSE(client.Connect(dir_.path(), error));
  EXPECT_EQ(error, "");
  RecordingOutput output;
  EXPECT_EQ(client.Run({"list"}, output), 1);
  EXPECT_NE(output.err().find("ended before the command finished"), std::string::npos);
}

#ifndef _WIN32
// A client process killed with SIGKILL mid-command. The child makes only
// system calls after the fork: the parent has threads.
TEST_F(ServiceServerTest, ClientProcessKilledMidCommand) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.path() + "/plxctl.sock";
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  const std::string request = ServiceProtocol::Request({"watch"});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      _exit(1);
    }
    for (;;) pause();
  }
  const bool watching = backend_.WaitWatching(1);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(watching);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(backend_.WaitSawGone(1));
  ExpectStillServes();
}

// A client that shuts its sending side once its request is out (as many
// tools do) has not gone: it reads on, and goes when it closes.
TEST_F(ServiceServerTest, ClientThatShutsItsSendingSideReadsOn) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.path() + "/plxctl.sock";
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = ServiceProtocol::Request({"watch"});
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  ASSERT_TRUE(backend_.WaitWatching(1));
  // Looks begun after the shutdown find the reader there.
  ASSERT_TRUE(backend_.WaitLooks(backend_.Looks() + 2));
  EXPECT_EQ(backend_.SawGone(), 0);
  char first[64] = {};
  EXPECT_GT(read(fd, first, sizeof(first) - 1), 0);
  EXPECT_NE(std::string(first).find("watching"), std::string::npos) << first;
  close(fd);
  EXPECT_TRUE(backend_.WaitSawGone(1));
  ExpectStillServes();
}
#endif

}  // namespace
}  // namespace plxctl::test
