// Byte stuffing: the reference loops against fixed cases, and every fast
// loop against the reference on every length, alignment and density of flag
// and escape bytes. A fast loop that this processor or OS lacks is skipped,
// naming what it lacks.
#include "command/hdlc_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "command/hdlc_framing_fast.h"
#include "command/hdlc_stuff_avx512.h"
#include "command/hdlc_stuff_ssse3.h"
#include "command/hdlc_unstuff_avx512.h"

namespace plx {
namespace {

using Bytes = std::vector<uint8_t>;
using StuffFunction = size_t (*)(const uint8_t*, size_t, uint8_t*);
using UnstuffFunction = UnstuffStatus (*)(const uint8_t*, size_t, uint8_t*, size_t*);

bool Always() { return true; }

constexpr char kNoAvx512[] =
    "no AVX-512 VBMI2 on this processor, or the OS does not save the zmm registers";

// A stuffing loop and the unstuffing loop of the same kind.
struct FramingPath {
  const char* name;
  StuffFunction stuff;
  UnstuffFunction unstuff;
  bool (*available)();
  const char* lacking;
};

void PrintTo(const FramingPath& path, std::ostream* os) { *os << path.name; }

const FramingPath kPaths[] = {
    {"reference", StuffReference, UnstuffReference, Always, ""},
    {"words", StuffWords, UnstuffWords, Always, ""},
    {"ssse3", StuffSsse3, UnstuffWords, StuffSsse3Available, "no SSSE3 on this processor"},
    {"avx512", StuffAvx512, UnstuffAvx512, StuffAvx512Available, kNoAvx512},
    {"dispatched", Stuff, Unstuff, Always, ""},
};

// Guard bytes after each output buffer, checked unchanged: the vector loops
// store whole vectors under masks, and a store past the buffer's capacity
// would not show in the bytes returned.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

bool GuardIntact(const Bytes& out, size_t capacity) {
  for (size_t i = capacity; i < out.size(); ++i)
    if (out[i] != kGuardByte) return false;
  return true;
}

Bytes StuffWith(StuffFunction stuff, const Bytes& in) {
  const size_t capacity = StuffedCapacity(in.size());
  Bytes out(capacity + kGuard, kGuardByte);
  const size_t size = stuff(in.data(), in.size(), out.data());
  EXPECT_TRUE(GuardIntact(out, capacity)) << "stored past the buffer";
  out.resize(size);
  return out;
}

struct Unstuffed {
  UnstuffStatus status;
  Bytes bytes;
  bool operator==(const Unstuffed&) const = default;
};

// The output buffer holds as many bytes as the input, as the contract says.
Unstuffed UnstuffWith(UnstuffFunction unstuff, const Bytes& in) {
  Bytes out(in.size() + kGuard, kGuardByte);
  size_t size = 0;
  UnstuffStatus status = unstuff(in.data(), in.size(), out.data(), &size);
  EXPECT_TRUE(GuardIntact(out, in.size())) << "stored past the buffer";
  out.resize(status == UnstuffStatus::kOk ? size : 0);
  return {status, out};
}

class HdlcFramingPath : public testing::TestWithParam<FramingPath> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << ": " << GetParam().lacking;
  }
  Bytes Stuffed(const Bytes& in) const { return StuffWith(GetParam().stuff, in); }
  Unstuffed Unstuff(const Bytes& in) const { return UnstuffWith(GetParam().unstuff, in); }
};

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

TEST_P(HdlcFramingPath, StuffingGivesTheEscapedBytesBothWays) {
  for (const auto& c : kStuffCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stuffed(c.plain), c.stuffed);
    EXPECT_EQ(Unstuff(c.stuffed), (Unstuffed{UnstuffStatus::kOk, c.plain}));
  }
}

struct UnstuffCase {
  const char* name;
  Bytes body;
  Unstuffed expected;
};

