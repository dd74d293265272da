// Packet signatures, X25519 public keys as PEM, sealing of chat text.
#include "pad/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <map>
#include <memory>

#include "pad/identity.h"
#include "platform/log.h"

using namespace mervo;
using namespace std::string_literals;

namespace {

// One pad's identity: its unlocked keys and the record other pads hold of it.
struct Pad {
  // The unlocked keys this pad signs with; sign() reads them from here.
  Guarded<AuthKeys> keys;
  // What other pads know of this pad: its address text as bytes and its raw public key.
  NodePtr record = std::make_shared<Node>();
};

// Builds a pad the same way the application does: it generates a sealed identity under "pw",
// unlocks it into a PadState, and copies the unlocked keys out. The public key is taken by
// Base58-decoding the node address, so the address is the public key itself.
std::unique_ptr<Pad> make_pad() {
  auto generated = GenerateKeys("pw");
  EXPECT_TRUE(generated.ok());
  PadState state;
  EXPECT_TRUE(load_keys(state, generated->PrivateKey, "pw").ok());
  auto pad = std::make_unique<Pad>();
  pad->keys.set(state.mykeys.get());
  pad->record->Address = to_bytes(generated->NodeAddress);
  pad->record->Pub = *base58_decode(generated->NodeAddress);
  return pad;
}

struct Directory {
  // std::less<> lets find() take a string_view directly, with no temporary std::string.
  std::map<std::string, NodePtr, std::less<>> nodes;
  void add(const NodePtr& n) { nodes[n->address_text()] = n; }
  FindNodeFn finder() {
    // The finder captures this, so the Directory must outlive every FindNodeFn it hands out.
    return [this](std::string_view address) -> NodePtr {
      auto it = nodes.find(address);
      return it == nodes.end() ? nullptr : it->second;
    };
  }
};

// The signature covers only the command and the data (SIGN_PACKET), not SRC or DST, which is why a
// changed DST still checks in ValidPacketsCheck.
R_PACKET signed_packet(const Pad& from, const Pad& to, MessageType cmd, const Bytes& data) {
  R_PACKET p;
  p.SRC = from.record->Address;
  p.DST = to.record->Address;
  p.COMMAND = cmd;
  p.DATA = data;
  auto sig = sign(from.keys, SIGN_PACKET{cmd, data});
  EXPECT_TRUE(sig.ok());
  // If signing fails, SIG stays empty and any later check of the packet fails as well.
  if (sig.ok()) p.SIG = *sig;
  return p;
}

TEST(SigningText, Examples) {
  // The data is written as the decimal values of its bytes, here the ASCII codes of "DELIVERED".
  EXPECT_EQ(signing_text(MessageType::MSG_ACK, to_bytes("DELIVERED")), "{MSG_ACK [68 69 76 73 86 69 82 69 68]}");
  EXPECT_EQ(signing_text(MessageType::KEY_ERROR, {}), "{KEY_ERROR []}");
  // A value with no name is written as MessageType(n).
  EXPECT_EQ(signing_text(static_cast<MessageType>(999), Bytes{0, 255}), "{MessageType(999) [0 255]}");
  // The assertion pins PAD_QUIT to the numeric form with value 65535, so signing_text has no name
  // for it.
  EXPECT_EQ(signing_text(SIGN_PACKET{MessageType::PAD_QUIT, {1}}), "{MessageType(65535) [1]}");
  EXPECT_EQ(log_text(SIGN_PACKET{MessageType::MSG, {7, 8}}), "{MSG [7 8]}");
}

TEST(Sign, SignatureIsEd25519OverTheDigestOfTheText) {
  auto a = make_pad();
  Bytes data = to_bytes("DELIVERED");
  auto sig = sign(a->keys, SIGN_PACKET{MessageType::MSG_ACK, data});
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);
  // Checked independently: pure Ed25519 over the 32-byte SHA-256 of the text.
  Digest digest = sha256(to_bytes("{MSG_ACK [68 69 76 73 86 69 82 69 68]}"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, a->record->Pub.data(), a->record->Pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Null digest arguments select one-shot (pure) Ed25519 in OpenSSL, which is what the signature
  // has to match.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), digest.data(), digest.size()), 1);
  // Ed25519 is deterministic.
  auto again = sign(a->keys, SIGN_PACKET{MessageType::MSG_ACK, data});
  EXPECT_EQ(*again, *sig);
}

TEST(Sign, FailsWithoutAnUnlockedIdentity) {
  Guarded<AuthKeys> empty;
  auto sig = sign(empty, SIGN_PACKET{MessageType::MSG, to_bytes("x")});
  EXPECT_FALSE(sig.ok());
  // Priv here is only 32 bytes, not the 64 an unlocked identity holds (see identity_test), and
  // sign must refuse it.
  Guarded<AuthKeys> short_key(AuthKeys{Bytes(32, 1), Bytes(32, 1)});
  EXPECT_FALSE(sign(short_key, SIGN_PACKET{MessageType::MSG, {}}).ok());
}

TEST(CheckSign, ValidPacketsCheck) {
  auto a = make_pad();
  auto b = make_pad();
  Directory dir;
  dir.add(a->record);
  dir.add(b->record);
  // Covers an empty DATA and a command value that has no name, signed by either pad.
  EXPECT_TRUE(check_sign(signed_packet(*a, *b, MessageType::MSG, to_bytes("sealed text")), dir.finder()));
  EXPECT_TRUE(check_sign(signed_packet(*a, *b, MessageType::KEY_ERROR, {}), dir.finder()));
  EXPECT_TRUE(check_sign(signed_packet(*b, *a, static_cast<MessageType>(999), {0, 255}), dir.finder()));
  R_PACKET other_dst = signed_packet(*a, *b, MessageType::MSG, to_bytes("x"));
  other_dst.DST = to_bytes("someone else");
  EXPECT_TRUE(check_sign(other_dst, dir.finder()));
}

TEST(CheckSign, FailingChecks) {
  auto a = make_pad();
  auto b = make_pad();
  auto short_key = std::make_shared<Node>();
  short_key->Address = to_bytes("ShortKeyPad");
  short_key->Pub = Bytes(31, 1);
  Directory dir;
  dir.add(a->record);
  dir.add(b->record);
  dir.add(short_key);
  const R_PACKET good = signed_packet(*a, *b, MessageType::MSG, to_bytes("hello"));
  ASSERT_TRUE(check_sign(good, dir.finder()));

  // Each case is the good packet with exactly one change; every one of them must fail the check.
  struct Case {
    const char* what;
    R_PACKET packet;
  };
  std::vector<Case> cases;
  auto with = [&](const char* what, auto change) {
    R_PACKET p = good;
    change(p);
    cases.push_back({what, p});
  };
  with("DATA changed by one byte", [](R_PACKET& p) { p.DATA[0] ^= 1; });
  with("DATA emptied", [](R_PACKET& p) { p.DATA.clear(); });
  with("COMMAND changed", [](R_PACKET& p) { p.COMMAND = MessageType::MSG_ACK; });
  // The signature is a's, but it is checked against b's key because the lookup goes by SRC.
  with("SRC of another known pad", [&](R_PACKET& p) { p.SRC = b->record->Address; });
  with("SRC unknown", [](R_PACKET& p) { p.SRC = to_bytes("nobody"); });
  with("SRC empty", [](R_PACKET& p) { p.SRC.clear(); });
  with("SIG of 63 bytes", [](R_PACKET& p) { p.SIG.pop_back(); });
  with("SIG of 65 bytes", [](R_PACKET& p) { p.SIG.push_back(0); });
  with("SIG empty", [](R_PACKET& p) { p.SIG.clear(); });
  with("SIG changed", [](R_PACKET& p) { p.SIG[10] ^= 0x80; });
  // The lookup succeeds, but the stored key is 31 bytes, so the check has to fail before
  // verifying.
  with("sender key of wrong length", [&](R_PACKET& p) { p.SRC = short_key->Address; });
  for (const auto& c : cases) EXPECT_FALSE(check_sign(c.packet, dir.finder())) << c.what;

  // An empty function and a finder that returns null must both yield false rather than a crash.
  EXPECT_FALSE(check_sign(good, FindNodeFn{}));
  EXPECT_FALSE(check_sign(good, [](std::string_view) { return NodePtr{}; }));
}

// ---- PEM ----

std::string openssl_pem(EVP_PKEY* key) {
  // A memory BIO collects the PEM text; the pointer from BIO_get_mem_data is valid only until the
  // BIO is freed, so it is copied into a string first.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string generated_pem(const char* algorithm) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm), EVP_PKEY_free);
  return openssl_pem(key.get());
}

std::string rsa_pem() {
  // An RSA key, 1024 bits, standing for a public key of a different kind.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free);
  return openssl_pem(key.get());
}

// Wraps DER bytes in PEM armour under any label, so the tests can build blocks OpenSSL would never
// write.
std::string pem_of(std::string_view label, const Bytes& der) {
  return "-----BEGIN " + std::string(label) + "-----\n" + base64_encode(der) + "\n-----END " + std::string(label) + "-----\n";
}

// The twelve bytes the test expects at the start of every decoded DER body; together with the 32
// raw key bytes they make 44 bytes.
const Bytes kPrefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x6E, 0x03, 0x21, 0x00};

TEST(EcdhPem, EncodingIs113BytesAndMatchesTheLibrary) {
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    Bytes raw(32);
    std::size_t len = raw.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len), 1);
    auto pem = encode_ecdh_pub(raw);
    ASSERT_TRUE(pem.ok());
    // 113 = 27 for the BEGIN line with its newline, 60 Base64 characters for the 44 DER bytes plus
    // a newline, and 25 for the END line.
    EXPECT_EQ(pem->size(), 113u);
    EXPECT_EQ(to_text(*pem), openssl_pem(key.get()));
    std::string text = to_text(*pem);
    // Offset 27 skips the BEGIN line, and 60 characters are the whole Base64 body.
    auto der = base64_decode(text.substr(27, 60));
    ASSERT_TRUE(der.has_value());
    EXPECT_TRUE(std::equal(kPrefix.begin(), kPrefix.end(), der->begin()));
    auto back = decode_ecdh_pub(*pem);
    // Round trip: decoding the encoded PEM must give back the same raw key.
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, raw);
  }
  // Only 32-byte raw keys may be encoded.
  EXPECT_FALSE(encode_ecdh_pub(Bytes(31, 1)).ok());
}

