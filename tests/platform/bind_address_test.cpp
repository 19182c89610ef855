#include "platform/bind_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(BindAddress, FirstDotOrColonDecidesHowTheTextIsRead) {
  struct Case {
    std::string text;
    const char* want;  // dotted IPv4, or nullptr for "no address"
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"127.000.000.001", "127.0.0.1"},
      {"010.0.0.1", "10.0.0.1"},  // decimal, never octal
      {"00000000127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
      {"", nullptr},
      {"localhost", nullptr},
      {"::1", nullptr},
      {"::", nullptr},
      {"::ffff:127.0.0.1x", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1..2.3", nullptr},
      {"127.0.0.1:9000", nullptr},
      {" 127.0.0.1", nullptr},
      {"127.0.0.1 ", nullptr},
      {"+1.2.3.4", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"1.2.3.-4", nullptr},
      {std::string("127.0.0.1\0", 10), nullptr},
      {"example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    std::optional<uint32_t> got = parse_bind_ip(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, ::inet_addr(c.want));
    }
  }
}

TEST(BindAddress, MulticastRangeAndErrorText) {
  EXPECT_TRUE(is_multicast(::inet_addr("224.0.0.0")));
  EXPECT_TRUE(is_multicast(::inet_addr("239.255.255.255")));
  EXPECT_FALSE(is_multicast(::inet_addr("223.255.255.255")));
  EXPECT_FALSE(is_multicast(::inet_addr("240.0.0.0")));
  EXPECT_EQ(bind_address_text(::inet_addr("127.0.0.1"), 9000), "127.0.0.1:9000");
  // Without an address nothing stands before the colon, and 70000 is shown whole, not cut to 16
  // bits (4464).
  EXPECT_EQ(bind_address_text(std::nullopt, 70000), ":70000");
}

// The one rule of which address a service binds, shared by the server and relay-conf.
TEST(BindAddress, EffectiveBindAddressOfEachKindOfText) {
  const struct {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"127.0.0.1", ::inet_addr("127.0.0.1")},
      {"0.0.0.0", 0u},                          // every address, asked for by name
      {"::ffff:10.0.0.1", ::inet_addr("10.0.0.1")},
      {"", std::nullopt},                       // no address: every address
      {"localhost", std::nullopt},              // never looked up
      {"224.0.0.1", std::nullopt},              // multicast: every address
      {"239.255.255.255", std::nullopt},
      {"240.0.0.1", ::inet_addr("240.0.0.1")},  // not multicast
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_bind_ip(parse_bind_ip(c.text)), c.want) << c.text;
    EXPECT_EQ(service_bind_ip(c.text), c.want.value_or(0)) << c.text;
  }
}

}  // namespace
