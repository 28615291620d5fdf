/*
 * Tests the change watchers. AddressWatch adopts one end of a Unix datagram socket pair and is fed
 * hand-built netlink datagrams, so no real address has to change. ClockWatch is checked by setting
 * the clock to its own current value, which needs CAP_SYS_TIME; the test is skipped without it.
 */
#include "platform/change_watch.hpp"

#include "platform/windows_code.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace hya::platform {
namespace {

// A datagram carrying netlink messages of the given types.
std::string Datagram(const std::vector<std::uint16_t>& types) {
  // Each message is padded to NLMSG_SPACE so that the next header sits where NLMSG_NEXT looks for
  // it; Read looks only at nlmsg_type, so the body stays zero.
  std::string out;
  for (auto type : types) {
    char msg[NLMSG_SPACE(sizeof(ifaddrmsg))] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(msg);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    h->nlmsg_type = type;
    out.append(msg, sizeof msg);
  }
  return out;
}

TEST(AddressWatch, AddressMessagesOrLostOnesAreOneChange) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint16_t>> datagrams;
    AddressWatch::Result want;
  };
  using R = AddressWatch::Result;
  const Case cases[] = {
      {"nothing queued", {}, R::kNothing},
      {"a new address", {{RTM_NEWADDR}}, R::kChanged},
      {"a removed address", {{RTM_DELADDR}}, R::kChanged},
      {"links and routes only", {{RTM_NEWLINK, RTM_NEWROUTE}, {RTM_DELLINK}}, R::kNothing},
      {"many, in several datagrams", {{RTM_NEWLINK, RTM_NEWADDR}, {RTM_DELADDR}, {RTM_NEWADDR, RTM_NEWADDR}}, R::kChanged},
  };
  for (const auto& c : cases) {
    int sv[2];
    // A datagram socket pair keeps message boundaries the way the netlink socket does; sv[0] is
    // closed by the watch when it goes out of scope.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    for (const auto& d : c.datagrams) {
      std::string bytes = Datagram(d);
      ASSERT_EQ(send(sv[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    AddressWatch watch;
    watch.Adopt(sv[0]);
    std::uint32_t err = 0;
    EXPECT_EQ(watch.Read(err), c.want) << c.name;
    EXPECT_EQ(watch.Read(err), R::kNothing) << c.name << ": the queue was drained";
    close(sv[1]);
  }
}

TEST(AddressWatch, AReadErrorGivesItsCode) {
  int p[2];
  // A pipe is not a socket, so recv fails with ENOTSOCK, which Read must pass through WindowsCode
  // and report as kError.
  ASSERT_EQ(pipe(p), 0);
  AddressWatch watch;
  watch.Adopt(p[0]);
  std::uint32_t err = 0;
  EXPECT_EQ(watch.Read(err), AddressWatch::Result::kError);
  EXPECT_EQ(err, WindowsCode(ENOTSOCK));
  // The watch owns p[0], so only the write end is closed here; Open below closes p[0] when it
  // replaces it.
  close(p[1]);
  // The real socket opens (subscribing needs no privilege).
  EXPECT_EQ(watch.Open(), kErrorSuccess);
  EXPECT_TRUE(watch.IsOpen());
}

TEST(ClockWatch, SettingTheClockIsSeenOncePerSetting) {
  ClockWatch clock;
  ASSERT_EQ(clock.Open(), kErrorSuccess);
  // Freshly armed, nothing is pending, so the first read hits EAGAIN.
  EXPECT_FALSE(clock.TakeChange());
  // Two rounds check that TakeChange re-arms after a setting, so the second setting is seen too.
  for (int round = 0; round < 2; ++round) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Setting the clock to the time just read moves nothing, but it still counts as a setting and
    // cancels the timer.
    if (clock_settime(CLOCK_REALTIME, &now) != 0)
      GTEST_SKIP() << "setting CLOCK_REALTIME needs CAP_SYS_TIME: " << std::strerror(errno);
    EXPECT_TRUE(clock.TakeChange()) << round;
    EXPECT_FALSE(clock.TakeChange()) << round;  // re-armed, nothing new
  }
}

}  // namespace
}  // namespace hya::platform
