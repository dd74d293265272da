// Identity keys: sealing under the password, unlocking into mykeys.
#include "pad/identity.h"

#include <gtest/gtest.h>

#include "pad/crypto.h"

using namespace mervo;

namespace {

Digest password_digest(std::string_view password) { return sha256(to_bytes(password)); }

TEST(Identity, GeneratedKeysUnlockToTheAddress) {
  PadState state;
  auto keys = GenerateKeys("correct horse");
  ASSERT_TRUE(keys.ok());
  auto sealed = base58_decode(keys->PrivateKey);
  ASSERT_TRUE(sealed.has_value());
  // 92 = 64 key bytes + 28 bytes of overhead.
  EXPECT_EQ(sealed->size(), 92u);
  // A 32-byte public key in Base58 comes to 43 or 44 characters.
  EXPECT_GE(keys->NodeAddress.size(), 43u);
  EXPECT_LE(keys->NodeAddress.size(), 44u);

  ASSERT_TRUE(load_keys(state, keys->PrivateKey, "correct horse").ok());
  AuthKeys unlocked = state.mykeys.get();
  ASSERT_EQ(unlocked.Priv.size(), 64u);
  ASSERT_EQ(unlocked.Pub.size(), 32u);
  // The 64-byte private key ends with the 32-byte public key.
  EXPECT_TRUE(std::equal(unlocked.Pub.begin(), unlocked.Pub.end(), unlocked.Priv.begin() + 32));
  EXPECT_EQ(base58_encode(unlocked.Pub), keys->NodeAddress);
}

TEST(Identity, TwoSealingsDifferAndBothOpen) {
  auto keys = GenerateKeys("pw");
  ASSERT_TRUE(keys.ok());
  PadState state;
  ASSERT_TRUE(load_keys(state, keys->PrivateKey, "pw").ok());
  AuthKeys original = state.mykeys.get();
  Digest key = password_digest("pw");
  Bytes first = encrypt_SKEY(original.Priv, key);
  Bytes second = encrypt_SKEY(original.Priv, key);
  EXPECT_EQ(first.size(), 92u);
  // Each sealing uses a new nonce, yet both results open to the same key.
  EXPECT_NE(first, second);
  for (const Bytes* sealed : {&first, &second}) {
    auto opened = decrypt_SKEY(*sealed, key);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->Priv, original.Priv);
    EXPECT_EQ(opened->Pub, original.Pub);
  }
}

TEST(Identity, PasswordKeyIsTheDigestOfTheBytesAsGiven) {
  auto keys = GenerateKeys("x");
  ASSERT_TRUE(keys.ok());
  PadState state;
  ASSERT_TRUE(load_keys(state, keys->PrivateKey, "x").ok());
  Bytes priv = state.mykeys.get().Priv;
  // The password's bytes are hashed exactly as given: UTF-8 and the trailing space both count, and
  // dropping the space must fail at 710.
  const std::string password = "p\xC3\xA4ssword ";  // UTF-8, trailing space kept
  std::string resealed = base58_encode(encrypt_SKEY(priv, password_digest(password)));
  EXPECT_TRUE(load_keys(state, resealed, password).ok());
  EXPECT_FALSE(load_keys(state, resealed, "p\xC3\xA4ssword").ok());
}

TEST(Identity, EmptyPasswordIsAllowed) {
  auto keys = GenerateKeys("");
  ASSERT_TRUE(keys.ok());
  PadState state;
  EXPECT_TRUE(load_keys(state, keys->PrivateKey, "").ok());
  EXPECT_EQ(state.mykeys.get().Priv.size(), 64u);
}

TEST(Identity, FailedUnlocksLeaveMykeysEmpty) {
  auto keys = GenerateKeys("secret");
  ASSERT_TRUE(keys.ok());
  std::string changed = keys->PrivateKey;
  // The middle character is always changed, to 'z' or, if it already was 'z', to 'y'.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'z' ? 'y' : 'z';
  std::string short_value = base58_encode(Bytes(11, 7));
  struct Case {
    const char* what;
    std::string key_data;
    std::string password;
  };
  const Case cases[] = {
      {"wrong password", keys->PrivateKey, "Secret"},
      {"password with trailing space", keys->PrivateKey, "secret "},
      {"one character changed", changed, "secret"},
      {"empty value", "", "secret"},
      {"fewer than 12 bytes", short_value, "secret"},
      {"nonce only", base58_encode(Bytes(12, 7)), "secret"},
      {"not Base58", "0OIl" + keys->PrivateKey, "secret"},
      {"truncated", keys->PrivateKey.substr(0, keys->PrivateKey.size() - 3), "secret"},
  };
  for (const auto& c : cases) {
    PadState state;
    // Each case starts from a good unlock, so the assertions show that a failed unlock clears keys
    // that were set before.
    ASSERT_TRUE(load_keys(state, keys->PrivateKey, "secret").ok());
    ASSERT_EQ(state.mykeys.get().Priv.size(), 64u);
    Status s = load_keys(state, c.key_data, c.password);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(state.mykeys.get().Priv.empty()) << c.what;
    EXPECT_TRUE(state.mykeys.get().Pub.empty()) << c.what;
  }
}

TEST(Identity, OpenedKeyMustBe64Bytes) {
  Digest key = password_digest("pw");
  // A sealed 63-byte key opens fine as ciphertext but is still refused because of its length.
  auto opened = decrypt_SKEY(encrypt_SKEY(Bytes(63, 1), key), key);
  EXPECT_FALSE(opened.ok());
  auto too_short = decrypt_SKEY(Bytes(5, 0), key);
  EXPECT_FALSE(too_short.ok());
}

// Like encrypt, sealing throws on a key of the wrong size instead of returning an error.
TEST(Identity, SealingWithABadKeyThrows) { EXPECT_THROW((void)encrypt_SKEY(Bytes(64, 1), Bytes(7, 1)), std::runtime_error); }

}  // namespace
