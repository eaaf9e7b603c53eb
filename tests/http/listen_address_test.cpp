// The address a listening address that is a name comes to: a loopback one when the name has one,
// else its one address; an IP address stays as it is.
#include "http/listen_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::StartsWith;

TEST(ListenAddressTest, ANameComesToItsLoopbackAddressOrItsOnlyOne) {
  struct Case {
    const char* name;
    std::vector<std::string> found;
    std::string chosen;  // "" when it fails
  };
  const Case cases[] = {
      {"localhost with both families", {"::1", "127.0.0.1"}, "127.0.0.1"},
      {"localhost of IPv6 only", {"::1"}, "::1"},
      {"a host name of the machine in 127/8", {"192.168.1.5", "127.0.1.1"}, "127.0.1.1"},
      {"one address, twice (a stream and a datagram answer)", {"192.168.1.5", "192.168.1.5"}, "192.168.1.5"},
      {"one IPv6 address", {"fd00::5"}, "fd00::5"},
      {"several addresses and no loopback", {"10.0.0.1", "10.0.0.2"}, ""},
      {"no address", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = http::ChooseListenAddress("writer-box", c.found);
    if (c.chosen.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_THAT(got.error().message, StartsWith("lookup writer-box: "));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.chosen);
    }
  }
  auto several = http::ChooseListenAddress("writer-box", {"10.0.0.1", "10.0.0.2"});
  ASSERT_FALSE(several.has_value());
  EXPECT_THAT(several.error().message, ::testing::HasSubstr("(10.0.0.1, 10.0.0.2)"));
}

TEST(ListenAddressTest, AddressesStayAndNamesAreResolved) {
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::1", "::", ""}) {
    auto got = http::ResolveListenAddress(address);
    ASSERT_TRUE(got.has_value()) << address << ": " << got.error().message;
    EXPECT_EQ(*got, address);
  }
  // An IPv6 address in brackets, as a URL writes it, is that address.
  struct Bracketed {
    std::string given, address;
  };
  for (const auto& [given, address] : {Bracketed{"[::1]", "::1"}, Bracketed{"[::]", "::"},
                                       Bracketed{"[fd00::5]", "fd00::5"}}) {
    auto got = http::ResolveListenAddress(given);
    ASSERT_TRUE(got.has_value()) << given << ": " << got.error().message;
    EXPECT_EQ(*got, address) << given;
  }
  // Brackets around anything else are no address: the text is looked up as it is, and no name has
  // brackets.
  for (const std::string given : {"[127.0.0.1]", "[localhost]", "[::1", "::1]", "[]"}) {
    auto got = http::ResolveListenAddress(given);
    ASSERT_FALSE(got.has_value()) << given << ": " << *got;
    EXPECT_THAT(got.error().message, StartsWith("lookup " + given + ": "));
  }
  auto local = http::ResolveListenAddress("localhost");
  ASSERT_TRUE(local.has_value()) << local.error().message;
  EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << *local;
  // The reserved top-level name never resolves.
  auto none = http::ResolveListenAddress("no-such-host.invalid");
  ASSERT_FALSE(none.has_value()) << *none;
  EXPECT_THAT(none.error().message, StartsWith("lookup no-such-host.invalid: "));
}

}  // namespace