TEST(EcdhPem, FirstBlockCountsTextAroundIsIgnored) {
  Bytes raw(32, 0x42);
  std::string pem = to_text(*encode_ecdh_pub(raw));
  // Text before the block is skipped, and so is a second block after it, even one holding a key of
  // another type; only the first block is decoded.
  auto back = decode_ecdh_pub(to_bytes("some text before\n" + pem + "trailing words\n" + generated_pem("ED25519")));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, raw);
}

TEST(EcdhPem, RefusedInputs) {
  Bytes raw(32, 0x42);
  Bytes der = kPrefix;
  der.insert(der.end(), raw.begin(), raw.end());
  // The same key with two extra bytes inside the algorithm part and both enclosing lengths raised
  // to match, so the DER stays well formed.
  Bytes with_params{0x30, 0x2C, 0x30, 0x07, 0x06, 0x03, 0x2B, 0x65, 0x6E, 0x05, 0x00, 0x03, 0x21, 0x00};
  with_params.insert(with_params.end(), raw.begin(), raw.end());
  // Both lengths lowered by one so that a 31-byte key is still valid DER.
  Bytes short_key{0x30, 0x29, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x6E, 0x03, 0x20, 0x00};
  short_key.insert(short_key.end(), raw.begin(), raw.end() - 1);
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes random(300);
  // Fixed arithmetic instead of a random generator, so the input is the same on every run.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>((i * 167 + 13) ^ (i >> 3));

  struct Case {
    const char* what;
    std::string input;
    // When true, the exact PEM error text is also asserted; the other cases only need to fail.
    bool pem_error;  // refused before the key is parsed
  };
  const Case cases[] = {
      {"empty input", "", true},
      {"random bytes", to_text(random), true},
      {"label PRIVATE KEY", pem_of("PRIVATE KEY", der), true},
      {"label RSA PUBLIC KEY", pem_of("RSA PUBLIC KEY", der), true},
      {"label in lower case", pem_of("public key", der), true},
      {"begin line only", "-----BEGIN PUBLIC KEY-----\n", true},
      {"Ed25519 public key", generated_pem("ED25519"), false},
      {"RSA public key", rsa_pem(), false},
      {"X448 public key", generated_pem("X448"), false},
      {"X25519 key with parameters", pem_of("PUBLIC KEY", with_params), false},
      {"X25519 key of 31 bytes", pem_of("PUBLIC KEY", short_key), false},
      {"bytes after the key", pem_of("PUBLIC KEY", trailing), false},
      {"not DER at all", pem_of("PUBLIC KEY", Bytes{1, 2, 3, 4}), false},
  };
  for (const auto& c : cases) {
    auto key = decode_ecdh_pub(to_bytes(c.input));
    ASSERT_FALSE(key.ok()) << c.what;
    if (c.pem_error) {
      EXPECT_EQ(key.error().text(), "failed to decode PEM block") << c.what;
    }
  }
}

