/*
 * Checks the codec functions against known values and round trips. Base58 covers empty input,
 * leading zero bytes, rejection of characters outside the alphabet and 50 generated 32-byte keys.
 * Base64 covers the padded standard alphabet and malformed text, and hex covers lowercase output.
 */
#include <gtest/gtest.h>

#include "platform/codec.h"

using namespace mervo;

TEST(Base58, KnownValuesAndLeadingZeros) {
  struct Case { Bytes bytes; std::string text; };
  // Each leading zero byte maps to a leading "1", as {0, 0, 1} to "112" shows.
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {to_bytes("hello world"), "StV1DL6CwTryKyV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.bytes), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (std::string bad : {"0", "O", "I", "l", "abc/", "a b", "..", "é"}) EXPECT_FALSE(base58_decode(bad).has_value()) << bad;
  EXPECT_FALSE(is_base58("ab0"));
  EXPECT_TRUE(is_base58("StV1DL6CwTryKyV"));
}

TEST(Base58, ThirtyTwoByteKeysRoundTrip) {
  for (int seed = 0; seed < 50; ++seed) {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>((seed * 131 + i * 17) & 0xFF);
    // Seeds 0, 7, …, 49 (eight of them) get a leading zero byte.
    if (seed % 7 == 0) key[0] = 0;
    auto text = base58_encode(key);
    EXPECT_GE(text.size(), 32u);
    // A 32-byte key encodes to between 32 and 44 characters.
    EXPECT_LE(text.size(), 44u);
    EXPECT_EQ(*base58_decode(text), key);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case { std::string plain, encoded; };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(to_text(*base64_decode(c.encoded)), c.plain);
  }
}

TEST(Base64, RefusesMalformedText) {
  // Unpadded, padding in the middle or at the front, and URL-safe characters must each be refused.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm9-", "Zm_v"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0a, 0xff}), "000aff");
}
