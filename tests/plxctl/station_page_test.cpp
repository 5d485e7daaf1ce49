// The station page's HTTP layer over a backend of this file's own: who may
// use it, what its routes answer, the history's stream.
#include "station_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "page_access.h"

namespace plxctl::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An upper bound, not a delay: the backend's gate and the wait for an open stream go on as soon as
// their condition holds, so only a failing run spends it.
constexpr auto kGenerous = std::chrono::seconds(60);

// The doubled braces after "devices" make an array holding one object; with one pair less it would
// be the object itself. json::array() is spelled out because an empty brace list does not give an
// array.
const json kList = {{"devices", {{{"id", 7}, {"tid", "0.1"}, {"serial", "S7"}, {"product", "Q7"}}}},
                    {"unserved", json::array()}};
const json kTree = {{"controllers", json::array()}};

// Answers list and tree with fixed records, a run or a switch with the
// records plxctl prints for them (device 13 has no such interface). With a
// gate of N, every call waits until N calls are in: calls made one after
// another fail it.
class ScriptedBackend : public StationBackend {
 public:
  // A small capacity lets a test make the history drop its oldest records after a few additions.
  explicit ScriptedBackend(size_t capacity = EventHistory::kDefaultCapacity) : history_(capacity) {}

  // The page may call this from several threads at once. With a gate of 3, the first two calls
  // wait, and the third finds three entries, wakes them and passes without waiting.
  int Run(const std::vector<std::string>& args, CommandOutput& output) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Recorded and announced before the wait: the last caller has to count itself and wake those
    // already waiting. Entries are never removed, so a gate once open stays open.
    calls_.push_back(args);
    entered_.notify_all();
    // The wait returns the condition's value, so it is false only when the time ran out with too
    // few calls in. The caller then gets status 1 and no JSON record.
    if (!entered_.wait_until(hold, Clock::now() + kGenerous,
                             [&] { return calls_.size() >= gate_; })) {
      output.Err("the calls came one after another");
      return 1;
    }
    // Answer uses none of the guarded members, so the calls let through the gate need not answer
    // one by one.
    hold.unlock();
    return Answer(args, output);
  }
  EventHistory& History() override { return history_; }

  // Written without the lock, so it has to be set before the request whose calls it gates.
  void Gate(size_t calls) { gate_ = calls; }
  // Returns a copy taken under the lock, which a test may sort without touching the record of
  // calls.
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  // The first argument picks the record and the second is the phone's ID. `list` and `tree` have
  // to be dealt with before the ID is read, since std::stoi would throw on their "--all" or
  // "--json".
  static int Answer(const std::vector<std::string>& args, CommandOutput& output) {
    if (args.front() == "list") return Print(output, kList);
    if (args.front() == "tree") return Print(output, kTree);
    const int id = std::stoi(args.at(1));
    // The record has no "id": the 13 that a test finds in the reply was added by the page. Print's
    // 0 is dropped here so that the command fails although it printed JSON.
    if (id == 13) {
      Print(output, {{"error", {{"code", 8}, {"name", "NO_INTERFACE"}, {"message", "no"}}}});
      return 1;
    }
    // The mode is a fixed 2 whatever was asked for, so tests check the requested mode in the
    // recorded arguments and not in this record.
    if (args.front() == "switch")
      return Print(output, {{"id", id}, {"mode", 2}, {"back", {{"id", id}}}});
    return Print(output, {{"id", id}, {"type", 21}, {"length", 1}, {"reply", "00"}, {"text", "."}});
  }
  // Printed indented over several lines, so the page has to parse the whole output rather than its
  // first line.
  static int Print(CommandOutput& output, const json& record) {
    output.Out(record.dump(2) + "\n");
    return 0;
  }

  // Guards calls_, which the page's threads append to while the test's thread may read it.
  std::mutex lock_;
  std::condition_variable entered_;
  std::vector<std::vector<std::string>> calls_;
  // With 0 the gate's condition holds for the first call already, so nothing waits unless a test
  // calls Gate.
  size_t gate_ = 0;
  EventHistory history_;
};

