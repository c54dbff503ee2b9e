/*
 * Checks the PEM encoder on small known inputs and a longer one, then on the certificates of the
 * machine's own store. The system's decoder serves as the independent judge in both tests, so an
 * error in the encoder's base64 or line breaks can't confirm itself. The store test is skipped
 * where SystemRootsPEM returns an error.
 */
#include "platform/windows/roots.h"

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

// The search resumes one character after each hit, so overlapping matches would count too; the
// needles used here can't overlap.
int Count(const std::string& s, const std::string& needle) {
  int n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST(PEMEncodeTest, Base64AndLines) {
  EXPECT_EQ(PEMEncodeCertificate(""), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(PEMEncodeCertificate("Man"),
            "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(PEMEncodeCertificate("Ma"),
            "-----BEGIN CERTIFICATE-----\nTWE=\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(PEMEncodeCertificate("M"),
            "-----BEGIN CERTIFICATE-----\nTQ==\n-----END CERTIFICATE-----\n");
  // 100 bytes: 136 base64 characters in lines of 64, 64 and 8; the system's decoder agrees.
  std::string der;
  // Kept to eight bits the values run 250, 31, 68 and so on, which brings in bytes above 127.
  for (int i = 0; i < 100; ++i) der += static_cast<char>(i * 37 + 250);
  std::string pem = PEMEncodeCertificate(der);
  std::vector<std::string> lines;
  // Only text ended by a newline becomes a line, so the five expected are the header, three of
  // base64 and the footer.
  for (size_t at = 0, nl; (nl = pem.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(pem.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  // The first call, with no buffer, only reports the decoded size; the second fills a buffer of
  // that size.
  DWORD size = 0;
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                   CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
  std::string back(size, '\0');
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                   CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(back.data()),
                                   &size, nullptr, nullptr));
  EXPECT_EQ(back, der);
}

TEST(SystemRootsTest, TheRootStoreAsPEM) {
  auto pem = SystemRootsPEM();
  if (!pem.ok()) {
    GTEST_SKIP() << "the ROOT store of this system is empty or closed: " << pem.error().Message();
  }
  int begins = Count(*pem, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_GE(begins, 1);
  EXPECT_EQ(begins, Count(*pem, "-----END CERTIFICATE-----\n"));
  // Every block decodes to a certificate the system can parse again.
  size_t at = 0;
  int parsed = 0;
  while ((at = pem->find("-----BEGIN", at)) != std::string::npos) {
    size_t end = pem->find("-----END CERTIFICATE-----\n", at);
    ASSERT_NE(end, std::string::npos);
    // 26 is the length of the END line with its newline, so the block is cut complete.
    end += 26;
    std::string block = pem->substr(at, end - at);
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                     CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    std::string der(size, '\0');
    CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    // Stricter than decoding: the bytes must also parse as an X.509 certificate.
    PCCERT_CONTEXT c = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
    EXPECT_NE(c, nullptr);
    if (c) {
      CertFreeCertificateContext(c);
      ++parsed;
    }
    // Moving past the whole block keeps the next search from finding the same BEGIN again.
    at = end;
  }
  EXPECT_EQ(parsed, begins);
}

}  // namespace
}  // namespace zelqora::platform
