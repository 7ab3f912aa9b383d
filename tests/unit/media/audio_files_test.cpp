/*
 * Checks how desktop audio files in the recordings folder are typed, read and deleted. The mime
 * table is tested on its own. The AudioFiles fixture makes a data folder with an audio-recordings
 * folder inside a temporary folder, writes files there with put, and hands the data folder to
 * read_desktop_audio_file and delete_desktop_audio_file as the resolved local folder. The tests
 * pin the exact error texts, that a successful read consumes its file, that refused or failed
 * calls leave the disk as it was, and that paths are trimmed and must stay inside the recordings
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/base64.h"
#include "media/audio_files.h"
#include "unit/media/private_mounts.h"
#include "unit/media/temp_folder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// Extensions match without regard to case. A name with no usable extension falls back to
// audio/wav: no extension, a lone trailing dot, a leading-dot name such as .wav, the empty path,
// or a name with a non-UTF-8 byte. Any other extension is refused, including .exe after .wav and
// the longer WAVE.
TEST(AudioMimeForPath, Table) {
  struct Case {
    const char* path;
    const char* mime;  // nullptr: refused
  } cases[] = {
      {"/r/memo.WAV", "audio/wav"}, {"/r/memo.wav", "audio/wav"},  {"/r/a.webm", "audio/webm"},
      {"/r/memo.M4A", "audio/mp4"}, {"/r/memo.mp3", "audio/mpeg"}, {"/r/x.Ogg", "audio/ogg"},
      {"/r/memo", "audio/wav"},     {"/r/memo.", "audio/wav"},     {"/r/.wav", "audio/wav"},
      {"/r/.hidden.mp3", "audio/mpeg"}, {"", "audio/wav"},         {"/r/bad\xff.txt", "audio/wav"},
      {"/r/notes.txt", nullptr},    {"/r/a.wav.exe", nullptr},     {"/r/a.WAVE", nullptr},
  };
  for (const auto& c : cases) {
    auto mime = audio_mime_for_path(c.path);
    if (c.mime) {
      ASSERT_TRUE(mime.ok()) << c.path;
      EXPECT_EQ(*mime, c.mime) << c.path;
    } else {
      ASSERT_FALSE(mime.ok()) << c.path;
      EXPECT_EQ(mime.error(), "unsupported audio file");
    }
  }
}

// Each test gets its own temporary folder, and the constructor creates the recordings folder so
// put can write straight into it.
class AudioFiles : public ::testing::Test {
 protected:
  AudioFiles() { fs::create_directories(folder()); }
  fs::path data() const { return temp.path() / "com.tavrix.desktop"; }
  fs::path folder() const { return data() / "audio-recordings"; }
  // The folder is wrapped as a Result so that tests can also hand the functions a failed lookup,
  // built with make_error.
  Result<fs::path> local() const { return data(); }
  // Writes the content byte for byte, so embedded zero bytes survive, and returns the full path
  // for the calls under test.
  fs::path put(const std::string& name, const std::string& content) const {
    const auto path = folder() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing::TempFolder temp;
};

// The path is given with surrounding spaces and a newline, which are trimmed before use. The
// expected text is the base64 of the seven bytes written: 7 bytes make ceil(7/3) = 3 groups of 4
// characters, so 12 characters. The read removes the file, so the second read meets a missing file
// and reports the system's error text.
TEST_F(AudioFiles, ReadHandsTheFileOverOnce) {
  const auto path = put("memo.WAV", std::string("RIFF\0\x01\xff", 7));
  auto file = read_desktop_audio_file("  " + path.string() + " \n", local());
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->name, "memo.WAV");
  EXPECT_EQ(file->mime_type, "audio/wav");
  EXPECT_EQ(file->data_base64, "UklGRgAB/w==");
  EXPECT_EQ(file->size, 7u);
  EXPECT_FALSE(fs::exists(path));
  auto again = read_desktop_audio_file(path.string(), local());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "failed to read audio metadata: No such file or directory (os error 2)");
}

TEST_F(AudioFiles, ReadEdgeCases) {
  // A file with no extension and no bytes still reads as audio/wav with empty data, and it is
  // consumed like any other.
  const auto empty = put("empty", "");
  auto e = read_desktop_audio_file(empty.string(), local());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->data_base64, "");
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->mime_type, "audio/wav");
  EXPECT_FALSE(fs::exists(empty));

  const auto two = put("two.mp3", "ab");
  // Two bytes make one base64 group of four characters, the last of them padding.
  EXPECT_EQ(read_desktop_audio_file(two.string(), local())->data_base64, "YWI=");

  // A folder named like a recording is refused as not a file and is left in place.
  fs::create_directories(folder() / "dir.wav");
  EXPECT_EQ(read_desktop_audio_file((folder() / "dir.wav").string(), local()).error(),
            "audio path is not a file");
  EXPECT_TRUE(fs::exists(folder() / "dir.wav"));

  // A refused extension stops both read and delete before the file is touched.
  const auto notes = put("notes.txt", "x");
  EXPECT_EQ(read_desktop_audio_file(notes.string(), local()).error(), "unsupported audio file");
  EXPECT_EQ(delete_desktop_audio_file(notes.string(), local()).error(), "unsupported audio file");
  EXPECT_TRUE(fs::exists(notes));
}

// resize_file fills the files with zeros up to the given size, so the limit is tested without
// writing its bytes. A file one byte over is refused and kept. A file exactly at the limit is read
// whole, and its base64 length is ceil(limit/3)*4, which (limit+2)/3*4 computes in integers.
TEST_F(AudioFiles, SizeLimitIsInclusive) {
  const auto exact = folder() / "exact.wav";
  const auto over = folder() / "over.wav";
  fs::resize_file(put("exact.wav", ""), kAudioFileSizeLimit);
  fs::resize_file(put("over.wav", ""), kAudioFileSizeLimit + 1);
  EXPECT_EQ(read_desktop_audio_file(over.string(), local()).error(), "audio file is too large");
  EXPECT_TRUE(fs::exists(over));
  auto read = read_desktop_audio_file(exact.string(), local());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size, kAudioFileSizeLimit);
  EXPECT_EQ(read->data_base64.size(), (kAudioFileSizeLimit + 2) / 3 * 4);
}

// Deleting a missing file counts as success, even when its parent folder does not exist. Only a
// real removal failure is an error, here a folder in the file's place, and that folder stays.
TEST_F(AudioFiles, DeleteRemovesFilesAndAcceptsMissingOnes) {
  const auto plain = put("plain", "x");
  EXPECT_TRUE(delete_desktop_audio_file(plain.string(), local()).ok());
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_TRUE(delete_desktop_audio_file((folder() / "never.wav").string(), local()).ok());
  EXPECT_TRUE(delete_desktop_audio_file((folder() / "no" / "such.wav").string(), local()).ok());
  fs::create_directories(folder() / "empty.wav");
  EXPECT_EQ(delete_desktop_audio_file((folder() / "empty.wav").string(), local()).error(),
            "failed to delete audio file: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(folder() / "empty.wav"));
}

// Four ways out are tried: an absolute path elsewhere, a .. climb above the data folder, a symlink
// inside the folder that points outside, and a bare relative name. Read and delete must refuse
// each with the same text and leave the linked file untouched.
TEST_F(AudioFiles, PathsOutsideTheRecordingsFolderAreRefused) {
  testing::TempFolder outside;
  const auto victim = outside.path() / "keep.wav";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, folder() / "link.wav");
  const std::string cases[] = {victim.string(), (folder() / ".." / ".." / "x.wav").string(),
                               (folder() / "link.wav").string(), "keep.wav"};
  for (const auto& c : cases) {
    EXPECT_EQ(read_desktop_audio_file(c, local()).error(), "audio path is outside the recordings folder") << c;
    EXPECT_EQ(delete_desktop_audio_file(c, local()).error(), "audio path is outside the recordings folder") << c;
  }
  EXPECT_TRUE(fs::exists(victim));
  // When the local folder cannot be resolved, its error is returned as is.
  EXPECT_EQ(read_desktop_audio_file(victim.string(), make_error("unresolvable")).error(), "unresolvable");
}

// The page's bridge sends an empty path when the page gives none: it names no file anywhere, so
// it fails as a missing file does, whatever lies in the working folder.
TEST_F(AudioFiles, AnEmptyPathIsAMissingFile) {
  // Both the empty text and whitespace alone trim to nothing, and delete treats that as a missing
  // file and succeeds.
  for (const char* text : {"", " \t "}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    EXPECT_EQ(read_desktop_audio_file(text, local()).error(),
              "failed to read audio metadata: No such file or directory (os error 2)");
    EXPECT_TRUE(delete_desktop_audio_file(text, local()).ok());
  }
}

// A file whose contents differ from the size the file system reported a moment before: a file
// of the kernel's own bound over a recording, as a file that shrinks or grows between the two
// reads looks. The answer's size is that of the bytes it carries.
TEST_F(AudioFiles, SizeIsTheLengthOfTheBytesHandedOver) {
  // Needs a private mount namespace; the test is skipped where mounting is not permitted.
  TAVRIX_REQUIRE_PRIVATE_MOUNTS();
  struct Case {
    const char* source;
    const char* why;
  } cases[] = {
      {"/sys/devices/system/cpu/online", "reported as a whole page, holds a few bytes"},
      {"/proc/version", "reported as empty, holds a line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Reads the kernel file directly first, to learn the bytes the recording must carry and to
    // confirm that its reported size really differs from them.
    std::ifstream in(c.source, std::ios::binary);
    std::stringstream held;
    held << in.rdbuf();
    ASSERT_FALSE(held.str().empty());
    ASSERT_NE(fs::file_size(c.source), held.str().size()) << c.why;
    // An empty file is created first because a bind mount needs an existing target. The mount is
    // undone when bound goes out of scope at the end of each pass.
    const auto path = put("kernel.wav", "");
    testing::ScopedMount bound(c.source, path, nullptr, MS_BIND);
    ASSERT_TRUE(bound.mounted()) << bound.error();
    auto file = read_desktop_audio_file(path.string(), local());
    ASSERT_TRUE(file.ok()) << file.error();
    auto bytes = base64_decode(file->data_base64);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, held.str());
    EXPECT_EQ(file->size, bytes->size());
  }
}

// The separators at a path's end do not hide its last component: its extension decides, and the
// disk answers for the path as it was given.
TEST_F(AudioFiles, APathEndingInASeparatorKeepsItsLastComponent) {
  // Each case is read and then deleted, and the expected texts show whether the call reached the
  // disk. memo.wav/ is passed on, and the system refuses a trailing separator after a file name;
  // in memo.wav// the trailing space is trimmed first. plain has no extension, so it passes as
  // audio/wav and then fails as a directory. missing.wav/ deletes as a missing file. Names ending
  // in .txt or .TXT are refused before the disk, even under folder.wav.
  put("memo.wav", "RIFF");
  put("memo.txt", "text");
  fs::create_directories(folder() / "folder.wav");
  fs::create_directories(folder() / "plain");
  const std::string not_a_directory = "Not a directory (os error 20)";
  const std::string is_a_directory = "Is a directory (os error 21)";
  struct Case { std::string given, read_error; std::optional<std::string> delete_error; };
  const Case cases[] = {
      {"memo.wav/", "failed to read audio metadata: " + not_a_directory,
       "failed to delete audio file: " + not_a_directory},
      {"memo.wav// ", "failed to read audio metadata: " + not_a_directory,
       "failed to delete audio file: " + not_a_directory},
      {"folder.wav/", "audio path is not a file", "failed to delete audio file: " + is_a_directory},
      {"plain/", "audio path is not a file", "failed to delete audio file: " + is_a_directory},
      {"missing.wav/", "failed to read audio metadata: No such file or directory (os error 2)", std::nullopt},
      {"memo.txt/", "unsupported audio file", "unsupported audio file"},
      {"memo.TXT//", "unsupported audio file", "unsupported audio file"},
      {"folder.wav/memo.txt/", "unsupported audio file", "unsupported audio file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string path = (folder() / c.given).string();
    EXPECT_EQ(read_desktop_audio_file(path, local()).error(), c.read_error);
    const auto deleted = delete_desktop_audio_file(path, local());
    // Maps success to nullopt, so a case can expect either success or an exact error text.
    EXPECT_EQ(deleted.ok() ? std::nullopt : std::optional<std::string>(deleted.error()), c.delete_error);
  }
  // After all the calls every prepared entry is still there, so none of the failures removed
  // anything.
  EXPECT_TRUE(fs::is_regular_file(folder() / "memo.wav"));
  EXPECT_TRUE(fs::is_regular_file(folder() / "memo.txt"));
  EXPECT_TRUE(fs::is_directory(folder() / "folder.wav"));
  EXPECT_TRUE(fs::is_directory(folder() / "plain"));
  EXPECT_FALSE(fs::exists(folder() / "missing.wav"));
  // The folder itself, given with its separator, is still not inside it.
  EXPECT_EQ(read_desktop_audio_file(folder().string() + "/", local()).error(),
            "audio path is outside the recordings folder");
}

}  // namespace
}  // namespace tavrix
