#pragma once
// Incremental SHA-256 and HMAC-SHA256: bytes are fed as they pass, so a stream is hashed
// without being kept or read twice.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrove {

class Sha256Stream {
 public:
  Sha256Stream();
  // With a key: HMAC-SHA256 under that key.
  explicit Sha256Stream(std::string_view hmacKey);
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The 32-byte digest; the stream is spent afterwards (further calls return the same digest).
  std::string finish();
  // finish() in lower-case hex.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string toHex(std::string_view bytes);
// Lower- or upper-case hex to bytes; "" with ok=false on odd length or a non-hex digit.
std::string fromHex(std::string_view hex, bool& ok);
// Equal length and contents, in time that depends only on the length.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kestrove
