/*
 * Checks a user name and password against the text of an htpasswd file. ValidateUserWithFile reads
 * the file on each call, Htpasswd::parse turns its lines into entries, and match passes the user's
 * entry to checkPassword. parseEncodedPassword picks the scheme from the prefix and keeps the
 * parts that checkPassword needs to compute the hash again. MD5-crypt and the SHA-1 forms are
 * computed here with OpenSSL, while the other hashed forms go to the system's crypt_r.
 */
#include "agent/htpasswd.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/fd.hpp"
#include "core/log/sink.hpp"

namespace kestrove::agent {

namespace {

// Counted before trimming and without the newline: 65535 bytes pass, 65536 fail.
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
// The position is the digit's value: '.' is 0, '0' is 2, 'A' is 12, 'a' is 38. Bcrypt uses the
// same characters in another order, so for it this string serves only as a character set.
const char kItoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The result is a view into s, so it lives no longer than the text behind s.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Owns one OpenSSL digest context. Call add as often as needed, then done once: a finished context
// takes no more data until it is initialised again.
struct Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx); }
  void add(std::string_view s) { EVP_DigestUpdate(ctx, s.data(), s.size()); }
  void add(const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  void done(unsigned char out[16]) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
  }
};

// Returns the 20 raw bytes, not hex, to match the decoded digest kept in HtpasswdEntry::hash.
std::string sha1(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Splits "salt$hash" (after a crypt prefix); nullopt when there is no "$".
std::optional<std::pair<std::string, std::string>> saltAndHash(std::string_view rest) {
  auto p = rest.find('$');
  if (p == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, p)), std::string(rest.substr(p + 1)));
}

// The size test comes first because the fixed positions 4 to 6 are read right after it. The cost
// is only checked to be two digits; its range is left to crypt_r.
bool validBcrypt(std::string_view s) {
  // "$2y$" + two digits of cost + "$" + 53 characters of salt and hash.
  if (s.size() != 60 || s[6] != '$' || !std::isdigit(static_cast<unsigned char>(s[4])) ||
      !std::isdigit(static_cast<unsigned char>(s[5])))
    return false;
  // strchr also finds the terminating zero of kItoa64, so a zero byte needs its own test.
  for (char c : s.substr(7))
    if (!std::strchr(kItoa64, c) || c == 0) return false;
  return true;
}

// crypt_r keeps its working state in the caller's crypt_data, so concurrent checks do not disturb
// each other. The structure is large, hence the heap.
std::string cryptText(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // Depending on the library, failure is a null pointer or a text starting with '*'. Both become
  // an empty string, which checkPassword treats as a mismatch.
  if (!out || out[0] == '*') return {};
  return out;
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Digests of both sides have one length, so the compare time says nothing about either.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // Unlike memcmp, CRYPTO_memcmp does not stop at the first differing byte.
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}


std::string md5Crypt(std::string_view pw, std::string_view salt, std::string_view magic) {
  // Without a '$', find gives npos and the minimum is 8, so "abcdefghij" becomes "abcdefgh". The
  // shortened salt is also what the result contains.
  salt = salt.substr(0, std::min<std::size_t>(salt.find('$'), 8));
  unsigned char fin[16];
  {
    Md5 alt;
    alt.add(pw);
    alt.add(salt);
    alt.add(pw);
    alt.done(fin);
  }
  Md5 ctx;
  ctx.add(pw);
  ctx.add(magic);
  ctx.add(salt);
  // Adds as many bytes of the first digest as the password is long: 20 characters add 16 bytes,
  // then 4.
  for (std::size_t pl = pw.size(); pl > 0; pl -= std::min<std::size_t>(pl, 16)) ctx.add(fin, std::min<std::size_t>(pl, 16));
  // Walks the bits of the length from the lowest up. Length 5 (binary 101) adds a zero byte, the
  // first password character, then a zero byte.
  for (std::size_t i = pw.size(); i; i >>= 1) {
    if (i & 1) {
      unsigned char zero = 0;
      ctx.add(&zero, 1);
    } else {
      ctx.add(pw.substr(0, 1));
    }
  }
  ctx.done(fin);
  // The order of the parts changes with i and is fixed by the format. Round 0 hashes fin and pw;
  // round 1 hashes pw, salt, pw and fin. Each round takes in the previous fin before done
  // overwrites it.
  for (int i = 0; i < 1000; ++i) {
    Md5 c;
    if (i & 1) c.add(pw); else c.add(fin, 16);
    if (i % 3) c.add(salt);
    if (i % 7) c.add(pw);
    if (i & 1) c.add(fin, 16); else c.add(pw);
    c.done(fin);
  }
  std::string out(magic);
  out += salt;
  out += '$';
  // Writes the lowest six bits first, so the value 1 with n = 2 gives "/.".
  auto to64 = [&](uint32_t v, int n) {
    while (n-- > 0) {
      out += kItoa64[v & 0x3f];
      v >>= 6;
    }
  };
  // The format fixes this byte order. Five groups of three bytes give 20 characters and byte 11
  // gives two more, so the hash has 22.
  to64((fin[0] << 16) | (fin[6] << 8) | fin[12], 4);
  to64((fin[1] << 16) | (fin[7] << 8) | fin[13], 4);
  to64((fin[2] << 16) | (fin[8] << 8) | fin[14], 4);
  to64((fin[3] << 16) | (fin[9] << 8) | fin[15], 4);
  to64((fin[4] << 16) | (fin[10] << 8) | fin[5], 4);
  to64(fin[11], 2);
  return out;
}

