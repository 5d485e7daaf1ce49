// The table CRC against the bit-at-a-time reference, and both against the
// published check value of CRC-16/X-25.
#include "command/crc16_x25.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "command/crc16_x25_clmul.h"
#include "command/crc16_x25_fast.h"

namespace plx {
namespace {

using CrcFunction = uint16_t (*)(const uint8_t*, size_t);

uint16_t ByteTableCrc(const uint8_t* data, size_t size) {
  return static_cast<uint16_t>(~Crc16X25UpdateByteTable(kCrc16X25Init, data, size));
}

uint16_t SlicingCrc(const uint8_t* data, size_t size) {
  return static_cast<uint16_t>(~Crc16X25UpdateSlicing(kCrc16X25Init, data, size));
}

// Only where the processor has it; elsewhere the slicing CRC stands in.
uint16_t ClmulCrc(const uint8_t* data, size_t size) {
  if (!Crc16X25ClmulAvailable()) return SlicingCrc(data, size);
  return static_cast<uint16_t>(~Crc16X25UpdateClmul(kCrc16X25Init, data, size));
}

struct CrcImplementation {
  const char* name;
  CrcFunction crc;
};

const CrcImplementation kImplementations[] = {
    {"reference", Crc16X25Reference},  {"byte table", ByteTableCrc}, {"slicing", SlicingCrc},
    {"carry-less multiply", ClmulCrc}, {"fast", Crc16X25},
};

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

TEST(Crc16X25, EveryImplementationGivesTheCheckValueAndTheGoodResidue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (const auto& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    EXPECT_EQ(impl.crc(check, sizeof check), 0x906E);
    // The empty block: the initial value inverted.
    EXPECT_EQ(impl.crc(nullptr, 0), 0x0000);
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 64u, 1001u}) {
      std::vector<uint8_t> block = RandomBytes(size, static_cast<uint32_t>(size));
      const uint16_t crc = impl.crc(block.data(), block.size());
      block.push_back(static_cast<uint8_t>(crc));
      block.push_back(static_cast<uint8_t>(crc >> 8));
      EXPECT_EQ(impl.crc(block.data(), block.size()), kCrc16X25GoodResidue) << size;
      block[block.size() / 2] ^= 0x01;
      EXPECT_NE(impl.crc(block.data(), block.size()), kCrc16X25GoodResidue) << size;
    }
  }
}

TEST(Crc16X25, FastAgreesWithReferenceOnEveryLengthAndAlignment) {
  constexpr size_t kMaxLength = 3000;
  constexpr size_t kAlignments = 8;
  const std::vector<uint8_t> source = RandomBytes(kMaxLength + kAlignments, 1);
  for (size_t offset = 0; offset < kAlignments; ++offset) {
    for (size_t size = 0; size <= kMaxLength; ++size) {
      const uint8_t* p = source.data() + offset;
      const uint16_t expected = Crc16X25Reference(p, size);
      for (const auto& impl : kImplementations)
        ASSERT_EQ(impl.crc(p, size), expected) << impl.name << " " << offset << " " << size;
    }
  }
}

TEST(Crc16X25, FastAgreesWithReferenceOnRandomBlocksFedInPieces) {
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    const std::vector<uint8_t> block = RandomBytes(random() % 5000, random());
    const uint16_t start = static_cast<uint16_t>(random());
    uint16_t pieces = start;
    size_t done = 0;
    while (done < block.size()) {
      size_t piece = std::min<size_t>(random() % 40, block.size() - done);
      pieces = Crc16X25Update(pieces, block.data() + done, piece);
      done += piece;
    }
    ASSERT_EQ(pieces, Crc16X25UpdateReference(start, block.data(), block.size())) << round;
    if (Crc16X25ClmulAvailable()) {
      ASSERT_EQ(Crc16X25UpdateClmul(start, block.data(), block.size()), pieces) << round;
    }
  }
}

}  // namespace
}  // namespace plx
