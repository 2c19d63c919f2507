#pragma once
// Self-signed certificate pairs for the workbench's own TLS listener.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrove::workbench {

struct CertSubject {
  // Each attribute is set at most once; "set" tells an empty value from an absent one.
  struct Attr {
    bool set = false;
    std::string value;
  };
  Attr country, province, locality, organization, organizationalUnit, commonName;

  // Nothing set, or only an empty common name.
  bool empty() const;
  static CertSubject defaults();  // CN localhost, O "Lumbra Self-Signed Certificate", C CN, ST/L Unknown
};

// "/C=CN/ST=Beijing/O=Test/CN=host": pieces split at "/", each at its first "="; keys
// compared exactly (C, ST, L, O, OU, CN), others ignored; a repeated key wins.
CertSubject parseCertInfo(std::string_view text);

// Writes "ssl_cert.key" (RSA 2048, PKCS#1 PEM, mode 0600) and "ssl_cert.pem" (X.509 v3,
// SHA-256, ten years, localhost names) into dir, creating it with its parents.
Result<void> generateSSLCertificateToDir(const std::string& dir, const CertSubject& subject);

}  // namespace kestrove::workbench
