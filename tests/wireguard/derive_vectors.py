#!/usr/bin/env python3
"""Derives the handshake test vectors of wireguard_vectors_test.cpp independently
of the engine: Python's hashlib (BLAKE2s, keyed BLAKE2s), hmac and the
`cryptography` package (X25519, ChaCha20-Poly1305), following the protocol
description step by step. Run it to print the values the test hard-codes."""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def AEAD(key, counter, plain, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, aad)


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, pub_):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub_))


def key(byte):
    return bytes([byte]) * 32


S_i, S_r, E_i, E_r, PSK = key(0x11), key(0x22), key(0x33), key(0x44), key(0x55)
TAI = bytes.fromhex("400000006553f1000000002a")
SENDER_I, SENDER_R = 0x01020304, 0xa0b0c0d0

C = HASH(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
H = HASH(C, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
print("C0", C.hex())
print("H0", H.hex())
print("initiator_public", pub(S_i).hex())
print("responder_public", pub(S_r).hex())

# Initiation
H = HASH(H, pub(S_r))
e = pub(E_i)
C = KDF(1, C, e)[0]
H = HASH(H, e)
C, k = KDF(2, C, DH(E_i, pub(S_r)))
enc_static = AEAD(k, 0, pub(S_i), H)
H = HASH(H, enc_static)
C, k = KDF(2, C, DH(S_i, pub(S_r)))
enc_ts = AEAD(k, 0, TAI, H)
H = HASH(H, enc_ts)
msg = bytes([1, 0, 0, 0]) + struct.pack("<I", SENDER_I) + e + enc_static + enc_ts
msg += MAC(HASH(b"mac1----", pub(S_r)), msg) + b"\0" * 16
assert len(msg) == 148
print("initiation", msg.hex())

# Response
e = pub(E_r)
C = KDF(1, C, e)[0]
H = HASH(H, e)
C = KDF(1, C, DH(E_r, pub(E_i)))[0]
C = KDF(1, C, DH(E_r, pub(S_i)))[0]
C, tau, k = KDF(3, C, PSK)
H = HASH(H, tau)
enc_nothing = AEAD(k, 0, b"", H)
resp = bytes([2, 0, 0, 0]) + struct.pack("<II", SENDER_R, SENDER_I) + e + enc_nothing
resp += MAC(HASH(b"mac1----", pub(S_i)), resp) + b"\0" * 16
assert len(resp) == 92
print("response", resp.hex())

T_i_send, T_i_recv = KDF(2, C, b"")
# First transport message from the initiator: an empty keepalive, counter 0.
data = bytes([4, 0, 0, 0]) + struct.pack("<IQ", SENDER_R, 0) + AEAD(T_i_send, 0, b"", b"")
print("keepalive", data.hex())

# mac1 of a fixed 116-byte message under a fixed public key
print("mac1_of_pattern", MAC(HASH(b"mac1----", key(0x22)), bytes(range(116))).hex())
