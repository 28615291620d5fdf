// Certificates in configuration: a TLS client certificate with its key, and
// pools of trusted certificates, both given as PEM text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "async/error.hpp"

namespace hya::config {

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Every certificate in PEM text, in order; text between blocks is skipped.
std::vector<X509Ptr> ReadPemCertificates(std::string_view pem);

// A certificate chain (leaf first) and the leaf's private key.
struct TlsCertificate {
  std::vector<X509Ptr> chain;
  KeyPtr key;
};

// Parses a PEM certificate chain and its private key and checks that they belong together.
Result<TlsCertificate> ParseKeyPair(std::string_view certPem, std::string_view keyPem);

class CertificatePool {
 public:
  void Add(X509Ptr cert) { certs_.push_back(std::move(cert)); }
  // Adds every certificate found in pem; returns how many.
  std::size_t AddPem(std::string_view pem);
  const std::vector<X509Ptr>& Certificates() const { return certs_; }
  std::size_t Size() const { return certs_.size(); }

 private:
  std::vector<X509Ptr> certs_;
};

// A configured client certificate: {"Cert": PEM, "Key": PEM}.
struct Certificate {
  std::string CertPem;
  TlsCertificate Cert;
  // The fields are set even when the pair cannot be parsed; the parser's error is returned.
  Error DecodeJson(const boost::json::value& v);
};

// A configured pool: a PEM text of certificates; one with none is an empty pool.
struct CertPool {
  std::string PoolPem;
  std::shared_ptr<CertificatePool> Pool;
  Error DecodeJson(const boost::json::value& v);
};

}  // namespace hya::config
