// Certificates for TLS tests, made with the openssl command in a temporary
// folder: a test CA and server certificates for 127.0.0.1.
#pragma once

#include <string>

#include "process.h"

class TestCa {
  public:
    // Makes everything; false with error() when openssl fails.
    bool make();
    const std::string& error() const { return error_; }

    // The CA certificate, and a folder that holds only it, laid out as the
    // system's certificate folder (bundle file and hash link).
    std::string ca_cert() const { return dir_.file("ca.pem"); }
    std::string trust_dir() const { return dir_.file("trust"); }
    // Server certificates and keys: "good" (127.0.0.1 and localhost, signed by
    // the CA), "wrong" (signed by the CA for another name), "self" (self-signed
    // for 127.0.0.1).
    std::string cert(const std::string& which) const { return dir_.file(which + ".pem"); }
    std::string key(const std::string& which) const { return dir_.file(which + ".key"); }

  private:
    bool openssl(const std::vector<std::string>& args);
    TempDir dir_;
    std::string error_;
};
