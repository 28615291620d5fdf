/*
 * Tests the configuration layer: defaults and clamping, bounds errors with value paths, file
 * errors with line and column, unknown-member warnings, annotation numbers, URL port defaults, and
 * certificate and pool decoding. MakeCertificate builds throwaway self-signed pairs with OpenSSL,
 * so the certificate tests need no fixture files.
 */
#include "encoding/config/config.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include "encoding/config/certificate.hpp"
#include "encoding/config/load_file.hpp"
#include "encoding/config/url.hpp"

namespace hya::config {
namespace {

// Bounded is an integer with a duration-valued Max: "10ns" reads as 10 nanoseconds, so the integer
// limit is 10.
struct Queueing {
  int ChanSize = 0;
  int StoreSize = 0;
  int StoreTTL = 0;
  Duration Wait;
  std::int64_t Bounded = 0;
  static constexpr auto Fields() {
    return std::tuple{json::F("ChanSize", &Queueing::ChanSize).Default("100"),
                      json::F("StoreSize", &Queueing::StoreSize).Default("100"),
                      json::F("StoreTTL", &Queueing::StoreTTL).Default("3"),
                      json::F("Wait", &Queueing::Wait).Default("1s").Max("1m"),
                      json::F("Bounded", &Queueing::Bounded).Min("-5").Max("10ns")};
  }
};

// Holds the same record by value and by shared pointer, to show that Normalize reaches only the
// first while CheckBounds reaches both.
struct Holder {
  Queueing Held;                       // visited
  std::shared_ptr<Queueing> Referred;  // not visited
  static constexpr auto Fields() {
    return std::tuple{json::F("Held", &Holder::Held), json::F("Referred", &Holder::Referred)};
  }
};

// A zero after decoding takes the default, so an explicit 0 looks the same as an absent one; "2h"
// clamps to the 1m maximum, a bare 5 is 5 nanoseconds, and -9 and 11 clamp to -5 and 10.
TEST(Normalize, DefaultsFillZeroFieldsAndBoundsClamp) {
  struct Case {
    const char* text;
    int chan, store, ttl;
    std::int64_t wait, bounded;
  } cases[] = {
      {"{}", 100, 100, 3, Duration::kSecond, 0},
      {R"({"StoreTTL":7,"ChanSize":1})", 1, 100, 7, Duration::kSecond, 0},
      {R"({"Wait":"2h","Bounded":-9})", 100, 100, 3, Duration::kMinute, -5},
      {R"({"Wait":5,"Bounded":11})", 100, 100, 3, 5, 10},
  };
  for (const auto& c : cases) {
    Queueing q;
    ASSERT_FALSE(json::Unmarshal(c.text, q)) << c.text;
    Normalize(q);
    EXPECT_EQ(q.ChanSize, c.chan) << c.text;
    EXPECT_EQ(q.StoreSize, c.store) << c.text;
    EXPECT_EQ(q.StoreTTL, c.ttl) << c.text;
    EXPECT_EQ(q.Wait.ns, c.wait) << c.text;
    EXPECT_EQ(q.Bounded, c.bounded) << c.text;
  }
}

TEST(Normalize, VisitsRecordsHeldByValueOnly) {
  Holder h;
  // An empty Referred object allocates the record but leaves its fields without defaults.
  ASSERT_FALSE(Load(R"({"Referred":{}})", h));
  EXPECT_EQ(h.Held.StoreTTL, 3);
  ASSERT_TRUE(h.Referred);
  EXPECT_EQ(h.Referred->StoreTTL, 0);
}

// The failing ChanSize still ends at its default of 100 and StoreSize keeps 5, since Load
// normalizes whatever the decode gave.
TEST(Load, NormalizesEvenWhenTheDecodeFails) {
  Queueing q;
  Error e = Load(R"({"ChanSize":"many","StoreSize":5})", q);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into field ChanSize of type integer");
  EXPECT_EQ(q.ChanSize, 100);
  EXPECT_EQ(q.StoreSize, 5);
}

// Bounds are inclusive, so -5, 1m and 10 pass; the check runs on decoded values before clamping
// and also reaches Referred. 61s prints as 1m1s and the 60s maximum as 1m0s, and a decode error
// wins over a bounds error.
TEST(Load, AValueOutsideItsBoundsIsAnErrorThatNamesIt) {
  struct Case {
    const char* text;
    const char* error;  // "" = none
  } cases[] = {
      {R"({"Held":{"Bounded":-5,"Wait":"1m"}})", ""},
      {R"({"Held":{"Bounded":10}})", ""},
      {R"({"Held":{"Bounded":-6}})", "Held.Bounded: -6 is below the minimum -5"},
      {R"({"Held":{"Wait":"61s"}})", "Held.Wait: 1m1s is above the maximum 1m0s"},
      {R"({"Held":{"Bounded":11}})", "Held.Bounded: 11 is above the maximum 10"},
      {R"({"Referred":{"Bounded":-7}})", "Referred.Bounded: -7 is below the minimum -5"},
      // A decode error comes first.
      {R"({"Held":{"Bounded":11},"Referred":{"ChanSize":"x"}})", "json: cannot unmarshal string into field ChanSize of type integer"},
  };
  for (const auto& c : cases) {
    Holder h;
    Error e = Load(c.text, h);
    EXPECT_EQ(e ? e.Text() : "", c.error) << c.text;
  }
}

// Records held inside a map of shared pointers and a list of by-value records, so errors carry
// paths such as "List.1.Held.Bounded".
struct Table {
  std::map<std::string, std::shared_ptr<Queueing>> Rows;
  std::vector<Holder> List;
  static constexpr auto Fields() { return std::tuple{json::F("Rows", &Table::Rows), json::F("List", &Table::List)}; }
};

TEST(LoadFile, ErrorsNameTheFileLineAndColumn) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\n  \"Rows\": {}\n  \"List\": []\n}", "t.json:3:3: json: syntax error at offset 17"},
      {"{\"Rows\": ", "t.json:1:10: json: unexpected end of JSON input"},
      {"{\n  \"Rows\": {\"a\": {}, \"b\": {\"StoreTTL\": true}}}",
       "t.json:2:39: json: cannot unmarshal bool into field StoreTTL of type integer"},
      {"{\"List\": [{}, {\"held\": /* case */ {\"Bounded\": 99}}]}",
       "t.json:1:47: List.1.Held.Bounded: 99 is above the maximum 10"},
      {"{\"Rows\": {\"r\": {\"Wait\": \"-1\"}}}", "t.json:1:25: time: missing unit in duration \"-1\""},
  };
  for (const auto& c : cases) {
    Table t;
    Error e = LoadFile("t.json", c.text, t);
    EXPECT_EQ(e ? e.Text() : "", c.error) << c.text;
  }
}

