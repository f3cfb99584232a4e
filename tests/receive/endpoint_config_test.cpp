// The endpoint keys' address parser: dotted quads only.
#include "receive/endpoint_config.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct AddressCase {
  const char* text;
  bool valid;
  std::uint32_t address;
};

TEST(ParseIpv4, TakesDottedQuadsOnly) {
  const AddressCase cases[] = {
      {"239.1.2.3", true, 0xEF010203u},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, ~0u},
      {"127.0.0.2", true, 0x7F000002u},
      {"", false, 0},
      {"239.1.2", false, 0},
      {"239.1.2.3.4", false, 0},
      {"256.1.1.1", false, 0},
      {"239.01.2.3", false, 0},
      {"239.1.2.3 ", false, 0},
      {" 239.1.2.3", false, 0},
      {"+1.2.3.4", false, 0},
      {"1..2.3", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"1000.1.1.1", false, 0},
      {"eth0", false, 0},
  };
  for (const AddressCase& c : cases) {
    std::uint32_t address = 12345;
    EXPECT_EQ(wj::receive::parse_ipv4(c.text, address), c.valid) << "'" << c.text << "'";
    if (c.valid) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

}  // namespace
