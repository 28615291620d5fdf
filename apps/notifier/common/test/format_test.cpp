#include "apps/notifier/common/format.hpp"

#include <gtest/gtest.h>

namespace hya::notifier {
namespace {

TEST(Format, ConversionsTheProgramUses) {
  const void* p = reinterpret_cast<const void*>(0x1234);
  std::string name = "pipe";
  struct Case {
    std::optional<std::string> got;
    std::optional<std::string> want;
  } cases[] = {
      {Format("plain %% text"), "plain % text"},
      {Format("[%s][%d]", name, -5), "[pipe][-5]"},
      {Format("received msg %S", std::string_view("{}")), "received msg {}"},
      {Format("hr=[0x%X]", 0x80000003u), "hr=[0x80000003]"},
      {Format("%X", -1), "FFFFFFFF"},
      {Format("#%d %02x:%02x", 7, 0xa, 0xbc), "#7 0a:bc"},
      {Format("%ld of %ld", 3L, 10UL), "3 of 10"},
      {Format("type %c", 'R'), "type R"},
      {Format("[%p]", p), "[0x1234]"},
      {Format("%.3s|%5d|%-3d|", std::string("abcdef"), 42, 1), "abc|   42|1  |"},
      {Format("S192(%s,%d)", std::string("S198"), 10), "S192(S198,10)"},
      {Format("%d", true), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, AMismatchGivesNothing) {
  std::optional<std::string> cases[] = {
      Format("%s", 5),                // a number for a text
      Format("%d", std::string("x")),  // a text for a number
      Format("%d %d", 1),             // an argument missing
      Format("%d", 1, 2),             // one left over
      Format("%*d", 3, 4),            // widths from arguments are refused
      Format("ends in %"),            // a conversion cut short
      Format("%n", 1),                // no such conversion here
      Format("%c", std::string("x")),
  };
  for (const auto& got : cases) EXPECT_EQ(got, std::nullopt) << *got;
}

}  // namespace
}  // namespace hya::notifier
