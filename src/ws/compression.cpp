/*
 * Lends out zlib streams for raw deflate and inflate and takes them back for reuse. The acquire
 * functions pop an idle stream or create one; the deleters of DeflaterPtr and InflaterPtr reset a
 * stream and push it back, or free it when the reset fails or the pool is full. Each pool has its
 * own mutex, held just for the list operation.
 */
#include "ws/compression.hpp"

#include <array>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace kestrove::ws {

namespace {

// Pools keep a bounded number of idle streams; each deflate stream holds a few hundred KiB.
constexpr std::size_t kMaxIdle = 64;

struct DeflatePools {
  std::mutex mu;
  // One list per level, indexed by level minus the lowest level: -2 is slot 0, 1 is slot 3 and 9
  // is slot 11.
  std::array<std::vector<Deflater*>, maxCompressionLevel - minCompressionLevel + 1> idle;
  // Frees the idle streams; borrowed ones belong to their DeflaterPtr.
  ~DeflatePools() {
    for (auto& v : idle)
      for (Deflater* d : v) {
        deflateEnd(&d->zs);
        delete d;
      }
  }
};
DeflatePools& deflatePools() {
  static DeflatePools p;
  return p;
}

struct InflatePool {
  std::mutex mu;
  std::vector<Inflater*> idle;
  ~InflatePool() {
    for (Inflater* i : idle) {
      inflateEnd(&i->zs);
      delete i;
    }
  }
};
InflatePool& inflatePool() {
  static InflatePool p;
  return p;
}

int zlibLevel(int level, int& strategy) {
  strategy = Z_DEFAULT_STRATEGY;
  // -2 is not a zlib level. It is expressed as the Huffman-only strategy combined with the default
  // level.
  if (level == -2) {
    strategy = Z_HUFFMAN_ONLY;
    return Z_DEFAULT_COMPRESSION;
  }
  return level;  // -1 is zlib's default level
}

}  // namespace

bool isValidCompressionLevel(int level) { return level >= minCompressionLevel && level <= maxCompressionLevel; }

void DeflaterReturn::operator()(Deflater* d) const {
  if (!d) return;
  auto& p = deflatePools();
  // Reset before pooling, so the next borrower starts without history from the previous message.
  // The level set at creation survives the reset, which keeps the stream in the right slot.
  if (deflateReset(&d->zs) == Z_OK) {
    std::lock_guard lk(p.mu);
    auto& v = p.idle[d->level - minCompressionLevel];
    if (v.size() < kMaxIdle) {
      v.push_back(d);
      return;
    }
  }
  deflateEnd(&d->zs);
  delete d;
}

DeflaterPtr acquireDeflater(int level) {
  // An invalid level falls back to the default, which also keeps the slot index below in range.
  if (!isValidCompressionLevel(level)) level = defaultCompressionLevel;
  auto& p = deflatePools();
  {
    std::lock_guard lk(p.mu);
    auto& v = p.idle[level - minCompressionLevel];
    if (!v.empty()) {
      Deflater* d = v.back();
      v.pop_back();
      return DeflaterPtr(d);
    }
  }
  auto* d = new Deflater;
  d->level = level;
  int strategy;
  int zl = zlibLevel(level, strategy);
  // Raw deflate (negative window bits): no zlib header or trailer.
  if (deflateInit2(&d->zs, zl, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    // Plain delete without deflateEnd, because the stream was never initialised.
    delete d;
    throw std::bad_alloc();
  }
  return DeflaterPtr(d);
}

void InflaterReturn::operator()(Inflater* i) const {
  if (!i) return;
  auto& p = inflatePool();
  if (inflateReset(&i->zs) == Z_OK) {
    std::lock_guard lk(p.mu);
    if (p.idle.size() < kMaxIdle) {
      p.idle.push_back(i);
      return;
    }
  }
  inflateEnd(&i->zs);
  delete i;
}

InflaterPtr acquireInflater() {
  auto& p = inflatePool();
  {
    std::lock_guard lk(p.mu);
    if (!p.idle.empty()) {
      Inflater* i = p.idle.back();
      p.idle.pop_back();
      return InflaterPtr(i);
    }
  }
  auto* i = new Inflater;
  // -15 selects raw deflate data with a 32 KiB window, the largest a sender can have used.
  if (inflateInit2(&i->zs, -15) != Z_OK) {
    delete i;
    throw std::bad_alloc();
  }
  return InflaterPtr(i);
}

}  // namespace kestrove::ws
