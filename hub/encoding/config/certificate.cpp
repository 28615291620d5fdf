/*
 * Reads PEM text with OpenSSL into shared certificate and key handles and pairs a chain with its
 * private key. The configuration's certificate and pool values decode from JSON on top of these
 * readers.
 */
#include "encoding/config/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "encoding/json/reader.hpp"

namespace hya::config {

namespace {

std::unique_ptr<BIO, decltype(&BIO_free)> MemoryBio(std::string_view text) {
  // The BIO reads the view's bytes in place, so the text must outlive it; the unique_ptr frees it
  // at the end of the caller's scope.
  return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free};
}

struct PemPair {
  std::string Cert;
  std::string Key;
  static constexpr auto Fields() { return std::tuple{json::F("Cert", &PemPair::Cert), json::F("Key", &PemPair::Key)}; }
};

}  // namespace

std::vector<X509Ptr> ReadPemCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  auto bio = MemoryBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert, &X509_free);
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  return out;
}

Result<TlsCertificate> ParseKeyPair(std::string_view certPem, std::string_view keyPem) {
  TlsCertificate out;
  out.chain = ReadPemCertificates(certPem);
  if (out.chain.empty()) return std::unexpected(Error::New("tls: failed to find any PEM data in certificate input"));
  auto bio = MemoryBio(keyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (!key) return std::unexpected(Error::New("tls: failed to find any PEM data in key input"));
  out.key = KeyPtr(key, &EVP_PKEY_free);
  // Only the first certificate, the leaf, is checked against the key; the rest of the chain is
  // kept as given.
  if (X509_check_private_key(out.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return std::unexpected(Error::New("tls: private key does not match public key"));
  }
  return out;
}

std::size_t CertificatePool::AddPem(std::string_view pem) {
  auto certs = ReadPemCertificates(pem);
  for (auto& c : certs) Add(std::move(c));
  // The count lets a caller tell text with no certificate from text that added some, as NetSetup
  // does for RootCA.
  return certs.size();
}

Error Certificate::DecodeJson(const boost::json::value& v) {
  PemPair pair;
  if (auto e = json::Decode(v, pair)) return e;
  // Stored before parsing so the text survives a failed pair, while Cert is reset to empty.
  CertPem = pair.Cert;
  auto parsed = ParseKeyPair(pair.Cert, pair.Key);
  if (!parsed) {
    Cert = {};
    return parsed.error();
  }
  Cert = std::move(*parsed);
  return {};
}

Error CertPool::DecodeJson(const boost::json::value& v) {
  if (!v.is_string() && !v.is_null()) return json::TypeError(v, "CertPool", "string");
  PoolPem = v.is_string() ? std::string(v.get_string()) : std::string();
  // Each decode replaces the pool; null, or a string without certificates, gives an empty pool
  // rather than an error.
  Pool = std::make_shared<CertificatePool>();
  Pool->AddPem(PoolPem);
  return {};
}

}  // namespace hya::config
