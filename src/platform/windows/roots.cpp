/*
 * Turns the Windows ROOT store into one PEM text. SystemRootsPEM walks the store and passes the
 * DER bytes of each X.509 certificate to PEMEncodeCertificate, whose blocks end in a newline and
 * so can be joined as they are.
 */
#include "platform/windows/roots.h"

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include "platform/windows/winerror.h"

namespace zelqora::platform {

std::string PEMEncodeCertificate(std::string_view der) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Four characters for every three bytes begun: 100 bytes give 102 / 3 * 4 = 136.
  b64.reserve((der.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
  // bits of v.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(der[k]); };
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) b64 += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = der.size() - i; rest > 0) {
    // Missing bytes count as zero bits: "M" gives "TQ==", "Ma" gives "TWE=".
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += '=';
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t at = 0; at < b64.size(); at += 64) {
    out.append(b64, at, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

base::Result<std::string> SystemRootsPEM() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return LastWinError();
  std::string out;
  int count = 0;
  // The call frees the context it is given as the previous one, so the loop body must not free it.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
    out += PEMEncodeCertificate(
        std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
    ++count;
  }
  CertCloseStore(store, 0);
  if (count == 0) return base::Error::New("the system's ROOT certificate store is empty");
  return out;
}

}  // namespace zelqora::platform
