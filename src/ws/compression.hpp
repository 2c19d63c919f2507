#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrove::ws {

inline constexpr int minCompressionLevel = -2;  // Huffman only
inline constexpr int maxCompressionLevel = 9;
inline constexpr int defaultCompressionLevel = 1;

bool isValidCompressionLevel(int level);

// A raw deflate stream borrowed from the pool of its level. Giving it back resets it.
struct Deflater {
  z_stream zs{};
  int level = 0;
};
struct DeflaterReturn {
  void operator()(Deflater* d) const;
};
using DeflaterPtr = std::unique_ptr<Deflater, DeflaterReturn>;
// Shared by all connections and safe for concurrent use.
DeflaterPtr acquireDeflater(int level);

// A raw inflate stream borrowed from the shared pool.
struct Inflater {
  z_stream zs{};
};
struct InflaterReturn {
  void operator()(Inflater* d) const;
};
using InflaterPtr = std::unique_ptr<Inflater, InflaterReturn>;
InflaterPtr acquireInflater();

// What the sender drops from the end of each compressed message (the sync flush marker),
// and what the receiver appends: that marker plus an empty final stored block.
inline constexpr std::uint8_t kFlushMarker[4] = {0x00, 0x00, 0xff, 0xff};
inline constexpr std::uint8_t kInflateTail[9] = {0x00, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0xff, 0xff};

}  // namespace kestrove::ws
