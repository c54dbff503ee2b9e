#pragma once
// The machine's trusted root certificates, for TLS libraries that cannot read the Windows
// certificate store themselves. gRPC takes them as SslCredentialsOptions::pem_root_certs, so TLS
// to the collector trusts exactly what Windows trusts (libcurl reaches the store on its own
// with CURLSSLOPT_NATIVE_CA).

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::platform {

// Every certificate of the local machine's "ROOT" store, PEM-encoded and concatenated. An error
// when the store cannot be opened or holds no certificate.
base::Result<std::string> SystemRootsPEM();

// One DER certificate as a PEM block ("-----BEGIN CERTIFICATE-----", base64 in lines of 64,
// "-----END CERTIFICATE-----", each line ended by "\n").
std::string PEMEncodeCertificate(std::string_view der);

}  // namespace zelqora::platform