std::optional<HtpasswdEntry> parseEncodedPassword(std::string_view enc) {
  HtpasswdEntry e;
  e.encoded = std::string(enc);
  for (std::string_view magic : {"$apr1$", "$1$"}) {
    if (!startsWith(enc, magic)) continue;
    // The salt is kept at full length here; md5Crypt shortens it.
    auto sh = saltAndHash(enc.substr(magic.size()));
    if (!sh) return std::nullopt;
    e.scheme = PasswordScheme::Md5Crypt;
    e.prefix = std::string(magic);
    e.salt = sh->first;
    e.hash = sh->second;
    return e;
  }
  if (startsWith(enc, "{SHA}")) {
    auto d = base64Decode(enc.substr(5));
    if (!d || d->size() != SHA_DIGEST_LENGTH) return std::nullopt;
    e.scheme = PasswordScheme::Sha1;
    e.hash = *d;
    return e;
  }
  for (std::string_view p : {"$2y$", "$2a$", "$2b$", "$2x$"}) {
    if (!startsWith(enc, p)) continue;
    if (!validBcrypt(enc)) return std::nullopt;
    e.scheme = PasswordScheme::Bcrypt;
    e.prefix = std::string(p);
    return e;
  }
  if (startsWith(enc, "{SSHA}")) {
    auto d = base64Decode(enc.substr(6));
    // The digest comes first and the rest is salt: 28 decoded bytes mean a salt of 8.
    if (!d || d->size() < SHA_DIGEST_LENGTH) return std::nullopt;
    e.scheme = PasswordScheme::SaltedSha1;
    e.hash = d->substr(0, SHA_DIGEST_LENGTH);
    e.salt = d->substr(SHA_DIGEST_LENGTH);
    return e;
  }
  for (std::string_view p : {"$5$", "$6$"}) {
    if (!startsWith(enc, p)) continue;
    std::string_view rest = enc.substr(p.size());
    // For "rounds=5000$salt$hash", d is 11, so e.rounds becomes "rounds=5000" and digits "5000".
    // The text after that '$' is then split like an entry without rounds.
    if (startsWith(rest, "rounds=")) {
      auto d = rest.find('$');
      if (d == std::string_view::npos) return std::nullopt;
      e.rounds = std::string(rest.substr(0, d));
      auto digits = rest.substr(7, d - 7);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      rest = rest.substr(d + 1);
    }
    auto sh = saltAndHash(rest);
    if (!sh || sh->second.empty()) return std::nullopt;
    e.scheme = PasswordScheme::ShaCrypt;
    e.prefix = std::string(p);
    // SHA-crypt uses at most 16 characters of salt.
    e.salt = sh->first.substr(0, 16);
    e.hash = sh->second;
    return e;
  }
  // The remaining crypt(3) forms: yescrypt and traditional DES (13 characters of the
  // crypt alphabet). They are verified by the system's crypt.
  if (startsWith(enc, "$y$") || (enc.size() == 13 && enc.find_first_not_of(kItoa64) == std::string_view::npos)) {
    e.scheme = PasswordScheme::Crypt;
    return e;
  }
  e.scheme = PasswordScheme::Plain;
  return e;
}

