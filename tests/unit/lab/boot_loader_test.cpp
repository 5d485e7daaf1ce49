#include "lab/firmware/boot_loader.h"

#include <gtest/gtest.h>

#include <string>

namespace plx::lab {
namespace {

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct LoaderCase {
  const char* what;
  std::vector<std::string> writes;  // what the host writes, in pieces
  std::string answer;               // everything the loader sends back
};

TEST(BootLoaderTest, AnswersFramesOfItsOwnCommands) {
  const LoaderCase cases[] = {
      {"command without data", {"\x02PING\x03"}, "\x02PONG\x03"},
      {"answer with data",
       {"\x02GETVER\x03"},
       "\x02VER\x1E"
       "BL-2.4.1\x03"},
      {"echo takes data up to ETX",
       {"\x02"
        "ECHO\x1E"
        "ab\x1E"
        "c\x03"},
       "\x02"
       "ECHO\x1E"
       "ab\x1E"
       "c\x03"},
      {"fixed length takes any bytes",
       {std::string("\x02SETBAUD\x1E\x03\x00\x02\x01\x03", 14)},
       "\x02OK\x03"},
      {"frame split across writes",
       {"\x02GET", "VER", "\x03"},
       "\x02VER\x1E"
       "BL-2.4.1\x03"},
      {"two frames in one write", {"\x02PING\x03\x02REBOOT\x03"}, "\x02PONG\x03\x02OK\x03"},
      {"noise before the frame", {"xx\x03\x02PING\x03"}, "\x02PONG\x03"},
      {"unknown command",
       {"\x02NOPE\x1E"
        "12\x03"},
       "\x02"
       "ERR\x1E\x01\x03"},
      {"data to a command without",
       {"\x02PING\x1E"
        "1\x03"},
       "\x02"
       "ERR\x1E\x02\x03"},
      {"no data to a fixed length",
       {"\x02SETBAUD\x03"},
       "\x02"
       "ERR\x1E\x02\x03"},
      {"fixed length too long",
       {"\x02SETBAUD\x1E"
        "12345\x03"},
       "\x02"
       "ERR\x1E\x02\x03"},
      {"name too long",
       {"\x02" + std::string(70, 'N') + "\x03"},
       "\x02"
       "ERR\x1E\x01\x03"},
  };
  for (const LoaderCase& c : cases) {
    BootLoader loader({});
    Bytes answer;
    for (const std::string& piece : c.writes) {
      const Bytes reply =
          loader.OnHostBytes(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      answer.insert(answer.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(answer, B(c.answer)) << c.what;
  }
}

TEST(BootLoaderTest, CommandsOfTheLabFileReplaceItsOwn) {
  BootCommandSpec read;
  read.name = "READ";
  read.reply = "DATA";
  read.data = {0x01, 0x03, 0x1E};
  read.hasData = true;
  read.takes = 2;
  BootLoader loader({read});
  const std::string request("\x02READ\x1E\x03\x03\x03", 9);
  const Bytes reply =
      loader.OnHostBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  EXPECT_EQ(reply, B("\x02"
                     "DATA\x1E\x01\x03\x1E\x03"));
  const std::string ping = "\x02PING\x03";
  EXPECT_EQ(loader.OnHostBytes(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()),
            B("\x02"
              "ERR\x1E\x01\x03"));
}

}  // namespace
}  // namespace plx::lab
