// Feeds arbitrary bytes to the peer packet stream reader, as a peer could.
// A packet that reads must survive a write and a second read unchanged, and
// reading the same bytes in small pieces must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervo::stream;
  std::span<const std::uint8_t> input(data, size);
  auto packet = decode_packet(input);

  SpanReader pieces(input, 3);
  StreamReader reader(pieces);
  auto again = reader.read();
  if (packet.ok() != again.ok()) std::abort();
  if (!packet.ok()) return 0;
  if (!(*packet == *again)) std::abort();

  auto encoded = encode_packet_stream(*packet);
  if (!encoded.ok()) std::abort();
  auto back = decode_packet(*encoded);
  if (!back.ok() || !(*back == *packet)) std::abort();
  return 0;
}