// Gives each test a page of its own on a port that the system picks, so tests running side by side
// do not compete for one. Tests talk to it over real HTTP and then look at the backend's recorded
// calls to see what reached it.
class StationPageTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPage(); }

  // An ASSERT here leaves only this function, but a fatal failure during SetUp also makes
  // GoogleTest skip the test's body, so no test runs without a port and a token.
  void StartPage() {
    page_ = std::make_unique<StationPage>(backend_, "127.0.0.1:0", warnings_);
    std::string error;
    const std::optional<std::string> address = page_->Start(error);
    ASSERT_TRUE(address) << error;
    address_ = *address;
    const size_t colon = address_.rfind(':');
    port_ = std::stoi(address_.substr(colon + 1));
    token_ = address_.substr(address_.find("token=") + 6);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return client;
  }

  // The headers are a multimap taken by value: the token is added beside what the test passes,
  // such as a Host or an Origin, and the caller's own headers stay as they were.
  httplib::Headers Bearer(httplib::Headers more = {}) {
    more.emplace("Authorization", "Bearer " + token_);
    return more;
  }

  // Adds no token by itself, so that a test can also post without one; others pass Bearer().
  httplib::Result Post(const std::string& path, const std::string& body, httplib::Headers headers) {
    return Client().Post(path.c_str(), headers, body, "application/json");
  }

  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // The page is given references to the backend and the warnings, so both are declared before
  // page_: members are destroyed in reverse order, and the page goes first.
  ScriptedBackend backend_;
  std::ostringstream warnings_;
  std::unique_ptr<StationPage> page_;
  std::string address_;
  std::string token_;
  int port_ = 0;
};