bool checkPassword(const HtpasswdEntry& e, const std::string& pw) {
  switch (e.scheme) {
    case PasswordScheme::Md5Crypt: {
      std::string full = md5Crypt(pw, e.salt, e.prefix);
      // Only the part after the last '$' is compared, because the salt in the computed text may be
      // shorter than the stored one.
      return constantTimeEquals(full.substr(full.rfind('$') + 1), e.hash);
    }
    case PasswordScheme::Sha1:
      return constantTimeEquals(sha1(pw), e.hash);
    case PasswordScheme::Bcrypt: {
      // The whole stored text serves as the setting: crypt_r takes prefix, cost and salt from it
      // and returns a text of the same form.
      std::string out = cryptText(pw, e.encoded);
      return !out.empty() && constantTimeEquals(out, e.encoded);
    }
    case PasswordScheme::SaltedSha1:
      return constantTimeEquals(sha1(pw + e.salt), e.hash);
    case PasswordScheme::ShaCrypt: {
      // Puts the setting together again without the hash, for example "$5$" + "rounds=5000$" +
      // salt + "$".
      std::string setting = e.prefix + (e.rounds.empty() ? "" : e.rounds + "$") + e.salt + "$";
      std::string out = cryptText(pw, setting);
      if (out.empty()) return false;
      return constantTimeEquals(out.substr(out.rfind('$') + 1), e.hash);
    }
    case PasswordScheme::Crypt: {
      std::string out = cryptText(pw, e.encoded);
      return !out.empty() && constantTimeEquals(out, e.encoded);
    }
    case PasswordScheme::Plain:
      return constantTimeEquals(pw, e.encoded);
  }
  return false;
}

Result<Htpasswd> Htpasswd::parse(std::string_view text) {
  Htpasswd h;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos >= kMaxLine) return fail("line longer than 64 KiB");
    std::string_view line = trim(text.substr(pos, end - pos));
    // After a last line without a newline this lies past the end of text, which ends the loop.
    pos = end + 1;
    if (line.empty()) continue;
    // The first colon splits the line, so the encoded part may contain colons but a user name
    // cannot.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto entry = parseEncodedPassword(line.substr(colon + 1));
    if (!entry) continue;
    // A later line for the same user replaces the earlier one. A malformed later line was skipped
    // above, so the earlier one stays in force.
    h.users_[std::string(line.substr(0, colon))] = std::move(*entry);
  }
  return h;
}

bool Htpasswd::match(const std::string& user, const std::string& password) const {
  auto it = users_.find(user);
  if (it == users_.end()) {
    // An unknown user costs as much as a wrong password: a bcrypt check against a fixed
    // hash of the same cost as htpasswd -B makes, whose answer is thrown away.
    // (A fixed, well-formed hash: it always parses.)
    static const HtpasswdEntry dummy =
        *parseEncodedPassword("$2y$05$1GVtoK2nDdGL8D8xt/OBy.Ufmidtyyep8CHbKEs2DJ/4FYh90bjhO");  // NOLINT(bugprone-unchecked-optional-access)
    (void)checkPassword(dummy, password);
    return false;
  }
  return checkPassword(it->second, password);
}

// Reading on each call lets edits to the file take effect without a restart. A failure to open,
// read or parse it refuses the login.
bool ValidateUserWithFile(const std::string& path, const std::string& user, const std::string& password) {
  std::string text;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log::writeAll(1, "读取 htpasswd 文件失败: open " + path + ": " + errnoText(errno) + "\n");
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal can interrupt read before any data arrives; that is retried. A result of 0 is the
    // end of the file and leaves the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::writeAll(1, "读取 htpasswd 文件失败: read " + path + ": " + errnoText(errno) + "\n");
      return false;
    }
    break;
  }
  log::writeAll(1, "读取 htpasswd 文件成功\n");
  auto h = Htpasswd::parse(text);
  if (!h) {
    log::writeAll(1, "加载 htpasswd 文件失败: " + h.error().text + "\n");
    return false;
  }
  return h->match(user, password);
}

bool ValidateUser(const std::string& user, const std::string& password) {
  return ValidateUserWithFile("./.htpasswd", user, password);
}

}  // namespace kestrove::agent