Bytes Filled(size_t size, Bytes tail) {
  Bytes out(size, 0x41);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

const UnstuffCase kUnstuffCases[] = {
    {"escape before any byte is taken xor 0x20", {0x7D, 0x01}, {UnstuffStatus::kOk, {0x21}}},
    {"escaped escape", {0x7D, 0x7D}, {UnstuffStatus::kOk, {0x5D}}},
    {"escape last", {0x01, 0x7D}, {UnstuffStatus::kDanglingEscape, {}}},
    {"flag inside", {0x01, 0x7E, 0x02}, {UnstuffStatus::kFlagInside, {}}},
    {"flag after escape", {0x7D, 0x7E}, {UnstuffStatus::kFlagInside, {}}},
    {"flag deep in a word",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x7E},
     {UnstuffStatus::kFlagInside, {}}},
    // Across the 64-byte blocks of the vector loops.
    {"escape last of a block, its byte first of the next",
     Filled(63, {0x7D, 0x7D, 0x41}),
     {UnstuffStatus::kOk, Filled(63, {0x5D, 0x41})}},
    {"escape last of a block and of the body",
     Filled(63, {0x7D}),
     {UnstuffStatus::kDanglingEscape, {}}},
    {"flag after an escape that ends a block",
     Filled(63, {0x7D, 0x7E}),
     {UnstuffStatus::kFlagInside, {}}},
    {"flag in the last byte of the second block",
     Filled(127, {0x7E}),
     {UnstuffStatus::kFlagInside, {}}},
};

TEST_P(HdlcFramingPath, UnstuffingRefusesBodiesThatAreNoOneFrame) {
  for (const auto& c : kUnstuffCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unstuff(c.body), c.expected);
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

TEST_P(HdlcFramingPath, AgreesWithReferenceOnEveryLengthAlignmentAndDensity) {
  constexpr size_t kMaxLength = 2100;
  std::mt19937 random(3);
  for (unsigned density : {0u, 1u, 2u, 9u, 100u}) {
    const Bytes source = RandomFrameBytes(kMaxLength + 64, density, random);
    for (size_t offset : {0u, 1u, 3u, 8u, 31u, 63u}) {
      for (size_t size = 0; size <= kMaxLength; ++size) {
        const Bytes plain(source.begin() + offset, source.begin() + offset + size);
        const Bytes stuffed = StuffWith(StuffReference, plain);
        ASSERT_EQ(Stuffed(plain), stuffed) << density << " " << offset << " " << size;
        ASSERT_EQ(Unstuff(stuffed), (Unstuffed{UnstuffStatus::kOk, plain}))
            << density << " " << offset << " " << size;
        // The raw bytes read as a body: mostly refused, and the same way.
        ASSERT_EQ(Unstuff(plain), UnstuffWith(UnstuffReference, plain))
            << density << " " << offset << " " << size;
      }
    }
  }
}

// Every pattern of escapes in twelve bytes around the end of the first
// block, and bodies cut anywhere in it: runs of 0x7D of every length and
// parity, carried into the next block or left dangling.
TEST_P(HdlcFramingPath, AgreesWithReferenceOnEveryRunOfEscapesAcrossABlock) {
  constexpr size_t kBefore = 58;
  constexpr unsigned kPatternBits = 12;
  for (unsigned pattern = 0; pattern < (1u << kPatternBits); ++pattern) {
    Bytes body(kBefore, 0x41);
    for (unsigned bit = 0; bit < kPatternBits; ++bit)
      body.push_back((pattern >> bit) & 1 ? kHdlcEscape : static_cast<uint8_t>(0x30 + bit));
    body.insert(body.end(), 10, 0x42);
    for (size_t cut = kBefore; cut <= body.size(); cut += 3) {
      const Bytes piece(body.begin(), body.begin() + cut);
      ASSERT_EQ(Unstuff(piece), UnstuffWith(UnstuffReference, piece)) << pattern << " " << cut;
    }
  }
}

TEST_P(HdlcFramingPath, AgreesWithReferenceOnRandomBodies) {
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    const unsigned density = 1 + random() % 30;
    Bytes body = RandomFrameBytes(random() % (round % 10 == 0 ? 600 : 64), density, random);
    // Mostly escapes, so that most bodies get far.
    for (auto& b : body)
      if (b == kHdlcFlag && random() % 8 != 0) b = kHdlcEscape;
    ASSERT_EQ(Unstuff(body), UnstuffWith(UnstuffReference, body)) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, HdlcFramingPath, testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plx
