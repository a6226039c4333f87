/*
 * Checks Base64 in both directions with round trips, fixed texts and malformed input, then SHA-256
 * against the digest of "abc" and the length of random output.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace zentora::encoding {
namespace {

TEST(EncodingTest, Base64RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 40; ++n) {
    auto text = Base64Encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, data);
    // The sum is cut to one byte, so the data begins with a zero byte and n = 7 gives 259, stored
    // as 3.
    data += static_cast<char>(n * 37);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(EncodingTest, Base64RejectsMalformedText) {
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm=v", "Zm9v YmFy"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy").value(), "foobar");
}

TEST(EncodingTest, Sha256KnownVector) {
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(RandomBytes(32).value().size(), 32u);
}

}  // namespace
}  // namespace zentora::encoding
