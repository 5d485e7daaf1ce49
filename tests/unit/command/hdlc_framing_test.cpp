// Byte stuffing: the reference loops against fixed cases, and the fast loops
// against the reference on every length, alignment and density of flag and
// escape bytes.
#include "command/hdlc_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "command/hdlc_framing_fast.h"
#include "command/hdlc_stuff_ssse3.h"

namespace plx {
namespace {

using Bytes = std::vector<uint8_t>;
using StuffFunction = size_t (*)(const uint8_t*, size_t, uint8_t*);

// Only where the processor has it; elsewhere the word loop stands in.
size_t Ssse3Stuff(const uint8_t* in, size_t size, uint8_t* out) {
  return StuffSsse3Available() ? StuffSsse3(in, size, out) : StuffWords(in, size, out);
}

struct StuffImplementation {
  const char* name;
  StuffFunction stuff;
};

const StuffImplementation kFastStuffing[] = {
    {"words", StuffWords}, {"ssse3", Ssse3Stuff}, {"fast", Stuff}};

Bytes StuffWith(size_t (*stuff)(const uint8_t*, size_t, uint8_t*), const Bytes& in) {
  Bytes out(StuffedCapacity(in.size()));
  out.resize(stuff(in.data(), in.size(), out.data()));
  return out;
}

struct Unstuffed {
  UnstuffStatus status;
  Bytes bytes;
  bool operator==(const Unstuffed&) const = default;
};

Unstuffed UnstuffWith(UnstuffStatus (*unstuff)(const uint8_t*, size_t, uint8_t*, size_t*),
                      const Bytes& in) {
  Bytes out(in.size());
  size_t size = 0;
  UnstuffStatus status = unstuff(in.data(), in.size(), out.data(), &size);
  out.resize(status == UnstuffStatus::kOk ? size : 0);
  return {status, out};
}

struct StuffCase {
  const char* name;
  Bytes plain;
  Bytes stuffed;
};

const StuffCase kStuffCases[] = {
    {"empty", {}, {}},
    {"plain bytes pass", {0x00, 0x5E, 0x5D, 0x7F, 0x7C}, {0x00, 0x5E, 0x5D, 0x7F, 0x7C}},
    {"flag", {0x7E}, {0x7D, 0x5E}},
    {"escape", {0x7D}, {0x7D, 0x5D}},
    {"both between data", {0x01, 0x7E, 0x7D, 0x02}, {0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x02}},
    {"nine flags across a word",
     Bytes(9, 0x7E),
     {0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D,
      0x5E, 0x7D, 0x5E}},
    {"special byte last of a word",
     {1, 2, 3, 4, 5, 6, 7, 0x7D, 9},
     {1, 2, 3, 4, 5, 6, 7, 0x7D, 0x5D, 9}},
};

TEST(HdlcFraming, StuffingGivesTheEscapedBytesBothWays) {
  for (const auto& c : kStuffCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StuffWith(StuffReference, c.plain), c.stuffed);
    for (const auto& impl : kFastStuffing)
      EXPECT_EQ(StuffWith(impl.stuff, c.plain), c.stuffed) << impl.name;
    const Unstuffed expected{UnstuffStatus::kOk, c.plain};
    EXPECT_EQ(UnstuffWith(UnstuffReference, c.stuffed), expected);
    EXPECT_EQ(UnstuffWith(Unstuff, c.stuffed), expected);
  }
}

struct UnstuffCase {
  const char* name;
  Bytes body;
  Unstuffed expected;
};

const UnstuffCase kUnstuffCases[] = {
    {"escape before any byte is taken xor 0x20", {0x7D, 0x01}, {UnstuffStatus::kOk, {0x21}}},
    {"escaped escape", {0x7D, 0x7D}, {UnstuffStatus::kOk, {0x5D}}},
    {"escape last", {0x01, 0x7D}, {UnstuffStatus::kDanglingEscape, {}}},
    {"flag inside", {0x01, 0x7E, 0x02}, {UnstuffStatus::kFlagInside, {}}},
    {"flag after escape", {0x7D, 0x7E}, {UnstuffStatus::kFlagInside, {}}},
    {"flag deep in a word",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x7E},
     {UnstuffStatus::kFlagInside, {}}},
};

TEST(HdlcFraming, UnstuffingRefusesBodiesThatAreNoOneFrame) {
  for (const auto& c : kUnstuffCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnstuffWith(UnstuffReference, c.body), c.expected);
    EXPECT_EQ(UnstuffWith(Unstuff, c.body), c.expected);
  }
}

// Bytes of which about one in `density` is a flag or an escape (0: none).
Bytes RandomFrameBytes(size_t size, unsigned density, std::mt19937& random) {
  Bytes out(size);
  for (auto& b : out) {
    b = static_cast<uint8_t>(random());
    if (density == 0 && (b == kHdlcFlag || b == kHdlcEscape)) b = 0;
    if (density != 0 && random() % density == 0) b = random() % 2 ? kHdlcFlag : kHdlcEscape;
  }
  return out;
}

TEST(HdlcFraming, FastLoopsAgreeWithReferenceOnEveryLengthAlignmentAndDensity) {
  std::mt19937 random(3);
  for (unsigned density : {0u, 1u, 2u, 9u, 100u}) {
    const Bytes source = RandomFrameBytes(2100, density, random);
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t size = 0; size + offset <= 2000; size += (size < 70 ? 1 : 13)) {
        const Bytes plain(source.begin() + offset, source.begin() + offset + size);
        const Bytes stuffed = StuffWith(StuffReference, plain);
        for (const auto& impl : kFastStuffing) {
          ASSERT_EQ(StuffWith(impl.stuff, plain), stuffed)
              << impl.name << " " << density << " " << offset << " " << size;
        }
        ASSERT_EQ(UnstuffWith(Unstuff, stuffed), (Unstuffed{UnstuffStatus::kOk, plain}));
        // The raw bytes read as a body: mostly refused, and the same way.
        ASSERT_EQ(UnstuffWith(Unstuff, plain), UnstuffWith(UnstuffReference, plain))
            << density << " " << offset << " " << size;
      }
    }
  }
}

TEST(HdlcFraming, FastUnstuffAgreesWithReferenceOnRandomBodies) {
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    const unsigned density = 1 + random() % 30;
    Bytes body = RandomFrameBytes(random() % 64, density, random);
    // Mostly escapes, so that most bodies get far.
    for (auto& b : body)
      if (b == kHdlcFlag && random() % 8 != 0) b = kHdlcEscape;
    ASSERT_EQ(UnstuffWith(Unstuff, body), UnstuffWith(UnstuffReference, body)) << round;
  }
}

}  // namespace
}  // namespace plx
