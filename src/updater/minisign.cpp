/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium. Both
 * parsers pass the text through unwrap_file_text, which accepts either the file itself or a Base64
 * of the whole file. They then split it with lines_of and decode its Base64 lines with decode_b64.
 * verify_minisign needs matching key ids, then checks the package signature and then the global
 * signature that binds the trusted comment to it.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrix::updater {
namespace {

bool sodium_ready() {
  // sodium_init returns 1 when already started and -1 on failure, so only a negative result
  // counts. The static local makes the call happen once, even across threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lenient Base64 (standard alphabet, padding optional): these texts come from files people copy
// around, so a missing trailing "=" should not turn a good key away. Strictness lives in the
// signature check itself.
bool decode_b64(std::string_view in, std::vector<std::uint8_t>& out) {
  if (!sodium_ready()) return false;
  // Decoded bytes are never more than the Base64 characters, so in.size() bytes are room enough.
  out.assign(in.size(), 0);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    // The padded attempt failed, so the buffer is cleared and the text is decoded again without
    // padding, which lets "AB" pass as well as "AB==".
    out.assign(in.size(), 0);
    if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), "\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
      return false;
  }
  // Decoding stops at the first character it does not accept, and anything left after that rejects
  // the whole text.
  if (end != in.data() + in.size()) return false;
  out.resize(len);
  return true;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // For "a\nb\n" this yields "a", "b" and a final empty line, which the loop below drops.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
  return lines;
}

// A configured key or a manifest signature is often the Base64 of the whole file; unwrap it when
// the text itself does not look like the file.
std::string unwrap_file_text(std::string_view text) {
  std::string_view t = trim_line(text);
  // The text already starts like a minisign file and is kept as given.
  if (t.rfind("untrusted comment:", 0) == 0) return std::string(text);
  std::vector<std::uint8_t> bytes;
  if (decode_b64(t, bytes)) {
    std::string decoded(bytes.begin(), bytes.end());
    if (decoded.rfind("untrusted comment:", 0) == 0) return decoded;
  }
  return std::string(text);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const std::string file = unwrap_file_text(text);
  std::vector<std::string_view> lines = lines_of(file);
  std::string_view key_line;
  // A file with a comment line takes its key from the second line and ignores any lines after it.
  // A single line is taken as the bare key.
  if (lines.size() >= 2 && lines[0].rfind("untrusted comment:", 0) == 0) {
    key_line = trim_line(lines[1]);
  } else if (lines.size() == 1) {
    key_line = trim_line(lines[0]);
  } else {
    return make_error("invalid updater public key: not a minisign public key");
  }
  std::vector<std::uint8_t> raw;
  // 42 bytes: two algorithm bytes, an 8-byte key id and the 32-byte key, as the copies below take
  // them.
  if (!decode_b64(key_line, raw) || raw.size() != 42)
    return make_error("invalid updater public key: not a minisign public key");
  if (raw[0] != 'E' || raw[1] != 'd')
    return make_error("invalid updater public key: unsupported signature algorithm");
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::string file = unwrap_file_text(text);
  std::vector<std::string_view> lines = lines_of(file);
  // Exactly four lines must remain once trailing blank lines are dropped: comment, signature,
  // trusted comment and global signature.
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0)
    return make_error("invalid update signature: not a minisign signature");
  std::vector<std::uint8_t> raw;
  // 74 bytes: two algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (!decode_b64(trim_line(lines[1]), raw) || raw.size() != 74)
    return make_error("invalid update signature: not a minisign signature");
  MinisignSignature sig;
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return make_error("invalid update signature: unsupported signature algorithm");
  }
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].substr(0, kTrusted.size()) != kTrusted)
    return make_error("invalid update signature: missing trusted comment");
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::vector<std::uint8_t> global;
  if (!decode_b64(trim_line(lines[3]), global) || global.size() != 64)
    return make_error("invalid update signature: malformed trusted comment signature");
  std::copy(global.begin(), global.end(), sig.global_signature.begin());
  return sig;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::string_view data) {
  if (!sodium_ready()) return make_error("signature check unavailable: libsodium failed to start");
  // Checked before any cryptography, so a package signed with another key gets its own message.
  if (key.key_id != sig.key_id)
    return make_error("update signature was made with another key than the configured one");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    // The prehashed form verifies the signature over libsodium's generic-hash digest at its
    // largest size instead of over the package.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return make_error("update signature does not match the package");
  // The global signature covers the signature bytes followed by the trusted comment, so changing
  // either one makes it fail.
  std::vector<unsigned char> global_msg(sig.signature.begin(), sig.signature.end());
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                  key.key.data()) != 0)
    return make_error("update signature's trusted comment does not match");
  return {};
}

}  // namespace tavrix::updater