// Holds for refusals as well as for answers, so the tests call it on both. The loop looks for
// "Access-Control-" at position 0 only, which makes it a test of how the header's name begins.
void ExpectGuarded(const httplib::Response& response) {
  EXPECT_NE(response.get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_EQ(response.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store");
  for (const auto& [name, value] : response.headers) {
    EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << name;
  }
}

TEST_F(StationPageTest, AddressCarriesAFreshTokenFromTheRandomSource) {
  EXPECT_EQ(address_, "http://" + Authority() + "/?token=" + token_);
  // Two hex digits for each random byte.
  ASSERT_EQ(token_.size(), 2 * PageAccess::kTokenBytes);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second page runs while the first still serves; port 0 keeps the two from clashing.
  ScriptedBackend other;
  StationPage second(other, "127.0.0.1:0", warnings_);
  std::string error;
  const std::optional<std::string> address = second.Start(error);
  ASSERT_TRUE(address) << error;
  EXPECT_EQ(address->find(token_), std::string::npos);
  // Both pages write to the same stream, and a loopback address gives no cause for a warning.
  EXPECT_TRUE(warnings_.str().empty()) << warnings_.str();
}

// The token counts as a bearer token, or in the query of the page's own address, and nowhere else:
// the right token in an API's query, in a cookie or under another scheme is still a 401.
TEST_F(StationPageTest, RefusesRequestsWithoutTheRightToken) {
  std::string wrong = token_;
  // Changes the last digit alone: a 0 becomes 1 and anything else becomes 0, so "3f" would end as
  // "30". The result keeps its length, stays hex and is sure to differ.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const struct {
    const char* what;
    std::string path;
    httplib::Headers headers;
  } cases[] = {
      {"no token", "/api/phones", {}},
      {"a wrong token", "/api/phones", {{"Authorization", "Bearer " + wrong}}},
      {"a prefix of the token",
       "/api/phones",
       {{"Authorization", "Bearer " + token_.substr(0, 8)}}},
      {"the token as a password", "/api/phones", {{"Authorization", "Basic " + token_}}},
      {"the token in an API's address", "/api/phones?token=" + token_, {}},
      {"the token as a cookie", "/api/tree", {{"Cookie", "token=" + token_}}},
      {"a wrong token in the page's address", "/?token=" + wrong, {}},
      {"no token for the stream", "/api/stream", {}},
      {"no token for the history", "/api/events?since=0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const httplib::Result result = Client().Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    EXPECT_TRUE(result->body.empty()) << result->body;
    ExpectGuarded(*result);
  }
  // The body is one that the page would run, so the 401 can only come from the missing bearer
  // token.
  const httplib::Result post = Post("/api/run", R"({"phones":[7],"type":21,"command":"Version"})",
                                    {{"Cookie", "token=" + token_}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 401);
  // A refusal has to come before any command: after all the requests above, the backend has not
  // been called.
  EXPECT_TRUE(backend_.Calls().empty());
}

// Also pins down the command line behind each GET route, since the backend sees the arguments just
// as plxctl would.
TEST_F(StationPageTest, TakesTheBearerTokenAndThePagesAddress) {
  const httplib::Result phones = Client().Get("/api/phones", Bearer());
  ASSERT_TRUE(phones);
  EXPECT_EQ(phones->status, 200);
  EXPECT_EQ(json::parse(phones->body), kList);
  ExpectGuarded(*phones);
  const httplib::Result tree = Client().Get("/api/tree", Bearer());
  ASSERT_TRUE(tree);
  EXPECT_EQ(json::parse(tree->body), kTree);
  // The two requests were made one after the other, so their order is certain and needs no
  // sorting.
  const std::vector<std::vector<std::string>> calls = backend_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"list", "--all", "--json"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"tree", "--json"}));

  // Sent without an Authorization header: a browser opening the printed address has only the query
  // to show the token in.
  const httplib::Result page = Client().Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  ExpectGuarded(*page);
  // Browsers enforce every policy they are sent, so a second, general header beside the one with
  // the nonce would still block the inline script.
  EXPECT_EQ(page->get_header_value_count("Content-Security-Policy"), 1u);
  // The inline script runs by the response's nonce alone.
  const std::string policy = page->get_header_value("Content-Security-Policy");
  const size_t nonce = policy.find("'nonce-");
  ASSERT_NE(nonce, std::string::npos) << policy;
  // Cuts out the text between "'nonce-", 7 characters long, and the next quote. For "'nonce-ab12'"
  // that quote is 11 past the start, and 11 - 7 gives the 4 characters of "ab12".
  const std::string mark = policy.substr(nonce + 7, policy.find('\'', nonce + 7) - nonce - 7);
  EXPECT_NE(page->body.find("<script nonce=\"" + mark + "\">"), std::string::npos);
  const httplib::Result again = Client().Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(again);
  // A nonce must not come back in a later response, or markup written with an old one would run.
  EXPECT_EQ(again->get_header_value("Content-Security-Policy").find(mark), std::string::npos);
}

