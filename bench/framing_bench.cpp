// Framing and CRC of diagnostic packets, 4 KiB payloads: each fast path is
// measured beside its plain version in the same run, so that the ratio of
// the two tells more than either figure (the figures vary between machines).
//
//   framing_bench --benchmark_filter=Crc
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "command/crc16_x25.h"
#include "command/crc16_x25_fast.h"
#include "command/hdlc_framing.h"
#include "command/hdlc_framing_fast.h"
#include "command/qc_command.h"
#include "command/qc_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPayload = 4096;

enum Content { kRandom, kAllFlags };

Bytes Payload(int content) {
  Bytes out(kPayload, plx::kHdlcFlag);
  if (content == kAllFlags) return out;
  std::mt19937 random(1);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

template <uint16_t (*Update)(uint16_t, const uint8_t*, size_t)>
void BM_Crc(benchmark::State& state) {
  const Bytes data = Payload(kRandom);
  for (auto _ : state) {
    uint16_t crc = Update(plx::kCrc16X25Init, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Crc<plx::Crc16X25UpdateReference>)->Name("Crc/bitwise_reference");
BENCHMARK(BM_Crc<plx::Crc16X25UpdateByteTable>)->Name("Crc/byte_table_baseline");
BENCHMARK(BM_Crc<plx::Crc16X25UpdateSlicing>)->Name("Crc/slicing_by_8");
BENCHMARK(BM_Crc<plx::Crc16X25Update>)->Name("Crc/fast");

template <size_t (*StuffBytes)(const uint8_t*, size_t, uint8_t*)>
void BM_Stuff(benchmark::State& state) {
  const Bytes data = Payload(static_cast<int>(state.range(0)));
  Bytes out(plx::StuffedCapacity(data.size()));
  for (auto _ : state) {
    size_t size = StuffBytes(data.data(), data.size(), out.data());
    benchmark::DoNotOptimize(size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Stuff<plx::StuffReference>)->Name("Stuff/reference")->Arg(kRandom)->Arg(kAllFlags);
BENCHMARK(BM_Stuff<plx::Stuff>)->Name("Stuff/fast")->Arg(kRandom)->Arg(kAllFlags);

template <plx::UnstuffStatus (*UnstuffBytes)(const uint8_t*, size_t, uint8_t*, size_t*)>
void BM_Unstuff(benchmark::State& state) {
  const Bytes plain = Payload(static_cast<int>(state.range(0)));
  Bytes stuffed(plx::StuffedCapacity(plain.size()));
  stuffed.resize(plx::StuffReference(plain.data(), plain.size(), stuffed.data()));
  Bytes out(stuffed.size());
  for (auto _ : state) {
    size_t size = 0;
    benchmark::DoNotOptimize(UnstuffBytes(stuffed.data(), stuffed.size(), out.data(), &size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_Unstuff<plx::UnstuffReference>)
    ->Name("Unstuff/reference")
    ->Arg(kRandom)
    ->Arg(kAllFlags);
BENCHMARK(BM_Unstuff<plx::Unstuff>)->Name("Unstuff/fast")->Arg(kRandom)->Arg(kAllFlags);

// A whole request the plain way: byte-table CRC, then the plain stuffing loop.
void BM_EncodeByteLoop(benchmark::State& state) {
  const Bytes data = Payload(static_cast<int>(state.range(0)));
  Bytes packet(data.size() + 3);
  Bytes out(plx::StuffedCapacity(packet.size()) + 1);
  for (auto _ : state) {
    packet[0] = 0x0C;
    std::copy(data.begin(), data.end(), packet.begin() + 1);
    const uint16_t crc = static_cast<uint16_t>(
        ~plx::Crc16X25UpdateByteTable(plx::kCrc16X25Init, packet.data(), data.size() + 1));
    packet[data.size() + 1] = static_cast<uint8_t>(crc);
    packet[data.size() + 2] = static_cast<uint8_t>(crc >> 8);
    size_t size = plx::StuffReference(packet.data(), packet.size(), out.data());
    out[size++] = plx::kHdlcFlag;
    benchmark::DoNotOptimize(size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_EncodeByteLoop)->Name("QcEncode/byte_loop_baseline")->Arg(kRandom)->Arg(kAllFlags);

void BM_QcEncode(benchmark::State& state) {
  const Bytes data = Payload(static_cast<int>(state.range(0)));
  plx::QCCommand command;
  command.code = 0x0C;
  plx::QCProtocol protocol;
  Bytes buffer(plx::StuffedCapacity(data.size() + 3) + 1);
  for (auto _ : state) {
    plx::CommandExchange exchange;
    uint32_t length = static_cast<uint32_t>(buffer.size());
    benchmark::DoNotOptimize(protocol.Encode(&command, data.data(),
                                             static_cast<uint32_t>(data.size()), buffer.data(),
                                             &length, exchange));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_QcEncode)->Name("QcEncode/fast")->Arg(kRandom)->Arg(kAllFlags);

Bytes EncodedReply(int content) {
  const Bytes data = Payload(content);
  plx::QCCommand command;
  command.code = 0x0C;
  plx::QCProtocol protocol;
  plx::CommandExchange exchange;
  Bytes frame(plx::StuffedCapacity(data.size() + 3) + 1);
  uint32_t length = static_cast<uint32_t>(frame.size());
  protocol.Encode(&command, data.data(), static_cast<uint32_t>(data.size()), frame.data(), &length,
                  exchange);
  frame.resize(length);
  return frame;
}

// A whole reply the plain way: the plain unstuffing loop, then the byte-table CRC.
void BM_DecodeByteLoop(benchmark::State& state) {
  const Bytes frame = EncodedReply(static_cast<int>(state.range(0)));
  Bytes packet(frame.size());
  Bytes data(kPayload);
  for (auto _ : state) {
    size_t size = 0;
    plx::UnstuffReference(frame.data(), frame.size() - 1, packet.data(), &size);
    const bool good = static_cast<uint16_t>(~plx::Crc16X25UpdateByteTable(
                          plx::kCrc16X25Init, packet.data(), size)) == plx::kCrc16X25GoodResidue;
    if (good) std::copy(packet.begin() + 1, packet.begin() + size - 2, data.begin());
    benchmark::DoNotOptimize(good);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_DecodeByteLoop)->Name("QcDecode/byte_loop_baseline")->Arg(kRandom)->Arg(kAllFlags);

void BM_QcDecode(benchmark::State& state) {
  const Bytes frame = EncodedReply(static_cast<int>(state.range(0)));
  plx::QCProtocol protocol;
  Bytes data(kPayload);
  for (auto _ : state) {
    plx::CommandExchange exchange;
    uint32_t length = static_cast<uint32_t>(data.size());
    CommandResponse response{0, data.data(), &length};
    benchmark::DoNotOptimize(
        protocol.Decode(frame.data(), static_cast<uint32_t>(frame.size()), &response, exchange));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_QcDecode)->Name("QcDecode/fast")->Arg(kRandom)->Arg(kAllFlags);

}  // namespace

BENCHMARK_MAIN();
