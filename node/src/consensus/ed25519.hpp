#pragma once
// Ed25519 verification exactly as RFC 8032 without the cofactor: strict
// decoding of the public key, a canonical scalar half, and the commitment
// recomputed and compared by its encoding. Small-order keys and commitments
// are accepted when the equation holds. No cache here (see signing.hpp).

#include "base/bytes.hpp"
#include "consensus/error.hpp"

namespace ozra::consensus {

// RFC 8032 decoding of a compressed Edwards point: y below 2^255 - 19, x
// recoverable from y, and no sign bit on x = 0.
bool ed25519_public_key_decodes(const Hash32& public_key);

// Checks a signature; failures in the order key ("invalid Ed25519 public
// key"), length ("invalid Ed25519 signature length"), signature ("invalid
// Ed25519 signature"). A signature that the fast path accepts is accepted at
// once; every other one gets the full check, whose verdict is final.
CStatus ed25519_verify(const Hash32& public_key, ByteView message, ByteView signature);

// The two checks behind ed25519_verify, apart for the tests that compare
// them. The fast one (libsodium) refuses more than the rules do (small-order
// keys and commitments) but accepts only what the full one accepts; the full
// one (OpenSSL) is the rule itself.
bool ed25519_fast_path_accepts(const Hash32& public_key, ByteView message, ByteView signature);
CStatus ed25519_verify_full(const Hash32& public_key, ByteView message, ByteView signature);

}  // namespace ozra::consensus