// The right token goes with each request, so the Host alone decides. The port is part of the
// match: the right address with no port, or with the next one, is refused like a foreign name.
TEST_F(StationPageTest, RefusesAHostThatIsNotTheAddressServed) {
  for (const std::string& host :
       {std::string("evil.example:") + std::to_string(port_),
        std::string("127.0.0.1:") + std::to_string(port_ + 1), std::string("127.0.0.1"),
        std::string("localhost.evil.example:") + std::to_string(port_)}) {
    SCOPED_TRACE(host);
    const httplib::Result result = Client().Get("/api/phones", Bearer({{"Host", host}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 421);
    EXPECT_TRUE(result->body.empty());
  }
  EXPECT_TRUE(backend_.Calls().empty());
  const httplib::Result alias =
      Client().Get("/api/phones", Bearer({{"Host", "localhost:" + std::to_string(port_)}}));
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->status, 200);
}

// An origin is scheme, host and port together, so the same host on the next port or under https is
// another one. GET and POST are both refused, though each carries the right token.
TEST_F(StationPageTest, RefusesRequestsFromAnotherOrigin) {
  const std::string body = R"({"phones":[7],"type":21,"command":"Version"})";
  for (const std::string& origin :
       {std::string("http://evil.example"), std::string("null"),
        "http://127.0.0.1:" + std::to_string(port_ + 1), "https://" + Authority()}) {
    SCOPED_TRACE(origin);
    const httplib::Result get = Client().Get("/api/phones", Bearer({{"Origin", origin}}));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 403);
    const httplib::Result post = Post("/api/run", body, Bearer({{"Origin", origin}}));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    EXPECT_TRUE(post->body.empty());
    ExpectGuarded(*post);
    // A preflight gets no permission either.
    const httplib::Result preflight = Client().Options(
        "/api/run", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(preflight);
    // The preflight carries no token, as browsers send it, yet the answer is 403 and not 401: the
    // origin is judged first.
    EXPECT_EQ(preflight->status, 403);
    ExpectGuarded(*preflight);
  }
  EXPECT_TRUE(backend_.Calls().empty());
  // The same body and token pass with the page's own origin, which shows that the refusals above
  // were due to the origin.
  const httplib::Result own = Post("/api/run", body, Bearer({{"Origin", "http://" + Authority()}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

// Each row breaks one rule. IDs end below 65535 and may not repeat, a type is from 1 up to 32
// bits, a time-out is from 1 to 3600000 ms as a number, and data is a string of whole hex pairs,
// so "123" fails for its odd length. A command that begins with dashes would be read as an option
// on plxctl's command line.
TEST_F(StationPageTest, AnswersBadBodiesWithAnErrorRecord) {
  const struct {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/run", "not json"},
      {"/api/run", "[7]"},
      {"/api/run", R"({"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":[],"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":7,"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":["7"],"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":[-1],"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":[65535],"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":[7.5],"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":[7,7],"type":21,"command":"Version"})"},
      {"/api/run", R"({"phones":[7],"command":"Version"})"},
      {"/api/run", R"({"phones":[7],"type":0,"command":"Version"})"},
      {"/api/run", R"({"phones":[7],"type":4294967296,"command":"Version"})"},
      {"/api/run", R"({"phones":[7],"type":21})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":""})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"--lab=x.json"})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Ver sion"})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Version","data":"4g"})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Version","data":"123"})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Version","data":12})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Version","timeout":0})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Version","timeout":"1000"})"},
      {"/api/run", R"({"phones":[7],"type":21,"command":"Version","timeout":3600001})"},
      {"/api/switch", R"({"phones":[7]})"},
      {"/api/switch", R"({"phones":[7],"mode":-2})"},
      {"/api/switch", R"({"phones":[7],"mode":"2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const httplib::Result result = Post(c.path, c.body, Bearer());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    const json record = json::parse(result->body, nullptr, false);
    // The parse above is told not to throw, so a body that is no JSON fails here with its text
    // shown.
    ASSERT_TRUE(record.is_object()) << result->body;
    EXPECT_EQ(record["error"]["what"], "request");
    EXPECT_FALSE(record["error"]["message"].get<std::string>().empty());
  }
  // The whole body is checked before the first phone's command starts, so a bad request never runs
  // in part.
  EXPECT_TRUE(backend_.Calls().empty());
}

TEST_F(StationPageTest, RefusesABodyOverTheCap) {
  // The data alone fills the cap, so the JSON around it takes the body over. The answer is 413 and
  // not 400: size is judged apart from content.
  const std::string data(StationPage::kMaxBody, 'a');
  const std::string body = R"({"phones":[7],"type":21,"command":"Version","data":")" + data + "\"}";
  const httplib::Result result = Post("/api/run", body, Bearer());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  EXPECT_TRUE(backend_.Calls().empty());
}

