#pragma once
// Minisign signature verification (Ed25519, legacy and BLAKE2b-prehashed forms, and the global
// signature over the trusted comment). Update packages are checked with this before anything is
// written out or started.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrix::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key either as the text of a minisign public-key file, as the Base64 of that whole
// text (the form the configuration carries), or as the bare Base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Accepts the text of a .minisig file or the Base64 of that whole text (the form update
// manifests carry).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::string_view data);

}  // namespace tavrix::updater
