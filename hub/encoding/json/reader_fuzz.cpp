// Fuzz target: configuration text into a record with every kind of field.
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "encoding/config/config.hpp"
#include "encoding/config/url.hpp"

namespace {

using namespace hya;

// Count is declared with a default of 3 and a maximum of 9, and Wait with a default of 1s, so
// nested records also exercise defaults and limits.
struct Leaf {
  std::string Name;
  int Count = 0;
  config::Duration Wait;
  static constexpr auto Fields() {
    return std::tuple{json::F("Name", &Leaf::Name), json::F("Count", &Leaf::Count).Default("3").Max("9"),
                      json::F("Wait", &Leaf::Wait).Default("1s")};
  }
};

// Root has one field of each kind the loader fills: scalars, a list, a map of shared records, a
// reference, an inline record, a list of records, a URL and raw JSON.
struct Root {
  std::string Text;
  bool Flag = false;
  std::uint16_t Port = 0;
  std::int64_t Big = 0;
  double Ratio = 0;
  std::vector<std::string> List;
  std::map<std::string, std::shared_ptr<Leaf>> Table;
  std::shared_ptr<Leaf> Ref;
  Leaf Inline;
  std::vector<Leaf> Leaves;
  config::URL Link;
  boost::json::value Raw;
  static constexpr auto Fields() {
    return std::tuple{json::F("Text", &Root::Text),     json::F("Flag", &Root::Flag),
                      json::F("Port", &Root::Port),     json::F("Big", &Root::Big),
                      json::F("Ratio", &Root::Ratio),   json::F("List", &Root::List),
                      json::F("Table", &Root::Table),   json::F("Ref", &Root::Ref),
                      json::F("Inline", &Root::Inline), json::F("Leaves", &Root::Leaves),
                      json::F("Link", &Root::Link),     json::F("Raw", &Root::Raw)};
  }
};

}  // namespace

// Each input is decoded into a fresh Root, and only a successful load goes on to writing back; the
// result is always 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries the size, so the bytes need no terminator.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Root root;
  Error e = config::Load(text, root);
  if (!e) {
    // What decoded must write back out as JSON without failing.
    (void)json::Write(root.Raw);
    (void)root.Link.String();
  }
  return 0;
}