TEST_F(StationPageTest, RunsEachPhonesCommandAtOnceAndRepliesInTheirOrder) {
  // Proves that the three commands overlap: were they run in turn, the first would wait at the
  // gate until its time ran out and then fail without a record.
  backend_.Gate(3);
  const httplib::Result result = Post(
      "/api/run",
      R"({"phones":[9,13,4],"type":21,"command":"NvRead","data":"0a00","timeout":2500})", Bearer());
  ASSERT_TRUE(result);
  // One phone's failure leaves the request at 200; it shows only in that phone's record.
  ASSERT_EQ(result->status, 200) << result->body;
  const json reply = json::parse(result->body);
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0],
            json({{"id", 9}, {"type", 21}, {"length", 1}, {"reply", "00"}, {"text", "."}}));
  // A failed phone's record is plxctl's error record, with the phone's ID.
  EXPECT_EQ(reply[1]["id"], 13);
  EXPECT_EQ(reply[1]["error"]["name"], "NO_INTERFACE");
  EXPECT_EQ(reply[2]["id"], 4);
  // The order in which the calls came in depends on the threads, so they are sorted. IDs compare
  // as text, which puts "13" before "4" and "9", while the reply keeps the request's order of 9,
  // 13, 4.
  std::vector<std::vector<std::string>> calls = backend_.Calls();
  std::sort(calls.begin(), calls.end());
  const auto call = [](const char* id) {
    return std::vector<std::string>{"run",  id,          "21",   "NvRead", "--data",
                                    "0a00", "--timeout", "2500", "--json"};
  };
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{call("13"), call("4"), call("9")}));
}

// Uses 0 both as an ID and as the mode: each is a valid value and must not be taken for a missing
// one.
TEST_F(StationPageTest, SwitchesEachPhone) {
  backend_.Gate(2);
  const httplib::Result result = Post("/api/switch", R"({"phones":[0,5],"mode":0})", Bearer());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const json reply = json::parse(result->body);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0]["back"]["id"], 0);
  EXPECT_EQ(reply[1]["back"]["id"], 5);
  std::vector<std::vector<std::string>> calls = backend_.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"switch", "0", "0", "--json"},
                                                          {"switch", "5", "0", "--json"}}));
}

// A command that prints no JSON (its station could not start) still gives
// a record a page can show.
class SilentBackend : public StationBackend {
 public:
  // Status 1 puts an error text on the error output, while status 0 prints nothing at all; neither
  // gives a JSON record.
  explicit SilentBackend(int status = 1) : status_(status) {}
  int Run(const std::vector<std::string>&, CommandOutput& output) override {
    if (status_ != 0) output.Err("plxctl: error: the library did not start\n");
    return status_;
  }
  EventHistory& History() override { return history_; }

 private:
  const int status_;
  EventHistory history_;
};

// A failed GET has one command behind it and becomes a 502 with that command's error text. A POST
// has one command per phone, so the failure goes into the phone's own record instead.
TEST(StationPageFailedCommandTest, GivesTheCommandsWordsAsAnErrorRecord) {
  SilentBackend backend;
  std::ostringstream warnings;
  StationPage page(backend, "127.0.0.1:0", warnings);
  std::string error;
  const std::optional<std::string> address = page.Start(error);
  ASSERT_TRUE(address) << error;
  const std::string token = address->substr(address->find("token=") + 6);
  httplib::Client client("127.0.0.1", std::stoi(address->substr(address->rfind(':') + 1)));
  const httplib::Result phones = client.Get("/api/phones", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(phones);
  EXPECT_EQ(phones->status, 502);
  EXPECT_EQ(json::parse(phones->body)["error"]["message"],
            "plxctl: error: the library did not start\n");
  const httplib::Result run = client.Post("/api/switch", {{"Authorization", "Bearer " + token}},
                                          R"({"phones":[3],"mode":2})", "application/json");
  ASSERT_TRUE(run);
  // "what" names the command that failed and "id" the phone. In the raw string, \n is JSON's
  // escape, so it parses to the same line break that the backend printed.
  EXPECT_EQ(json::parse(run->body), json::parse(R"([{"id":3,"error":{"what":"switch",
                             "message":"plxctl: error: the library did not start\n"}}])"));
}