TEST(EcdhPem, LogsWhyAPemBlockIsRefused) {
  // The log is sent to a temporary file at debug level so that the reason for the refusal can be
  // read back.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  log().set_output(out);
  log().set_level(LogLevel::debug);
  log().set_console_form(true);
  (void)decode_ecdh_pub(to_bytes("OK"));
  // Level and output are restored before the file is closed, so later logging never writes to a
  // closed FILE.
  log().set_level(LogLevel::info);
  log().set_output(stdout);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_NE(text.find("failed to decode PEM block containing public key"), std::string::npos) << text;
}

// ---- sealing ----

const Bytes kKey(32, 0x11);

TEST(Sealing, EmptyTextIs28Bytes) {
  // 28 bytes = a 12-byte nonce plus a 16-byte tag (see LayoutIsNonceCiphertextTag); an empty text
  // adds nothing between them.
  Bytes sealed = encrypt("", kKey);
  EXPECT_EQ(sealed.size(), 28u);
  auto text = decrypt(sealed, kKey);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

TEST(Sealing, SameTextTwiceDiffersAndBothOpen) {
  // The ""s literal keeps the embedded \x00 and the text after it; splitting the literal after
  // \x9F stops the following 'e' from being read as another hex digit.
  const std::string text = "gr\xC3\xBC\xC3\x9F" "e \x00 with a zero"s;
  Bytes a = encrypt(text, kKey);
  Bytes b = encrypt(text, kKey);
  EXPECT_EQ(a.size(), text.size() + 28);
  // A fresh nonce for each call makes the two results differ even though the text and key are the
  // same.
  EXPECT_NE(a, b);
  EXPECT_EQ(*decrypt(a, kKey), text);
  EXPECT_EQ(*decrypt(b, kKey), text);
}

TEST(Sealing, AnyChangedByteOrOtherKeyFails) {
  Bytes sealed = encrypt("hello", kKey);
  // Every byte is flipped in turn, whether it lies in the nonce, the ciphertext or the tag; each
  // change must break authentication.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    auto text = decrypt(changed, kKey);
    EXPECT_FALSE(text.ok()) << "byte " << i;
  }
  EXPECT_FALSE(decrypt(sealed, Bytes(32, 0x12)).ok());
  auto zero_key = decrypt(sealed, Bytes(32, 0));
  ASSERT_FALSE(zero_key.ok());
  EXPECT_EQ(zero_key.error().text(), "message authentication failed");
}

