#pragma once
#include "core/base64.hpp"
// Apache htpasswd files: one "user:encoded password" per line, in any of the schemes
// MD5-crypt ($apr1$, $1$), {SHA}, bcrypt ($2y$, $2a$, $2b$, $2x$), {SSHA}, SHA-crypt
// ($5$, $6$), the other crypt(3) forms (yescrypt $y$, 13-character DES) or plain text.
// A crypt form is only ever checked as a hash: its text never works as the password.
#include "core/error.hpp"
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::agent {

enum class PasswordScheme { Md5Crypt, Sha1, Bcrypt, SaltedSha1, ShaCrypt, Crypt, Plain };

struct HtpasswdEntry {
  PasswordScheme scheme = PasswordScheme::Plain;
  std::string encoded;  // as stored after the colon
  std::string salt;     // crypt schemes: the salt; {SSHA}: the raw salt bytes
  std::string hash;     // crypt schemes: the hash text; {SHA}/{SSHA}: the raw digest
  std::string prefix;   // crypt schemes: "$apr1$", "$1$", "$5$", "$6$"
  std::string rounds;   // SHA-crypt: "rounds=N" when given
};

class Htpasswd {
 public:
  // Reads the lines of a file's text. Fails only when a line is longer than 64 KiB.
  static Result<Htpasswd> parse(std::string_view text);
  // Whether the user exists and password matches the user's entry (constant-time compares).
  bool match(const std::string& user, const std::string& password) const;
  std::size_t size() const { return users_.size(); }
  bool has(const std::string& user) const { return users_.contains(user); }

 private:
  std::map<std::string, HtpasswdEntry> users_;
};

// Recognises an encoded password; nullopt when its scheme claims it but it is malformed.
std::optional<HtpasswdEntry> parseEncodedPassword(std::string_view encoded);
bool checkPassword(const HtpasswdEntry& e, const std::string& password);

// MD5-crypt of password with salt under magic ("$1$" or "$apr1$"): the full "magic salt $ hash".
std::string md5Crypt(std::string_view password, std::string_view salt, std::string_view magic);

// Reads path afresh and checks the credentials; reports on standard output how reading went.
bool ValidateUserWithFile(const std::string& path, const std::string& user, const std::string& password);
// The same against "./.htpasswd".
bool ValidateUser(const std::string& user, const std::string& password);

// Constant-time equality of two byte strings of any lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);
// Standard base64 with padding: kestrove::base64Decode.
using kestrove::base64Decode;

}  // namespace kestrove::agent
