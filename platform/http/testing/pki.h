// Throw-away certificates for tests: a CA, a server certificate for
// localhost / 127.0.0.1 and a client certificate, all signed by the CA.
#pragma once

#include <string>

namespace zv::platform::http::testing {

struct Pki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
};

// A fresh set of keys and certificates (EC P-256), valid for one day.
Pki MakePki();

}  // namespace zv::platform::http::testing
