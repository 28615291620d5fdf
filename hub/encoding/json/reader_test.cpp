/*
 * Tests for Unmarshal, which decodes JSON into Outer through the field list its Fields() tuple
 * returns. They check that comments and trailing commas decode like plain JSON, and that member
 * names match in any case with exact names preferred. Null clears only lists, maps and references,
 * and members merge into values already present. A type error in one member still lets the others
 * decode, while malformed, truncated or very deep text gives an error starting with "json: ".
 */
#include "encoding/json/reader.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace hya::json {
namespace {

// Inner has the defaulted ==, so tests compare whole nested records and vectors of them.
struct Inner {
  std::string Name;
  int Size = 0;
  static constexpr auto Fields() { return std::tuple{F("Name", &Inner::Name), F("Size", &Inner::Size)}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string Title;
  bool On = false;
  std::uint8_t Small = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::shared_ptr<Inner>> Named;
  std::shared_ptr<Inner> Ref;
  Inner Held;
  std::vector<Inner> Items;
  bj::value Raw;
  std::string title;  // differs from Title only in case: exact names win
  static constexpr auto Fields() {
    return std::tuple{F("Title", &Outer::Title), F("On", &Outer::On),       F("Small", &Outer::Small),
                      F("Ratio", &Outer::Ratio), F("Tags", &Outer::Tags),   F("Named", &Outer::Named),
                      F("Ref", &Outer::Ref),     F("Held", &Outer::Held),   F("Items", &Outer::Items),
                      F("Raw", &Outer::Raw),     F("title", &Outer::title)};
  }
};

// Everything but the shared_ptrs compared by value.
void ExpectSame(const Outer& a, const Outer& b) {
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.On, b.On);
  EXPECT_EQ(a.Small, b.Small);
  EXPECT_EQ(a.Ratio, b.Ratio);
  EXPECT_EQ(a.Tags, b.Tags);
  // ASSERT ends the helper when sizes differ, so the lookups below run only on maps of equal size;
  // values are compared by key through their pointers.
  ASSERT_EQ(a.Named.size(), b.Named.size());
  for (const auto& [k, v] : a.Named) EXPECT_EQ(*v, *b.Named.at(k));
  // Both references must be set or both empty before either is dereferenced.
  ASSERT_EQ(!a.Ref, !b.Ref);
  if (a.Ref) {
    EXPECT_EQ(*a.Ref, *b.Ref);
  }
  EXPECT_EQ(a.Held, b.Held);
  EXPECT_EQ(a.Items, b.Items);
  EXPECT_EQ(a.Raw, b.Raw);
  EXPECT_EQ(a.title, b.title);
}

TEST(Reader, CommentsAndTrailingCommasDecodeLikeThePlainText) {
  const char* plain = R"({"Title":"t","On":true,"Small":7,"Ratio":0.5,"Tags":["a","b"],)"
                      R"("Named":{"x":{"Name":"nx","Size":1}},"Ref":{"Size":2},"Held":{"Name":"h"},)"
                      R"("Items":[{"Name":"i1"},{"Size":3}],"Raw":{"k":[1,2]},"title":"lower"})";
  const char* commented = R"(// a line comment on a line of its own
{
  "Title": "t", /* between members */ "On": true,
  "Small": 7, "Ratio": 0.5, // after a member
  "Tags": ["a", "b",],
  "Named": {"x": {"Name": "nx", "Size": 1,},},
  "Ref": {"Size": 2,}, "Held": {"Name": "h",},
  "Items": [{"Name": "i1",}, {"Size": 3},],
  "Raw": {"k": [1, 2,],}, "title": "lower",
}
/* trailing block */)";
  // The same record, written plainly and with comments and trailing commas, must decode to equal
  // values.
  Outer a, b;
  ASSERT_FALSE(Unmarshal(plain, a));
  ASSERT_FALSE(Unmarshal(commented, b));
  ExpectSame(a, b);
  EXPECT_EQ(a.Title, "t");
  EXPECT_EQ(a.title, "lower");
  // Raw holds the member as a parsed JSON value, compared by value rather than by text.
  EXPECT_EQ(a.Raw, bj::parse(R"({"k":[1,2]})"));
}

TEST(Reader, NamesInOtherCaseFillTheirFieldAndUnknownMembersAreIgnored) {
  Outer o;
  // ON, small and hElD fill On, Small and Held, and NAME fills Inner's Name; the unknown Nope,
  // nested array and all, is skipped without an error.
  ASSERT_FALSE(Unmarshal(R"({"ON":true,"small":3,"hElD":{"NAME":"n"},"Nope":[{"x":1}]})", o));
  EXPECT_TRUE(o.On);
  EXPECT_EQ(o.Small, 3);
  EXPECT_EQ(o.Held.Name, "n");
}