// Exit status 0 with nothing printed is no answer: never a 200.
TEST(StationPageFailedCommandTest, NoRecordIsNoSuccess) {
  SilentBackend backend(0);
  std::ostringstream warnings;
  StationPage page(backend, "127.0.0.1:0", warnings);
  std::string error;
  const std::optional<std::string> address = page.Start(error);
  ASSERT_TRUE(address) << error;
  httplib::Client client("127.0.0.1", std::stoi(address->substr(address->rfind(':') + 1)));
  const httplib::Result tree = client.Get(
      "/api/tree", {{"Authorization", "Bearer " + address->substr(address->find("token=") + 6)}});
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->status, 502);
  // The backend wrote to neither output, so these words can only be the page's own.
  EXPECT_EQ(json::parse(tree->body)["error"]["message"], "exit status 0 and no output");
}

class StationPageHistoryTest : public StationPageTest {
 protected:
  // Carries no sequence: the history numbers records as they are added. The tests add IDs from 1
  // upwards, so a record's ID and its sequence are the same number.
  json Record(int id) { return {{"event", "arrival"}, {"id", id}, {"tid", "0.1"}}; }
};

TEST_F(StationPageHistoryTest, EventsAfterASequenceWithTheOldestKept) {
  // Room for three: after the five additions below, 1 and 2 are gone and 3 to 5 remain.
  ScriptedBackend small(3);
  page_->Stop();
  page_ = std::make_unique<StationPage>(small, "127.0.0.1:0", warnings_);
  std::string error;
  const std::optional<std::string> address = page_->Start(error);
  ASSERT_TRUE(address) << error;
  // Client() and Bearer() read these members, so they have to follow the new page for the requests
  // below to reach it.
  port_ = std::stoi(address->substr(address->rfind(':') + 1));
  token_ = address->substr(address->find("token=") + 6);
  for (int id = 1; id <= 5; ++id) small.History().Add(Record(id));

  // "since" is exclusive: 3 gives 4 and 5. Without it the answer is that of 0, which is all that
  // is kept, and a sequence past the last one gives an empty list, not an error.
  const struct {
    std::string query;
    std::vector<uint64_t> sequences;
  } cases[] = {{"", {3, 4, 5}},
               {"?since=0", {3, 4, 5}},
               {"?since=3", {4, 5}},
               {"?since=5", {}},
               {"?since=99", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const httplib::Result result = Client().Get(("/api/events" + c.query).c_str(), Bearer());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const json reply = json::parse(result->body);
    // The same for each query, even one that returns no events: a client that last saw 1 can tell
    // from an oldest of 3 that it missed record 2.
    EXPECT_EQ(reply["oldest"], 3);
    EXPECT_EQ(reply["last"], 5);
    std::vector<uint64_t> sequences;
    for (const json& record : reply["events"]) sequences.push_back(record["sequence"]);
    EXPECT_EQ(sequences, c.sequences);
  }
  // No number, a negative one and one beyond 64 bits are refused rather than read as 0.
  for (const char* query : {"?since=x", "?since=-1", "?since=99999999999999999999999"}) {
    const httplib::Result result =
        Client().Get((std::string("/api/events") + query).c_str(), Bearer());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << query;
  }
}

// An ID of 0 means that no "id:" line was seen, which works because sequences start at 1.
struct StreamEvent {
  uint64_t id = 0;
  json data;
};

// Reads the stream until `want` events came; `opened` runs once its
// headers are in.
std::vector<StreamEvent> ReadStream(httplib::Client& client, const httplib::Headers& headers,
                                    size_t want, const std::function<void()>& opened,
                                    int* status = nullptr, std::string* type = nullptr) {
  // The Get below blocks while both callbacks run on the calling thread, and returns once enough
  // events came or the stream ended. The list may therefore be shorter than `want`, or longer if
  // one chunk brought several events.
  std::vector<StreamEvent> events;
  // Chunks need not end where events do, so what is left of an unfinished event waits here for the
  // next chunk.
  std::string buffered;
  client.Get(
      "/api/stream", headers,
      [&](const httplib::Response& response) {
        if (status != nullptr) *status = response.status;
        if (type != nullptr) *type = response.get_header_value("Content-Type");
        // Called after the response has begun, so records added by `opened` are new to a stream
        // that is already being served. A refused request never calls it.
        if (response.status == 200) opened();
        return true;
      },
      [&](const char* data, size_t length) {
        buffered.append(data, length);
        // A blank line ends an event. From "id: 2\ndata: {}\n\nid: 3\n" the loop takes the first
        // event and leaves "id: 3\n" in the buffer.
        for (size_t end; (end = buffered.find("\n\n")) != std::string::npos;) {
          std::istringstream block(buffered.substr(0, end));
          buffered.erase(0, end + 2);
          StreamEvent event;
          for (std::string line; std::getline(block, line);) {
            if (line.rfind("id: ", 0) == 0) event.id = std::stoull(line.substr(4));
            if (line.rfind("data: ", 0) == 0) event.data = json::parse(line.substr(6));
          }
          // Blocks without an ID, such as a comment that keeps the connection alive, are no
          // records and do not count towards `want`.
          if (event.id != 0) events.push_back(event);
        }
        // Returning false makes the client drop the connection, the only way to end a stream that
        // would otherwise stay open. The Get then reports an error, which is of no interest here.
        return events.size() < want;
      });
  return events;
}

// Without a Last-Event-ID the stream starts at the present, so the first event is sequence 2,
// which stands both in the "id:" line and in the record itself.
TEST_F(StationPageHistoryTest, StreamDeliversEachRecordAddedWithItsSequence) {
  backend_.History().Add(Record(1));  // before the stream: not in it
  httplib::Client client = Client();
  int status = 0;
  std::string type;
  const std::vector<StreamEvent> events = ReadStream(
      client, Bearer(), 2,
      [&] {
        backend_.History().Add(Record(2));
        backend_.History().Add(Record(3));
      },
      &status, &type);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, "text/event-stream");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 2u);
  EXPECT_EQ(events[0].data["id"], 2);
  EXPECT_EQ(events[0].data["sequence"], 2);
  EXPECT_EQ(events[1].id, 3u);
}

