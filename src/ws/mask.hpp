#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrove::ws {

// XORs b[0..n) with the mask key, starting at key position pos (mod 4). Returns the key
// position after the last byte, so that a frame can be unmasked across several reads.
// Works a machine word at a time once aligned; short inputs and the tail go byte by byte.
std::size_t maskBytes(const std::array<std::uint8_t, 4>& key, std::size_t pos, std::uint8_t* b, std::size_t n);
inline std::size_t maskBytes(const std::array<std::uint8_t, 4>& key, std::size_t pos, char* b, std::size_t n) {
  return maskBytes(key, pos, reinterpret_cast<std::uint8_t*>(b), n);
}

// A fresh mask key from the cryptographic random source.
std::array<std::uint8_t, 4> newMaskKey();

}  // namespace kestrove::ws
