#include "ws/mask.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace kestrove::ws {

namespace {
constexpr std::size_t kWord = sizeof(std::uintptr_t);

std::size_t maskBytewise(const std::array<std::uint8_t, 4>& key, std::size_t pos, std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    b[i] ^= key[pos & 3];
    ++pos;
  }
  return pos & 3;
}
}  // namespace

std::size_t maskBytes(const std::array<std::uint8_t, 4>& key, std::size_t pos, std::uint8_t* b, std::size_t n) {
  pos &= 3;
  if (n < 2 * kWord) return maskBytewise(key, pos, b, n);

  // Bytes up to the next word boundary.
  std::size_t head = (kWord - reinterpret_cast<std::uintptr_t>(b) % kWord) % kWord;
  pos = maskBytewise(key, pos, b, head);
  b += head;
  n -= head;

  // A word of key bytes starting at the current key position; memory order matches the
  // byte order of the key, whatever the machine's endianness.
  std::uint8_t kb[kWord];
  for (std::size_t i = 0; i < kWord; ++i) kb[i] = key[(pos + i) & 3];
  std::uintptr_t kw;
  std::memcpy(&kw, kb, kWord);

  std::size_t words = n / kWord;
  for (std::size_t i = 0; i < words; ++i) {
    std::uintptr_t v;
    std::memcpy(&v, b + i * kWord, kWord);  // aligned; compiles to a plain load and store
    v ^= kw;
    std::memcpy(b + i * kWord, &v, kWord);
  }
  // A word is a multiple of 4 bytes, so the key position is unchanged.
  b += words * kWord;
  n -= words * kWord;
  return maskBytewise(key, pos, b, n);
}

std::array<std::uint8_t, 4> newMaskKey() {
  // Keys come from the cryptographic random source, fetched a batch at a time: one call
  // per frame would cost more than masking a small frame.
  thread_local std::uint8_t pool[1024];
  thread_local std::size_t used = sizeof(pool);
  if (used + 4 > sizeof(pool)) {
    if (RAND_bytes(pool, static_cast<int>(sizeof(pool))) != 1) throw std::runtime_error("websocket: random source failed");
    used = 0;
  }
  std::array<std::uint8_t, 4> k{};
  std::memcpy(k.data(), pool + used, 4);
  std::memset(pool + used, 0, 4);  // a key is handed out once
  used += 4;
  return k;
}

}  // namespace kestrove::ws
