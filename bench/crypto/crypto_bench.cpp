// Per-message costs of the peer protocol: stream encoding, signatures,
// sealing and one whole key agreement.
#include <benchmark/benchmark.h>

#include "pad/crypto.h"
#include "pad/identity.h"
#include "pad/session_keys.h"
#include "platform/stream.h"

using namespace mervo;

namespace {

// Every field has a fixed size: 44-byte source and destination, a 64-byte signature, and 128 bytes
// of data. The stream and signing benchmarks below measure a packet of this shape.
R_PACKET msg_packet() {
  R_PACKET p;
  p.SRC = Bytes(44, 'A');
  p.DST = Bytes(44, 'B');
  p.SIG = Bytes(64, 0x5A);
  p.COMMAND = MessageType::MSG;
  p.DATA = Bytes(28 + 100, 0x33);  // a sealed 100-byte text
  return p;
}

// Each iteration encodes into a fresh buffer and decodes it back, so the time covers both
// directions plus the buffer's allocation.
void BM_StreamWriteReadMsg(benchmark::State& state) {
  R_PACKET p = msg_packet();
  for (auto _ : state) {
    stream::BytesWriter out;
    stream::StreamWriter writer(out);
    (void)writer.write(p);
    stream::SpanReader in(out.bytes());
    stream::StreamReader reader(in);
    auto back = reader.read();
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_StreamWriteReadMsg);

// The keys come from GenerateKeys and are loaded with the same password "pw", so `keys` signs as
// the node whose address and public key fill `record`.
struct Identity {
  Guarded<AuthKeys> keys;
  NodePtr record = std::make_shared<Node>();
  Identity() {
    auto generated = GenerateKeys("pw");
    PadState st;
    (void)load_keys(st, generated->PrivateKey, "pw");
    keys.set(st.mykeys.get());
    record->Address = to_bytes(generated->NodeAddress);
    record->Pub = *base58_decode(generated->NodeAddress);
  }
};

void BM_SignAndCheckMsg(benchmark::State& state) {
  Identity a;
  R_PACKET p = msg_packet();
  p.SRC = a.record->Address;
  // The lookup ignores the address it is given and always returns a's record, so check_sign
  // verifies against a's public key.
  FindNodeFn find = [&](std::string_view) { return a.record; };
  for (auto _ : state) {
    // Signing sits inside the loop, so each iteration times one signature over command and data
    // and one check.
    p.SIG = *sign(a.keys, SIGN_PACKET{p.COMMAND, p.DATA});
    bool ok = check_sign(p, find);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SignAndCheckMsg);

void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Bytes key(32, 0x11);
  std::string text(1024, 'x');
  for (auto _ : state) {
    auto back = decrypt(encrypt(text, key), key);
    benchmark::DoNotOptimize(back);
  }
  // Only 1024 bytes are counted per iteration, although each iteration both encrypts and decrypts
  // them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_EncryptDecrypt1KiB);

// Both sides of one exchange, the reply computed directly through the send seam.
void BM_KeyAgreementBothSides(benchmark::State& state) {
  Node at_a;
  Node at_b;
  // The reply is computed synchronously by B's side, so one iteration runs both halves of the
  // exchange with no network. at_a and at_b live across iterations, so only the first iteration
  // starts from fresh nodes.
  SendFn send = [&](Node&, MessageType, const Bytes& pem) -> std::pair<Bytes, Status> {
    auto reply = rekey_reply(at_b, pem);
    return {*reply, {}};
  };
  for (auto _ : state) {
    Status s = rekey_init(at_a, send);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeyAgreementBothSides);

}  // namespace
