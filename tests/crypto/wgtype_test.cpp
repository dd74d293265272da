// Tunnel keys: clamping, text form, lengths, the X25519 public key.
#include "pad/wgtype.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/codec.h"

using namespace mervo;
using namespace mervo::wgtype;

namespace {

Key key_from_hex(std::string_view text) {
  Key k;
  // The text must hold at least 2 * KeyLen hex digits; a shorter one makes substr or stoul throw.
  for (std::size_t i = 0; i < KeyLen; ++i) k.bytes[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// Checks the X25519 clamping on each of 64 keys: the low three bits of byte 0 cleared, the top bit
// of byte 31 cleared and bit 6 set.
TEST(TunnelKeys, PrivateKeysAreClamped) {
  for (int i = 0; i < 64; ++i) {
    auto k = GeneratePrivateKey();
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->bytes[0] & 7, 0);
    EXPECT_EQ(k->bytes[31] & 128, 0);
    EXPECT_EQ(k->bytes[31] & 64, 64);
  }
}

// The preshared key is not clamped; with 64 random keys the chance of never seeing one of these
// bits set is negligible.
TEST(TunnelKeys, PresharedKeyIsUsedAsDrawn) {
  bool low_bits_seen = false;
  bool high_bit_seen = false;
  for (int i = 0; i < 64; ++i) {
    auto k = GenerateKey();
    ASSERT_TRUE(k.ok());
    low_bits_seen |= (k->bytes[0] & 7) != 0;
    high_bit_seen |= (k->bytes[31] & 128) != 0;
  }
  EXPECT_TRUE(low_bits_seen);
  EXPECT_TRUE(high_bit_seen);
}

// The error text must contain "key size" and end with the length given, for example 33.
TEST(TunnelKeys, NewKeyRefusesOtherLengthsNamingThem) {
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    auto k = NewKey(Bytes(len, 1));
    ASSERT_FALSE(k.ok()) << len;
    const std::string& text = k.error().text();
    std::string tail = std::to_string(len);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.find("key size"), std::string::npos);
  }
  Bytes ok_bytes(32);
  for (std::size_t i = 0; i < ok_bytes.size(); ++i) ok_bytes[i] = static_cast<std::uint8_t>(i);
  auto k = NewKey(ok_bytes);
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(std::equal(ok_bytes.begin(), ok_bytes.end(), k->bytes.begin()));
}

TEST(TunnelKeys, PublicKeyMatchesKnownAnswer) {
  // The key pair of the X25519 worked example.
  Key priv = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key expected = key_from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(priv.PublicKey(), expected);
}

// 32 bytes give 44 base64 characters ending in one '=' pad.
TEST(TunnelKeys, StringIsPaddedBase64) {
  Key k;
  for (std::size_t i = 0; i < KeyLen; ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(k.String(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(Key{}.String(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

// Each text decodes back to a key whose public key matches the given public text, and all six
// texts across two calls differ.
TEST(TunnelKeys, GenerateVPNKeysGivesThreeConsistentTexts) {
  auto first = GenerateVPNKeys();
  auto second = GenerateVPNKeys();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  for (const auto* keys : {&*first, &*second}) {
    for (const std::string* text : {&keys->PrivateKey, &keys->PublicKey, &keys->PresharedKey}) {
      EXPECT_EQ(text->size(), 44u);
      EXPECT_EQ(text->back(), '=');
    }
    auto priv = NewKey(*base64_decode(keys->PrivateKey));
    ASSERT_TRUE(priv.ok());
    EXPECT_EQ(priv->PublicKey().String(), keys->PublicKey);
    EXPECT_EQ(priv->bytes[0] & 7, 0);
  }
  std::set<std::string> all{first->PrivateKey, first->PublicKey, first->PresharedKey, second->PrivateKey, second->PublicKey, second->PresharedKey};
  EXPECT_EQ(all.size(), 6u);
}

}  // namespace
