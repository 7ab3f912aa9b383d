// Signatures here are made by the real minisign program, so the verifier is checked against the
// format as the signing tool writes it, not against our own idea of it.
#include "updater/minisign.h"

#include "unit/updater/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrix::updater {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// Writes the file's Base64 as one unwrapped line into a sibling .b64 file and returns that text; a
// failed command is recorded, but the test goes on.
std::string base64_of_file(const fs::path& p) {
  fs::path out = p.string() + ".b64";
  std::string cmd = "base64 -w0 '" + p.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(out);
}

// Each test gets its own folder, named by process id and test name, holding the fresh key pairs a
// and b and a small shell script to sign.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("minisign-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make_key("a");
    make_key("b");
    write_file(dir_ / "pkg", "#!/bin/sh\necho installer\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // -W makes the key without a password, so signing later needs no prompt.
  void make_key(const std::string& name) {
    std::string cmd = "minisign -G -W -p '" + (dir_ / (name + ".pub")).string() + "' -s '" +
                      (dir_ / (name + ".key")).string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // -l gives the legacy, non-prehashed form. Its file name differs, so both forms can exist side
  // by side. The trusted comment is fixed, and the tests check it after parsing.
  std::string sign(const std::string& key, const fs::path& file, bool legacy) {
    fs::path sig = file.string() + (legacy ? ".legacy" : "") + ".minisig";
    std::string cmd = std::string("minisign -S -W ") + (legacy ? "-l " : "") + "-s '" +
                      (dir_ / (key + ".key")).string() + "' -m '" + file.string() + "' -x '" + sig.string() +
                      "' -t 'tavrix test' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(sig);
  }

  fs::path dir_;
};

TEST_F(Minisign, AcceptsBothSignatureFormsInEveryEncoding) {
  const std::string data = read_file(dir_ / "pkg");
  const std::string pub_text = read_file(dir_ / "a.pub");
  const std::string pub_b64 = base64_of_file(dir_ / "a.pub");
  ASSERT_EQ(pub_b64.size(), 152u);
  // Both signature forms, each with the key and the signature given as text or as Base64: four
  // parses and checks per form.
  for (bool legacy : {false, true}) {
    const std::string sig_text = sign("a", dir_ / "pkg", legacy);
    write_file(dir_ / "sig", sig_text);
    const std::string sig_b64 = base64_of_file(dir_ / "sig");
    for (const std::string& pub : {pub_text, pub_b64}) {
      for (const std::string& s : {sig_text, sig_b64}) {
        auto key = parse_minisign_public_key(pub);
        ASSERT_TRUE(key.ok()) << key.error();
        auto sig = parse_minisign_signature(s);
        ASSERT_TRUE(sig.ok()) << sig.error();
        // prehashed is true only for the default, non-legacy form.
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "tavrix test");
        auto verdict = verify_minisign(*key, *sig, data);
        EXPECT_TRUE(verdict.ok()) << verdict.error();
      }
    }
  }
}

TEST_F(Minisign, RefusesOtherKeyTamperedDataAndTamperedComment) {
  const std::string data = read_file(dir_ / "pkg");
  auto key_a = parse_minisign_public_key(read_file(dir_ / "a.pub"));
  auto key_b = parse_minisign_public_key(read_file(dir_ / "b.pub"));
  ASSERT_TRUE(key_a.ok() && key_b.ok());
  const std::string sig_text = sign("a", dir_ / "pkg", false);
  auto sig = parse_minisign_signature(sig_text);
  ASSERT_TRUE(sig.ok());

  // A signature made by key a must not verify under key b.
  EXPECT_FALSE(verify_minisign(*key_b, *sig, data).ok());

  std::string tampered = data;
  // Flipping the lowest bit of the last byte makes the data differ from what was signed.
  tampered.back() ^= 1;
  auto r = verify_minisign(*key_a, *sig, tampered);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update signature does not match the package");

  // Only the comment is edited, and the refusal differs from the data mismatch, so the trusted
  // comment is checked on its own.
  auto forged = *sig;
  forged.trusted_comment = "tavrix test, edited";
  r = verify_minisign(*key_a, forged, data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update signature's trusted comment does not match");

  // The same key id with another key's bytes must not pass either.
  auto impostor = *key_b;
  // A matching key id is not enough: the key bytes must still verify the signature.
  impostor.key_id = key_a->key_id;
  EXPECT_FALSE(verify_minisign(impostor, *sig, data).ok());
}

// Each of these texts must be refused by both parsers.
TEST(MinisignParse, RefusesMalformedTexts) {
  for (const char* bad : {"", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR\n",
                          "untrusted comment: x\nAAAA\n"}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
    EXPECT_FALSE(parse_minisign_signature(bad).ok()) << bad;
  }
  // A signature without its trusted comment lines is refused.
  EXPECT_FALSE(parse_minisign_signature(
                   "untrusted comment: x\n"
                   "RUSZC/qmhSy2mcmOCjFrDErHk8a/xkFsFhmw6sjmYscVD1dR5tyjHeVKz2aDNdt2/mqUicn2/smHy63oPFd1ivlCIzI3TosJPAE=\n")
                   .ok());
}

}  // namespace
}  // namespace tavrix::updater
