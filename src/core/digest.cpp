#include "core/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kestrove {

struct Sha256Stream::State {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* macCtx = nullptr;
  bool done = false;
  std::string digest;
  ~State() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(macCtx);
    EVP_MAC_free(mac);
  }
};

Sha256Stream::Sha256Stream() : s_(std::make_unique<State>()) {
  s_->md = EVP_MD_CTX_new();
  if (!s_->md || EVP_DigestInit_ex(s_->md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init failed");
}

Sha256Stream::Sha256Stream(std::string_view key) : s_(std::make_unique<State>()) {
  s_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (s_->mac) s_->macCtx = EVP_MAC_CTX_new(s_->mac);
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0), OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; the library wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (!s_->macCtx || EVP_MAC_init(s_->macCtx, k, key.size(), params) != 1) throw std::runtime_error("hmac init failed");
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(const void* data, std::size_t n) {
  if (s_->done || n == 0) return;
  if (s_->md) {
    EVP_DigestUpdate(s_->md, data, n);
  } else {
    EVP_MAC_update(s_->macCtx, static_cast<const unsigned char*>(data), n);
  }
}

std::string Sha256Stream::finish() {
  if (s_->done) return s_->digest;
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (s_->md) {
    unsigned int l = 0;
    EVP_DigestFinal_ex(s_->md, out, &l);
    len = l;
  } else {
    EVP_MAC_final(s_->macCtx, out, &len, sizeof out);
  }
  s_->done = true;
  s_->digest.assign(reinterpret_cast<const char*>(out), len);
  return s_->digest;
}

std::string Sha256Stream::finishHex() { return toHex(finish()); }

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string fromHex(std::string_view hex, bool& ok) {
  ok = false;
  if (hex.size() % 2 != 0) return {};
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
  }
  ok = true;
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrove
