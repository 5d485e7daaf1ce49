// Every way of computing the CRC against the bit-at-a-time reference, and
// the reference against the published check value of CRC-16/X-25. A fast
// path that this processor or OS lacks is skipped, naming what it lacks.
#include "command/crc16_x25.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "command/crc16_x25_clmul.h"
#include "command/crc16_x25_fast.h"
#include "command/crc16_x25_vpclmul.h"

namespace plx {
namespace {

using Bytes = std::vector<uint8_t>;

bool Always() { return true; }

struct CrcPath {
  const char* name;
  uint16_t (*update)(uint16_t, const uint8_t*, size_t);
  bool (*available)();
  const char* lacking;  // why a processor may not run it
};

void PrintTo(const CrcPath& path, std::ostream* os) { *os << path.name; }

const CrcPath kPaths[] = {
    {"reference", Crc16X25UpdateReference, Always, ""},
    {"byte_table", Crc16X25UpdateByteTable, Always, ""},
    {"slicing", Crc16X25UpdateSlicing, Always, ""},
    {"pclmul", Crc16X25UpdateClmul, Crc16X25ClmulAvailable, "no PCLMULQDQ on this processor"},
    {"vpclmul", Crc16X25UpdateVpclmul, Crc16X25VpclmulAvailable,
     "no VPCLMULQDQ with AVX-512 on this processor, or the OS does not save the zmm registers"},
    {"dispatched", Crc16X25Update, Always, ""},
};

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

class Crc16X25Path : public testing::TestWithParam<CrcPath> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << ": " << GetParam().lacking;
  }

  uint16_t Crc(const uint8_t* data, size_t size) const {
    return static_cast<uint16_t>(~GetParam().update(kCrc16X25Init, data, size));
  }
};

TEST_P(Crc16X25Path, GivesTheCheckValueAndTheGoodResidue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc(check, sizeof check), 0x906E);
  // The empty block: the initial value inverted.
  EXPECT_EQ(Crc(nullptr, 0), 0x0000);
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 64u, 255u, 256u, 1001u, 4096u}) {
    Bytes block = RandomBytes(size, static_cast<uint32_t>(size));
    const uint16_t crc = Crc(block.data(), block.size());
    block.push_back(static_cast<uint8_t>(crc));
    block.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(Crc(block.data(), block.size()), kCrc16X25GoodResidue) << size;
    block[block.size() / 2] ^= 0x01;
    EXPECT_NE(Crc(block.data(), block.size()), kCrc16X25GoodResidue) << size;
  }
}

// Every length crosses each path's block sizes and its hand-over to the
// narrower path for the tail; the offsets shift the loads off alignment.
TEST_P(Crc16X25Path, AgreesWithReferenceOnEveryLengthAndAlignment) {
  constexpr size_t kMaxLength = 3000;
  const size_t kOffsets[] = {0, 1, 2, 3, 5, 7, 8, 15, 31, 63};
  const Bytes source = RandomBytes(kMaxLength + 64, 1);
  for (size_t offset : kOffsets) {
    const uint8_t* p = source.data() + offset;
    // The reference fed byte by byte, so that each length costs one byte.
    uint16_t expected = kCrc16X25Init;
    for (size_t size = 0; size <= kMaxLength; ++size) {
      ASSERT_EQ(GetParam().update(kCrc16X25Init, p, size), expected) << offset << " " << size;
      expected = Crc16X25UpdateReference(expected, p + size, 1);
    }
  }
}

// The register that enters a fold is the message's first 16 bits XORed in:
// any starting value, and blocks fed in pieces of any size.
TEST_P(Crc16X25Path, AgreesWithReferenceFromAnyRegisterAndInPieces) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const Bytes block = RandomBytes(random() % 5000, random());
    const uint16_t start = static_cast<uint16_t>(random());
    const uint16_t expected = Crc16X25UpdateReference(start, block.data(), block.size());
    ASSERT_EQ(GetParam().update(start, block.data(), block.size()), expected) << round;
    uint16_t pieces = start;
    for (size_t done = 0; done < block.size();) {
      const size_t piece = std::min<size_t>(random() % 700, block.size() - done);
      pieces = GetParam().update(pieces, block.data() + done, piece);
      done += piece;
    }
    ASSERT_EQ(pieces, expected) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, Crc16X25Path, testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plx