TEST(Sealing, ShortInputsAndBadKeysFail) {
  // Every length below the 28 bytes of overhead is refused, including 12, which is a nonce alone.
  for (std::size_t len : {0u, 11u, 12u, 27u}) EXPECT_FALSE(decrypt(Bytes(len, 3), kKey).ok()) << len;
  Bytes sealed = encrypt("x", kKey);
  auto bad_key = decrypt(sealed, Bytes(5, 1));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_NE(bad_key.error().text().find("key size"), std::string::npos);
  // A bad key size is reported as an error by decrypt but thrown as an exception by encrypt.
  EXPECT_THROW((void)encrypt("x", Bytes(5, 1)), std::runtime_error);
}

TEST(Sealing, LayoutIsNonceCiphertextTag) {
  // Opened independently with the library: nonce first, tag last, no additional data.
  Bytes sealed = encrypt("layout", kKey);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes plain(6);
  int len = 0;
  Bytes tag(sealed.end() - 16, sealed.end());
  // AES-256-GCM with the first 12 bytes of the sealed data as the IV; 12 is GCM's default IV
  // length in OpenSSL.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), sealed.data()), 1);
  // The ciphertext is the 6 bytes after the nonce, one for each byte of "layout"; no additional
  // data goes in before it.
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + 12, 6), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  // Success here proves that the last 16 bytes are the tag over exactly this layout.
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len), 1);
  EXPECT_EQ(to_text(plain), "layout");
}

}  // namespace
