// The records of the service's protocol, read and written.
#include "service_protocol.h"

#include <gtest/gtest.h>

namespace plxctl::test {
namespace {

using Kind = ServiceProtocol::Kind;

// The words are picked to tempt a writer: "7" and "2" must stay strings, "VERSION" must not be
// mixed up with the request's own version, and the newline and quotes must come back from their
// escapes.
TEST(ServiceProtocolTest, RequestCarriesTheWordsAndTheVersion) {
  const std::vector<std::string> words = {"run", "7", "2", "VERSION", "--data", "a b\n\"c\""};
  const std::string line = ServiceProtocol::Request(words);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line";
  std::vector<std::string> read;
  std::string message;
  // ParseRequest takes the line without its closing newline, hence the cut by one byte.
  ASSERT_TRUE(ServiceProtocol::ParseRequest(line.substr(0, line.size() - 1), read, message))
      << message;
  EXPECT_EQ(read, words);
}

// A request line without its newline, and a part of the message it must bring.
struct BadRequest {
  const char* line;
  const char* says;  // in the message
};

TEST(ServiceProtocolTest, BadRequestsAreRefusedWithWhatIsWrong) {
  // A version that is not an integer, such as "1" or 1.5, counts as missing, while the integer 2
  // is named as not known. An empty args list is refused like an absent one, as it holds no
  // command.
  const BadRequest cases[] = {
      {"list", "not a JSON object"},
      {"", "not a JSON object"},
      {"[\"list\"]", "not a JSON object"},
      {"{\"args\": [\"list\"]", "not a JSON object"},
      {"{\"args\": [\"list\"]}", "no \"version\""},
      {"{\"args\": [\"list\"], \"version\": \"1\"}", "no \"version\""},
      {"{\"args\": [\"list\"], \"version\": 2}", "version 2 is not known"},
      {"{\"args\": [\"list\"], \"version\": 1.5}", "no \"version\""},
      {"{\"version\": 1}", "no \"args\""},
      {"{\"args\": [], \"version\": 1}", "no \"args\""},
      {"{\"args\": \"list\", \"version\": 1}", "no \"args\""},
      {"{\"args\": [\"info\", 7], \"version\": 1}", "holds number, not only strings"},
      {"{\"args\": [\"info\", null], \"version\": 1}", "holds null"},
      {"{\"args\": [[\"list\"]], \"version\": 1}", "holds array"},
  };
  for (const BadRequest& bad : cases) {
    std::vector<std::string> args;
    std::string message;
    EXPECT_FALSE(ServiceProtocol::ParseRequest(bad.line, args, message)) << bad.line;
    EXPECT_NE(message.find(bad.says), std::string::npos) << bad.line << " -> " << message;
  }
}

// The text has newlines, quotes, a tab and a two-byte UTF-8 character. Fields that a kind does not
// carry must read as empty or 0.
TEST(ServiceProtocolTest, RecordsReadAsWritten) {
  const std::string text = "line 1\nline \"2\"\t\xC3\xA9\n";
  const struct {
    std::string line;
    Kind kind;
    std::string text;
    int status;
  } cases[] = {
      {ServiceProtocol::Out(text), Kind::kOut, text, 0},
      {ServiceProtocol::Err(text), Kind::kErr, text, 0},
      {ServiceProtocol::Exit(0), Kind::kExit, "", 0},
      {ServiceProtocol::Exit(-3), Kind::kExit, "", -3},
      {ServiceProtocol::Exit(255), Kind::kExit, "", 255},
      {ServiceProtocol::Error("busy", "too many"), Kind::kError, "too many", 0},
  };
  for (const auto& expected : cases) {
    // The first newline must be the last byte: those inside the text have to be escaped, or a
    // reader would split one record into several.
    ASSERT_EQ(expected.line.find('\n'), expected.line.size() - 1) << expected.line;
    const ServiceProtocol::Record record =
        ServiceProtocol::ParseRecord(expected.line.substr(0, expected.line.size() - 1));
    EXPECT_EQ(record.kind, expected.kind) << expected.line;
    EXPECT_EQ(record.text, expected.text) << expected.line;
    EXPECT_EQ(record.status, expected.status) << expected.line;
  }
  // The table has no column for what, so it is checked here, on an error that carries no message.
  EXPECT_EQ(ServiceProtocol::ParseRecord("{\"error\": {\"what\": \"busy\"}}").what, "busy");
}

// Text from a phone that is not UTF-8 cannot go into JSON as it is; it
// must not cost the record (nlohmann refuses such a string by throwing).
TEST(ServiceProtocolTest, TextThatIsNotUtf8StillMakesARecord) {
  const std::string line = ServiceProtocol::Out("serial \xFF\xFE ok\n");
  const ServiceProtocol::Record record =
      ServiceProtocol::ParseRecord(line.substr(0, line.size() - 1));
  EXPECT_EQ(record.kind, Kind::kOut);
  // Each bad byte becomes one U+FFFD, which is EF BF BD in UTF-8: two bytes turn into six and the
  // text around them stays.
  EXPECT_EQ(record.text, "serial \xEF\xBF\xBD\xEF\xBF\xBD ok\n");
}

// 4294967296 is 2^32 and would become 0, a success, if cut to 32 bits, so a status out of range
// must not be understood at all. The same goes for a record with two kinds at once, which leaves
// open what was meant.
TEST(ServiceProtocolTest, RecordsNotUnderstood) {
  for (const char* line :
       {"", "exit 0", "[]", "{}", "{\"exit\": \"0\"}", "{\"exit\": 1e12}", "{\"exit\": 4294967296}",
        "{\"out\": 5}", "{\"out\": \"a\", \"exit\": 0}", "{\"error\": \"busy\"}",
        "{\"status\": 0}"}) {
    EXPECT_EQ(ServiceProtocol::ParseRecord(line).kind, Kind::kNotUnderstood) << line;
  }
}

}  // namespace
}  // namespace plxctl::test