// In the order of the text, each at its value.
TEST(UnknownMembers, OneLineEachWithTheClosestKnownName) {
  // Misspelled names get the closest known member of their own record ("StoreSise" to "StoreSize",
  // "Helt" to "Held"), while "Other" gets none.
  const std::string text = "{\n \"Rows\": {\"a\": {\"StoreSise\": 1, \"Other\": 2}},\n \"Lists\": [],\n \"List\": [{\"Helt\": {}}]\n}";
  EXPECT_EQ(UnknownMembers<Table>("t.json", text),
            (std::vector<std::string>{
                R"(t.json:2:30: unknown member "Rows.a.StoreSise" ignored (closest known member: "StoreSize"))",
                R"(t.json:2:42: unknown member "Rows.a.Other" ignored)",
                R"(t.json:3:11: unknown member "Lists" ignored (closest known member: "List"))",
                R"(t.json:4:20: unknown member "List.0.Helt" ignored (closest known member: "Held"))",
            }));
  // One text for two records: what either takes is known.
  EXPECT_EQ((UnknownMembers<Table, Holder>("t.json", R"({"Rows": {}, "Held": {"ChanSise": 1}, "Nothing": 0})")),
            (std::vector<std::string>{
                R"(t.json:1:35: unknown member "Held.ChanSise" ignored (closest known member: "ChanSize"))",
                R"(t.json:1:50: unknown member "Nothing" ignored)",
            }));
  // Text that does not parse yields no warnings rather than an error.
  EXPECT_TRUE(UnknownMembers<Table>("t.json", "{not json").empty());
}