TEST(Reader, NullClearsReferencesListsAndMapsAndLeavesOtherFields) {
  Outer o;
  ASSERT_FALSE(Unmarshal(R"({"Title":"keep","On":true,"Tags":["a"],"Named":{"x":{}},"Ref":{},"Held":{"Size":4}})", o));
  // Null on the string, the bool and the plain record leaves their earlier values, while Tags and
  // Named are emptied and Ref is reset.
  ASSERT_FALSE(Unmarshal(R"({"Title":null,"On":null,"Tags":null,"Named":null,"Ref":null,"Held":null})", o));
  EXPECT_EQ(o.Title, "keep");
  EXPECT_TRUE(o.On);
  EXPECT_TRUE(o.Tags.empty());
  EXPECT_TRUE(o.Named.empty());
  EXPECT_FALSE(o.Ref);
  EXPECT_EQ(o.Held.Size, 4);
}

TEST(Reader, MembersMergeIntoExistingRecordsAndMaps) {
  Outer o;
  o.Ref = std::make_shared<Inner>(Inner{"old", 1});
  o.Named["keep"] = std::make_shared<Inner>(Inner{"k", 0});
  // Ref keeps its Name "old" and gets Size 9, and Named gains "new" beside "keep".
  ASSERT_FALSE(Unmarshal(R"({"Ref":{"Size":9},"Named":{"new":{"Name":"n"}}})", o));
  EXPECT_EQ(*o.Ref, (Inner{"old", 9}));
  EXPECT_EQ(o.Named.size(), 2u);
  EXPECT_EQ(o.Named.at("new")->Name, "n");
}

TEST(Reader, ATypeErrorDoesNotStopTheOtherMembers) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"Title":5,"On":true})", "json: cannot unmarshal number into field Title of type string"},
      {R"({"On":"yes","Title":"x"})", "json: cannot unmarshal string into field On of type bool"},
      {R"({"Small":256,"Title":"x"})", "json: number 256 out of range for field Small"},
      {R"({"Small":-1,"Title":"x"})", "json: number -1 out of range for field Small"},
      {R"({"Small":1.5,"Title":"x"})", "json: cannot unmarshal number into field Small of type integer"},
      {R"({"Small":18446744073709551615,"Title":"x"})", "json: number 18446744073709551615 out of range for field Small"},
      {R"({"Tags":{},"Title":"x"})", "json: cannot unmarshal object into field Tags of type array"},
      {R"({"Held":[],"Title":"x"})", "json: cannot unmarshal array into field Held of type object"},
  };
  // Each case pairs a bad member with a good one; the error names the bad member, and the good one
  // (Title "x" or On true) is still decoded. Small is a uint8_t, so 256, -1 and
  // 18446744073709551615 are out of its range.
  for (const auto& c : cases) {
    Outer o;
    Error e = Unmarshal(c.text, o);
    EXPECT_EQ(e.Text(), c.error) << c.text;
    EXPECT_TRUE(o.Title == "x" || o.On) << c.text;
  }
  Outer o;
  // A top-level value that is not an object is reported against the name "record".
  EXPECT_EQ(Unmarshal("[1]", o).Text(), "json: cannot unmarshal array into field record of type object");
}

TEST(Reader, BadTextGivesAClearErrorAndNeverCrashes) {
  struct Case {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {R"({"Title":"x")", "json: unexpected end of JSON input"},
      {R"({"Title":"x" /* never closed)", "json: unexpected end of JSON input"},
      {"", "json: unexpected end of JSON input"},
      {R"({"Title":"x"} extra)", "json: "},
      {R"({"Title": 'x'})", "json: "},
      {"{\"Title\":\"\xff\"}", "json: "},
      {std::string(10000, '[') + std::string(10000, ']'), "json: "},
  };
  // rfind at position 0 is a starts-with test on the error text.
  for (const auto& c : cases) {
    Outer o;
    Error e = Unmarshal(c.text, o);
    ASSERT_TRUE(e) << c.text.substr(0, 40);
    EXPECT_EQ(e.Text().rfind(c.error_prefix, 0), 0u) << e.Text();
  }
  // ParseConfig is given 10000 nested arrays and must report them as too deep.
  auto deep = ParseConfig(std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_NE(deep.error().Text().find("too deep"), std::string::npos) << deep.error().Text();
}

TEST(Reader, LargeStringsDecode) {
  // 10 << 20 is 10485760 bytes, which must reach Title whole.
  std::string big(10 << 20, 'z');
  Outer o;
  ASSERT_FALSE(Unmarshal(R"({"Title":")" + big + R"("})", o));
  EXPECT_EQ(o.Title.size(), big.size());
}

}  // namespace
}  // namespace hya::json
