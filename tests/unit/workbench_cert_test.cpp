#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "workbench/cert.hpp"

using namespace kestrove::workbench;

TEST(WorkbenchCert, ParseCertInfo) {
  auto s = parseCertInfo("/C=US/O=Ops/CN=gateway");
  EXPECT_EQ(s.country.value, "US");
  EXPECT_EQ(s.organization.value, "Ops");
  EXPECT_EQ(s.commonName.value, "gateway");
  EXPECT_FALSE(s.province.set);
  EXPECT_FALSE(s.empty());

  EXPECT_EQ(parseCertInfo("O=a=b").organization.value, "a=b");
  EXPECT_EQ(parseCertInfo("/CN=a/CN=b").commonName.value, "b");
  EXPECT_EQ(parseCertInfo("/OU= spaced ").organizationalUnit.value, " spaced ");
  // Empty subjects: nothing recognised, or only an empty CN.
  for (const char* t : {"", "/c=US", "/CN=", "nothing", "//", "/X=1/"}) EXPECT_TRUE(parseCertInfo(t).empty()) << t;
  // A recognised key with an empty value other than CN still counts.
  EXPECT_FALSE(parseCertInfo("/ST=").empty());
}

namespace {
std::string nameEntry(X509_NAME* n, int nid) {
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return "<none>";
  auto* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d));
}
}  // namespace

TEST(WorkbenchCert, GeneratesPairWithModesAndContents) {
  auto dir = std::filesystem::temp_directory_path() / ("wbcert-" + std::to_string(::getpid())) / "a" / "b";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  time_t before = time(nullptr);
  auto r = generateSSLCertificateToDir(dir.string(), parseCertInfo("/C=US/O=Ops/CN=gateway"));
  ASSERT_TRUE(r) << r.error().text;

  struct stat st {};
  ASSERT_EQ(::stat((dir / "ssl_cert.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir / "ssl_cert.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0044 & st.st_mode);

  FILE* kf = std::fopen((dir / "ssl_cert.key").c_str(), "r");
  char first[64] = {};
  ASSERT_TRUE(std::fgets(first, sizeof first, kf));
  EXPECT_STREQ(first, "-----BEGIN RSA PRIVATE KEY-----\n");
  std::rewind(kf);
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

  FILE* cf = std::fopen((dir / "ssl_cert.pem").c_str(), "r");
  X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_verify(cert, key), 1) << "self-signed with its own key";
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  X509_NAME* subj = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_cmp(subj, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(nameEntry(subj, NID_countryName), "US");
  EXPECT_EQ(nameEntry(subj, NID_organizationName), "Ops");
  EXPECT_EQ(nameEntry(subj, NID_commonName), "gateway");
  EXPECT_EQ(nameEntry(subj, NID_stateOrProvinceName), "<none>");

  int64_t serial = 0;
  ASSERT_TRUE(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)));
  EXPECT_GE(serial, before);
  EXPECT_LE(serial, time(nullptr));
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS)
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)), ASN1_STRING_length(g->d.dNSName));
    if (g->type == GEN_IPADD) ips.push_back(std::to_string(ASN1_STRING_length(g->d.iPAddress)));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{"localhost", "127.0.0.1", "gateway"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"4", "16"}));
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_ca(cert), 0);
  X509_free(cert);
  EVP_PKEY_free(key);
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

TEST(WorkbenchCert, DirectoryFailureIsReported) {
  auto r = generateSSLCertificateToDir("/proc/nope/certs", CertSubject::defaults());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("创建目录失败: ")) << r.error().text;
}