// Records 2 and 3 come out of the history and 4 is added while the stream is open: the change from
// old to new must neither lose nor repeat one.
TEST_F(StationPageHistoryTest, StreamResumesAfterLastEventId) {
  for (int id = 1; id <= 3; ++id) backend_.History().Add(Record(id));
  httplib::Client client = Client();
  const std::vector<StreamEvent> events = ReadStream(client, Bearer({{"Last-Event-ID", "1"}}), 3,
                                                     [&] { backend_.History().Add(Record(4)); });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, 2u);
  EXPECT_EQ(events[1].id, 3u);
  EXPECT_EQ(events[2].id, 4u);
  EXPECT_EQ(events[2].data["id"], 4);
  // A malformed ID is refused rather than taken as a fresh start, which would hide the gap from
  // the client.
  const httplib::Result bad = Client().Get("/api/stream", Bearer({{"Last-Event-ID", "two"}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(StationPageHistoryTest, StopEndsAnOpenStream) {
  httplib::Client client = Client();
  // Set on the reader's thread and read on the test's, hence atomic.
  std::atomic<bool> opened{false};
  std::thread reader([&] { ReadStream(client, Bearer(), 1, [&] { opened = true; }); });
  const Clock::time_point end = Clock::now() + kGenerous;
  while (!opened && Clock::now() < end) std::this_thread::yield();
  // Not an ASSERT: leaving the test here would destroy a thread that was not joined, and that ends
  // the whole process.
  EXPECT_TRUE(opened);
  // The reader wants one event and none is ever added, so it is up to Stop to end the stream and
  // let the join return.
  page_->Stop();
  reader.join();
}

// An address to visit needs a definite host and a port up to 65535. Wildcards, a missing host or
// port, and 65536 make Start fail, with the address named in its error.
TEST(StationPageAddressTest, RefusesWhatIsNoAddressToVisit) {
  SilentBackend backend;
  std::ostringstream warnings;
  for (const char* address :
       {"0.0.0.0:8080", "[::]:8080", ":8080", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:65536"}) {
    SCOPED_TRACE(address);
    StationPage page(backend, address, warnings);
    std::string error;
    EXPECT_FALSE(page.Start(error));
    EXPECT_NE(error.find(address), std::string::npos) << error;
  }
}

// An IPv4 address of this machine beyond loopback; empty when it has none.
std::string OutwardAddress() {
  // getifaddrs allocates the list, and freeifaddrs has to release it on the way out; `found` holds
  // its own copy of the text by then.
  ifaddrs* addresses = nullptr;
  if (getifaddrs(&addresses) != 0) return {};
  std::string found;
  for (const ifaddrs* at = addresses; at != nullptr && found.empty(); at = at->ifa_next) {
    // An interface may have no address at all, so the null check comes before the family is read.
    // The cast below is valid only for AF_INET.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* inet = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text);
    if (!PageAccess::IsLoopback(text)) found = text;
  }
  freeifaddrs(addresses);
  return found;
}

TEST(StationPageAddressTest, WarnsOfAnAddressBeyondLoopbackAndServesOnlyIt) {
  const std::string outward = OutwardAddress();
  if (outward.empty()) GTEST_SKIP() << "this machine has no address beyond loopback";
  SilentBackend backend(0);
  std::ostringstream warnings;
  StationPage page(backend, outward + ":0", warnings);
  std::string error;
  const std::optional<std::string> address = page.Start(error);
  ASSERT_TRUE(address) << error;
  EXPECT_NE(warnings.str().find("other machines"), std::string::npos) << warnings.str();
  const int port = std::stoi(address->substr(address->rfind(':') + 1));
  // The find at position 0 checks that the address begins this way, leaving the token open.
  EXPECT_EQ(address->rfind("http://" + outward + ":" + std::to_string(port) + "/?token=", 0), 0u);
  httplib::Client client(outward, port);
  const httplib::Headers bearer = {
      {"Authorization", "Bearer " + address->substr(address->find("token=") + 6)}};
  for (const char* alias : {"localhost", "127.0.0.1"}) {
    // A fresh copy for each alias: headers are a multimap, so a second Host would otherwise join
    // the first.
    httplib::Headers headers = bearer;
    headers.emplace("Host", std::string(alias) + ":" + std::to_string(port));
    const httplib::Result result = client.Get("/api/events", headers);
    ASSERT_TRUE(result);
    // The connection reaches the page and the token is right, yet loopback names are refused: they
    // stand for the page only when it serves a loopback address.
    EXPECT_EQ(result->status, 421) << alias;
  }
  // Here the client fills in the Host itself from the address it connects to. The answer comes
  // from the history, as this backend's commands print nothing.
  const httplib::Result own = client.Get("/api/events", bearer);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST(PageAccessTest, TellsLoopbackAddresses) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},    {"127.3.2.1", true},   {"::1", true},
               {"localhost", true},    {"10.0.0.5", false},   {"192.168.1.20", false},
               {"127.example", false}, {"station.lan", false}};
  for (const auto& c : cases) EXPECT_EQ(PageAccess::IsLoopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace plxctl::test
