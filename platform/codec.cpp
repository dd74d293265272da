/*
 * Converts bytes to and from Base58 and Base64 text, and to lower-case hex. Both alphabets become
 * 256-entry tables at compile time, giving each character its digit value or -1; the decoders and
 * is_base58 use them to reject foreign characters. Base58 is a big-number change of base, with
 * leading zero bytes and leading '1's handled apart from the number. Base64 works on 3-byte groups
 * and 4-character quanta.
 */
#include "platform/codec.h"

#include <array>

namespace mervo {

namespace {
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1, so any byte outside the alphabet reads as invalid. A character's entry
// is its position in the alphabet, so for Base58 '1' maps to 0 and '2' maps to 1.
constexpr std::array<int, 256> make_index(std::string_view alphabet) {
  std::array<int, 256> index{};
  for (auto& v : index) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) index[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return index;
}
constexpr auto kBase58Index = make_index(kBase58Alphabet);
constexpr auto kBase64Index = make_index(kBase64Alphabet);
}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Big-number conversion to base 58, digits kept least significant first.
  std::vector<std::uint8_t> digits;
  // One byte needs about 1.37 Base58 digits (log 256 / log 58), so 138/100 per byte plus one
  // reserves enough room to avoid regrowth.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // Each new byte multiplies the number so far by 256 and adds itself. Every stored digit is
    // shifted up 8 bits, plus the carry, then split into a new digit (mod 58) and a carry into the
    // next digit.
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // For bytes {0, 0, 1}, zeros is 2 and the single digit is 1, so the text is "11" followed by
  // alphabet[1], giving "112". Empty input gives "".
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58Alphabet[*it];
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  bytes.reserve(text.size());
  for (std::size_t i = ones; i < text.size(); ++i) {
    int value = kBase58Index[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    // This mirrors the encoder: each character multiplies the value by 58 and adds its digit.
    // Bytes are kept least significant first, and the carry is pushed out in 8-bit pieces.
    unsigned carry = static_cast<unsigned>(value);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  // Each leading '1' stands for one zero byte; the rest is reversed into most-significant-first
  // order, so "112" decodes to {0, 0, 1}.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

bool is_base58(std::string_view text) {
  for (char c : text)
    if (kBase58Index[static_cast<unsigned char>(c)] < 0) return false;
  return true;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // The last one or two bytes are zero-filled to 24 bits. One leftover byte yields two characters
  // and "==", two yield three characters and "=", so "M" gives "TQ==".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = bytes[i] << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Only whole 4-character quanta are accepted; an empty text passes and gives no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // padding only in the last two places of the last quantum
        if (!last || j < 2) return std::nullopt;
        ++pad;
        // A '=' still shifts by 6 so the three output bytes stay at bits 16, 8 and 0; each pad
        // then drops one trailing byte below.
        v <<= 6;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      int value = kBase64Index[static_cast<unsigned char>(c)];
      if (value < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(value);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace mervo