// Plain integers fail as durations for lack of a unit and fall through to the integer parse; "0"
// is a duration on its own, and "ten" matches neither and gives 0.
TEST(AnnotationValue, DurationThenIntegerThenZero) {
  EXPECT_EQ(AnnotationValue("100"), 100);
  EXPECT_EQ(AnnotationValue("300ms"), 300 * Duration::kMillisecond);
  EXPECT_EQ(AnnotationValue("168h"), 168 * Duration::kHour);
  EXPECT_EQ(AnnotationValue("-7"), -7);
  EXPECT_EQ(AnnotationValue("0"), 0);
  EXPECT_EQ(AnnotationValue("ten"), 0);
}

TEST(URL, MissingPortsDefaultBySchemeAndNamedPortsStay) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"socks5://proxy.local", "socks5://proxy.local:1080"},
      {"socks4://u:p@proxy", "socks4://u:p@proxy:1080"},
      {"https://iot.example.com", "https://iot.example.com:443"},
      {"http://proxy.example.com/path?q=1", "http://proxy.example.com:443/path?q=1"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"sock://h", "sock://h:1080"},
      {"soc://h", "soc://h:443"},
      {"https://[::1]", "https://[::1]:443"},
  };
  for (const auto& c : cases) {
    URL u;
    ASSERT_FALSE(u.DecodeJson(boost::json::value(c.in))) << c.in;
    EXPECT_EQ(u.String(), c.out);
    EXPECT_EQ(u.EncodeJson(), "\"" + std::string(c.out) + "\"");
  }
  URL u;
  EXPECT_EQ(u.DecodeJson(boost::json::value(5)), ErrInvalidURL);
  EXPECT_EQ(u.DecodeJson(nullptr), ErrInvalidURL);
  Error bad = u.DecodeJson(boost::json::value("http://a b"));
  EXPECT_EQ(bad.Text().rfind("parse \"http://a b\": ", 0), 0u) << bad.Text();
  EXPECT_EQ(URL::Parse("https://h/?a=1&b=2")->EncodeJson(), R"("https://h:443/?a=1\u0026b=2")");
}

// A fresh self-signed certificate and key, as PEM.
std::pair<std::string, std::string> MakeCertificate(const char* name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, since the field counts from zero.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, so the certificate is
  // self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  // Copies the memory BIO's contents into a string before freeing the BIO, which owns that buffer.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, n);
    BIO_free(b);
    return out;
  };
  std::string c = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string k = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {c, k};
}

// The lowercase "cert" key still fills CertPem, so member names match regardless of case; each
// failure keeps the given certificate text.
TEST(Certificate, ParsesAMatchingPairAndKeepsTheTextWhenItFails) {
  auto [cert, key] = MakeCertificate("a");
  auto [other_cert, other_key] = MakeCertificate("b");
  auto decode = [](std::string c, std::string k) {
    Certificate out;
    boost::json::object o{{"cert", c}, {"Key", k}};
    Error e = out.DecodeJson(o);
    return std::pair{std::move(out), e};
  };
  auto [good, ok] = decode(cert, key);
  EXPECT_FALSE(ok);
  EXPECT_EQ(good.CertPem, cert);
  EXPECT_EQ(good.Cert.chain.size(), 1u);
  EXPECT_TRUE(good.Cert.key);

  struct Case {
    std::string c, k, error;
  } cases[] = {
      {cert, other_key, "tls: private key does not match public key"},
      {"", key, "tls: failed to find any PEM data in certificate input"},
      {cert, "junk", "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    auto [bad, e] = decode(c.c, c.k);
    EXPECT_EQ(e.Text(), c.error);
    EXPECT_EQ(bad.CertPem, c.c);
  }
}

// Text between PEM blocks is skipped, and a string with no certificate decodes without error into
// an empty, non-null pool; only a non-string such as 3 fails.
TEST(CertPool, AddsEveryCertificateInTheText) {
  auto [a, ka] = MakeCertificate("a");
  auto [b, kb] = MakeCertificate("b");
  struct Case {
    std::string pem;
    std::size_t count;
  } cases[] = {{a + "comment between\n" + b, 2}, {a, 1}, {"no certificates here", 0}, {"", 0}};
  for (const auto& c : cases) {
    CertPool pool;
    ASSERT_FALSE(pool.DecodeJson(boost::json::value(c.pem)));
    EXPECT_EQ(pool.PoolPem, c.pem);
    ASSERT_TRUE(pool.Pool);
    EXPECT_EQ(pool.Pool->Size(), c.count);
  }
  CertPool pool;
  EXPECT_TRUE(pool.DecodeJson(boost::json::value(3)));
}

}  // namespace
}  // namespace hya::config
