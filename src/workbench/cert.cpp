#include "workbench/cert.hpp"

#include "core/error.hpp"
#include "core/fs.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace kestrove::workbench {

bool CertSubject::empty() const {
  bool others = country.set || province.set || locality.set || organization.set || organizationalUnit.set;
  if (others) return false;
  return !commonName.set || commonName.value.empty();
}

CertSubject CertSubject::defaults() {
  CertSubject s;
  s.commonName = {true, "localhost"};
  s.organization = {true, "Lumbra Self-Signed Certificate"};
  s.country = {true, "CN"};
  s.province = {true, "Unknown"};
  s.locality = {true, "Unknown"};
  return s;
}

CertSubject parseCertInfo(std::string_view text) {
  CertSubject s;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    CertSubject::Attr a{true, std::string(piece.substr(eq + 1))};
    if (key == "C") s.country = a;
    else if (key == "ST") s.province = a;
    else if (key == "L") s.locality = a;
    else if (key == "O") s.organization = a;
    else if (key == "OU") s.organizationalUnit = a;
    else if (key == "CN") s.commonName = a;
  }
  return s;
}

namespace {

// The text of the first queued OpenSSL error; the queue is emptied.
Error opensslError() {
  unsigned long e = ERR_get_error();
  if (!e) return Error("unknown OpenSSL error");
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(buf);
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Writes the whole text to path with the given mode (also applied to an existing file).
Result<void> writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failErrno(errno, "open " + path);
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return failErrno(e, "chmod " + path);
  }
  if (int e = writeFully(fd, text)) {
    ::close(fd);
    return failErrno(e, "write " + path);
  }
  if (::close(fd) != 0) return failErrno(errno, "close " + path);
  return {};
}

bool addName(X509_NAME* name, const char* field, const CertSubject::Attr& a) {
  if (!a.set) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(a.value.data()),
                                    static_cast<int>(a.value.size()), -1, 0) == 1;
}

bool addExt(X509* cert, int nid, const char* value, bool critical) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::string v = critical ? std::string("critical,") + value : value;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
  if (!ext) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool addDns(GENERAL_NAMES* names, const std::string& dns) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!gn || !s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()))) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    return false;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return sk_GENERAL_NAME_push(names, gn) > 0;
}

bool addIp(GENERAL_NAMES* names, const unsigned char* addr, int len) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (!gn || !s || !ASN1_OCTET_STRING_set(s, addr, len)) {
    GENERAL_NAME_free(gn);
    ASN1_OCTET_STRING_free(s);
    return false;
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  return sk_GENERAL_NAME_push(names, gn) > 0;
}

Result<Ptr<X509>> buildCertificate(EVP_PKEY* key, const CertSubject& subject, std::time_t now) {
  Ptr<X509> cert(X509_new());
  if (!cert) return std::unexpected(opensslError());
  if (!X509_set_version(cert.get(), 2)) return std::unexpected(opensslError());
  // The serial number is the generation time in seconds.
  if (!ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(now)))
    return std::unexpected(opensslError());
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 87600LL * 3600))
    return std::unexpected(opensslError());

  X509_NAME* name = X509_get_subject_name(cert.get());
  // Attribute order of the distinguished name: C, ST, L, O, OU, CN.
  if (!addName(name, "C", subject.country) || !addName(name, "ST", subject.province) ||
      !addName(name, "L", subject.locality) || !addName(name, "O", subject.organization) ||
      !addName(name, "OU", subject.organizationalUnit) ||
      (subject.commonName.set && !subject.commonName.value.empty() && !addName(name, "CN", subject.commonName)))
    return std::unexpected(opensslError());
  if (!X509_set_issuer_name(cert.get(), name)) return std::unexpected(opensslError());
  if (!X509_set_pubkey(cert.get(), key)) return std::unexpected(opensslError());

  if (!addExt(cert.get(), NID_key_usage, "digitalSignature,keyEncipherment", true) ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth", false) ||
      !addExt(cert.get(), NID_basic_constraints, "CA:FALSE", true))
    return std::unexpected(opensslError());

  Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool ok = names && addDns(names.get(), "localhost") && addDns(names.get(), "127.0.0.1");
  if (ok && subject.commonName.set && !subject.commonName.value.empty())
    ok = addDns(names.get(), subject.commonName.value);
  ok = ok && addIp(names.get(), v4, 4) && addIp(names.get(), v6, 16);
  if (!ok || !X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT))
    return std::unexpected(opensslError());

  if (!X509_sign(cert.get(), key, EVP_sha256())) return std::unexpected(opensslError());
  return cert;
}

}  // namespace

Result<void> generateSSLCertificateToDir(const std::string& dir, const CertSubject& subject) {
  ERR_clear_error();
  // 1. The key.
  Ptr<EVP_PKEY> key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected(opensslError().wrap("生成私钥失败"));

  // 2. Validity and serial number from one reading of the clock.
  std::time_t now = std::time(nullptr);

  // 3. The directory, with its parents.
  if (auto r = makeDirectories(dir, 0755); !r) return std::unexpected(std::move(r).error().wrap("创建目录失败"));

  // 4. The key file (traditional "RSA PRIVATE KEY" PEM holds PKCS#1 DER).
  std::string keyPath = (std::filesystem::path(dir) / "ssl_cert.key").string();
  {
    Ptr<BIO> b(BIO_new(BIO_s_mem()));
    if (!b || !PEM_write_bio_PrivateKey_traditional(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
      return std::unexpected(opensslError().wrap("保存私钥失败"));
    if (auto r = writeFile(keyPath, bioText(b.get()), 0600); !r) return std::unexpected(std::move(r).error().wrap("保存私钥失败"));
  }

  // 5. The certificate.
  auto cert = buildCertificate(key.get(), subject, now);
  if (!cert) return std::unexpected(std::move(cert).error().wrap("创建证书失败"));

  // 6. The certificate file.
  std::string certPath = (std::filesystem::path(dir) / "ssl_cert.pem").string();
  Ptr<BIO> b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_X509(b.get(), cert->get())) return std::unexpected(opensslError().wrap("保存证书失败"));
  if (auto r = writeFile(certPath, bioText(b.get()), 0644); !r) return std::unexpected(std::move(r).error().wrap("保存证书失败"));
  return {};
}

}  // namespace kestrove::workbench
