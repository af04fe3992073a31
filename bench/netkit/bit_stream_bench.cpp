// Costs of the wire encodings on the hot paths: building and reading a
// player-sync-sized record, and names through the string compressor.
#include <benchmark/benchmark.h>

#include <string>

#include "netkit/bit_stream.h"

namespace {

// Measures the hot-path wire encodings: one player-sync-sized record, written into a reused stream
// or read back field by field from a copy shifted one bit off the byte grid, and a 32-character
// name round-tripped through the string writer and reader.
void writeSyncRecord(netkit::BitStream& s) {
  s.writeU8(153);
  s.writeU8(1);
  s.writeU8(2);
  s.writeBe16(0x0000);
  s.writeF32(1234.5f);
  s.writeF32(-200.25f);
  s.writeF32(98765.0f);
  s.writeQ16(270.0f, 0.0f, 360.0f);
  s.writeU8(3);
  s.writeU8(1);
  s.writeLe32(100);
  s.writeLe32(50);
}

void BM_WriteSyncRecord(benchmark::State& state) {
  netkit::BitStream s(64);
  for (auto _ : state) {
    s.reset();
    writeSyncRecord(s);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_WriteSyncRecord);

void BM_ReadSyncRecordUnaligned(benchmark::State& state) {
  netkit::BitStream src;
  src.writeBit(true);  // shift every field off the byte grid
  writeSyncRecord(src);
  for (auto _ : state) {
    // A fresh reader over src's bytes on each iteration, so every pass starts at the first bit.
    netkit::BitStream s(src.data(), src.bytesUsed(), false);
    bool b;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    float f;
    // The reads mirror writeSyncRecord's order and types after the leading bit, so changing one
    // means changing the other.
    s.readBit(b);
    s.readU8(u8);
    s.readU8(u8);
    s.readU8(u8);
    s.readBe16(u16);
    s.readF32(f);
    s.readF32(f);
    s.readF32(f);
    s.readQ16(f, 0.0f, 360.0f);
    s.readU8(u8);
    s.readU8(u8);
    s.readLe32(u32);
    // Using the last read's result keeps the chain of reads from being optimized away.
    benchmark::DoNotOptimize(s.readLe32(u32));
  }
}
BENCHMARK(BM_ReadSyncRecordUnaligned);

void BM_StringRoundTrip(benchmark::State& state) {
  const std::string name = "Sir Aldric of the Northern Pass!";  // 32 characters
  netkit::BitStream s(64);
  std::string out;
  for (auto _ : state) {
    s.reset();
    s.writeString(name, 32);
    s.readString(out, 32);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts only the name's characters, one name per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(name.size()));
}
BENCHMARK(BM_StringRoundTrip);

}  // namespace

BENCHMARK_MAIN();
