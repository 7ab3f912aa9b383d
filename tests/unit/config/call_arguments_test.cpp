#include "config/call_arguments.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <variant>

#include "config/access.h"

namespace tavrix {
namespace {

using nlohmann::json;

json plain_parse(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

// The text handed over in pieces of `piece` bytes.
json take_in_pieces(const std::string& text, std::size_t piece, std::size_t* capacity = nullptr) {
  CallArgumentsText arguments("cmd", true, text.size());
  for (std::size_t at = 0; at < text.size(); at += piece) {
    auto refused = arguments.append(std::string_view(text).substr(at, piece));
    EXPECT_FALSE(refused) << *refused;
  }
  json value = arguments.take_json();
  if (capacity && value.is_object() && value.contains("dataBase64") && value["dataBase64"].is_string())
    *capacity = value["dataBase64"].get_ref<const std::string&>().capacity();
  return value;
}

std::string big(std::size_t n, char c = 'Q') { return std::string(n, c); }

// Whatever the pieces, the value is the one the whole text parses to: the large member moved into
// it changes nothing a reader can see, for valid and invalid texts alike.
TEST(CallArguments, ParsesAsTheWholeTextWould) {
  const std::string b64 = big(200000);
  const std::vector<std::string> texts = {
      R"({"fileName":"a.bin","dataBase64":")" + b64 + R"("})",
      R"({"dataBase64":")" + b64 + R"(","fileName":null})",
      R"( { "fileName" : "a" , "dataBase64" : ")" + b64 + "\" } \n",
      // Escapes inside the large member, a key written with an escape.
      R"({"data\u0042ase64":")" + b64 + R"(\n\"\\\/\b\f\r\t\u00e9\u20AC\ud83d\ude00\u0000x"})",
      // Text that is not ASCII, as UTF-8.
      R"({"dataBase64":")" + b64 + "\xD1\x8F\xE2\x82\xAC\xF0\x9F\x98\x80" + R"("})",
      // Equal keys: the last one wins, whichever of them is large.
      R"({"dataBase64":")" + b64 + R"(","dataBase64":"small"})",
      R"({"dataBase64":"small","dataBase64":")" + b64 + R"("})",
      R"({"dataBase64":")" + b64 + R"(","x":{"dataBase64":"inner"},"y":[1,2,{"a":"b"}]})",
      // The large string is not a member of the top-level object.
      R"({"x":{"dataBase64":")" + b64 + R"("}})",
      R"([")" + b64 + R"("])",
      "\"" + b64 + "\"",
      // Not JSON: inside the large member, around it, after it.
      R"({"dataBase64":")" + b64 + "\x01" + R"("})",
      R"({"dataBase64":")" + b64 + R"(\x"})",
      R"({"dataBase64":")" + b64 + R"(\u12"})",
      R"({"dataBase64":")" + b64 + R"(\ud83d"})",
      R"({"dataBase64":")" + b64 + R"(\ude00"})",
      R"({"dataBase64":")" + b64 + "\xC0\xAF" + R"("})",
      R"({"dataBase64":")" + b64 + "\xED\xA0\x80" + R"("})",
      R"({"dataBase64":")" + b64 + "\xE2\x82" + R"("})",
      R"({"dataBase64":")" + b64 + R"(" "fileName":"a"})",
      R"({"dataBase64":")" + b64 + R"("})" + "x",
      R"({"dataBase64":")" + b64 + R"("}{"a":"b"})",
      R"({"dataBase64" ")" + b64 + R"("})",
      R"({"a":tru")" + b64 + R"("})",
      R"({"dataBase64":")" + b64,
      "",
      "{}",
      R"({"fileName":"a","dataBase64":"eA=="})",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const json expected = plain_parse(texts[i]);
    for (std::size_t piece : {texts[i].size() + 1, std::size_t{4096}, std::size_t{7}}) {
      EXPECT_EQ(take_in_pieces(texts[i], piece), expected) << "text " << i << " in pieces of " << piece;
    }
  }
}

// The bulk is not copied: the member's text is the very buffer the pieces were appended to.
TEST(CallArguments, MovesTheLargeMemberInsteadOfCopyingIt) {
  const std::string text = R"({"fileName":"a.bin","dataBase64":")" + big(1 << 20) + R"("})";
  std::size_t capacity = 0;
  json value = take_in_pieces(text, 65536, &capacity);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["dataBase64"].get_ref<const std::string&>().size(), std::size_t{1} << 20);
  EXPECT_GE(capacity, text.size());
  EXPECT_EQ(value["fileName"], "a.bin");
}

TEST(CallArguments, FollowsTheTopLevelStringMembers) {
  JsonShape shape;
  const std::string text = R"({"a":"xy","b":{"c":"long long long"},"d":"xyz",  "e" : [ "longest of all" ]})";
  // Byte by byte: the state crosses every boundary.
  for (char c : text) shape.feed(std::string_view(&c, 1));
  ASSERT_TRUE(shape.longest_string());
  const auto& m = *shape.longest_string();
  EXPECT_EQ(text.substr(m.key.begin, m.key.size()), "d");
  EXPECT_EQ(text.substr(m.value.begin, m.value.size()), "xyz");
  EXPECT_EQ(m.ordinal, 2u);
  EXPECT_EQ(shape.deepest(), 2u);
}

// The limits are judged as the text grows: the piece that breaks one is refused, and the text is
// dropped and takes nothing more.
TEST(CallArguments, RefusesThePieceThatBreaksALimit) {
  // At the deepest nesting allowed: the object and 127 arrays in it.
  const std::string deep_text = "{\"a\":" + std::string(kMaxCallJsonDepth - 1, '[');
  {
    CallArgumentsText arguments("plugin:event|emit", true, 0);
    EXPECT_FALSE(arguments.append(deep_text));
    EXPECT_EQ(arguments.append("[").value_or(""), body_too_deep_text("plugin:event|emit"));
    EXPECT_EQ(arguments.size(), 0u);
    EXPECT_EQ(arguments.append("1").value_or(""), body_too_deep_text("plugin:event|emit"));
  }
  {
    // A byte payload's Base64 has no nesting.
    CallArgumentsText arguments("cmd", false, 0);
    EXPECT_FALSE(arguments.append(deep_text + "["));
  }
  {
    // Address space only: the pages are never touched, as the size alone refuses the piece.
    const std::size_t span = kMaxCallBodyBytes + 1;
    void* region = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const std::string_view all(static_cast<const char*>(region), span);
    CallArgumentsText arguments("save_downloaded_file_to_downloads", true, span);
    EXPECT_FALSE(arguments.append("{\"dataBase64\":\""));
    EXPECT_EQ(arguments.append(all.substr(0, kMaxCallBodyBytes - 14)).value_or("taken"),
              body_too_large_text("save_downloaded_file_to_downloads"));
    CallArgumentsText exact("cmd", false, 0);
    EXPECT_FALSE(exact.append("x"));
    EXPECT_EQ(exact.append(all.substr(0, kMaxCallBodyBytes)).value_or("taken"), body_too_large_text("cmd"));
    ::munmap(region, span);
  }
}

// What a page announces sets nothing aside, and memory that cannot be had refuses the call
// instead of ending the client: in a child whose address space ends 256 MiB above what it uses,
// a byte payload announced at the largest size grows piece by piece until it no longer fits.
// The child's work: exits 0 when the refusal came with its text and the text was dropped, 1 for
// another refusal, 2 when everything fitted, 3 when the limit could not be set.
[[noreturn]] void grow_until_no_memory_is_left() {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{used + 256 * kMiB, used + 256 * kMiB};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
  const std::string command = "save_downloaded_file_to_downloads";
  CallArgumentsText arguments(command, false, kMaxCallBodyBytes);
  const std::string piece(kMiB, 'Q');
  while (arguments.size() + piece.size() <= kMaxCallBodyBytes) {
    if (auto refused = arguments.append(piece)) {
      const bool right = *refused == no_memory_for_arguments_text(command) && arguments.size() == 0 &&
                         arguments.append("QQQQ") == refused;
      ::_exit(right ? 0 : 1);
    }
  }
  ::_exit(2);
}

TEST(CallArguments, MemoryThatCannotBeHadRefusesTheCallAndTheProcessLivesOn) {
  EXPECT_EXIT(grow_until_no_memory_is_left(), ::testing::ExitedWithCode(0), "");
}

// Whatever becomes a tree (all but the longest string member of the top-level object) is judged
// against the small limit as the pieces come: refused at the piece that takes it above the limit.
TEST(CallArguments, BoundsWhatBecomesATree) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kPiece = 256 * 1024;
  // Texts of tens of megabytes, each written once: the parts in turn, a number standing for as
  // many characters of filling.
  using Part = std::variant<const char*, std::size_t>;
  auto text_of = [](std::initializer_list<Part> parts) {
    return [parts = std::vector<Part>(parts)] {
      std::string text;
      for (const auto& part : parts)
        if (auto* n = std::get_if<std::size_t>(&part)) text.append(*n, 'Q');
        else text.append(std::get<const char*>(part));
      return text;
    };
  };
  auto zeros = [] {
    std::string text = "{\"a\":[0";
    text.reserve(65 * kMiB + 8);
    while (text.size() < 65 * kMiB) text += ",0";
    return text + "]}";
  };
  // Made one at a time: together they would hold most of a gigabyte.
  struct Case {
    const char* name;
    std::function<std::string()> make;
    bool is_json;
    std::optional<std::size_t> refused_at;  // the byte whose piece is refused
  };
  // `{"d":"` + 1 MiB + `","e":["` + nested + `"]}`: 17 bytes and the nested text lie outside the
  // long member.
  const std::vector<Case> cases = {
      {"a long member and a small rest", text_of({"{\"name\":\"a.bin\",\"data\":\"", 70 * kMiB, "\"}"}), true,
       std::nullopt},
      {"an array of numbers", zeros, true, kMaxCallTreeBytes + 1},
      {"outside the long member, at the limit",
       text_of({"{\"d\":\"", kMiB, "\",\"e\":[\"", kMaxCallTreeBytes - 17, "\"]}"}), true, std::nullopt},
      {"outside the long member, one byte above",
       text_of({"{\"d\":\"", kMiB, "\",\"e\":[\"", kMaxCallTreeBytes - 16, "\"]}"}), true,
       kMiB + kMaxCallTreeBytes + 1},
      {"a long text not in the top-level object", text_of({"{\"x\":{\"d\":\"", 65 * kMiB, "\"}}"}), true,
       kMaxCallTreeBytes + 1},
      {"two long members: the shorter is in the tree",
       text_of({"{\"a\":\"", 40 * kMiB, "\",\"b\":\"", 20 * kMiB, "\"}"}), true, std::nullopt},
      {"two long members above the limit each",
       text_of({"{\"a\":\"", 65 * kMiB, "\",\"b\":\"", 65 * kMiB, "\"}"}), true, 65 * kMiB + kMaxCallTreeBytes + 1},
      {"a byte payload's Base64 is no tree", text_of({"", 65 * kMiB, ""}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = c.make();
    CallArgumentsText arguments("plugin:app|version", c.is_json, text.size());
    std::optional<std::size_t> refused_piece;
    for (std::size_t at = 0; at < text.size() && !refused_piece; at += kPiece) {
      auto refusal = arguments.append(std::string_view(text).substr(at, kPiece));
      if (!refusal) continue;
      refused_piece = at / kPiece;
      EXPECT_EQ(*refusal, tree_too_large_text("plugin:app|version")) << c.name;
      EXPECT_EQ(arguments.size(), 0u) << c.name << ": nothing of it is kept";
    }
    if (c.refused_at) {
      EXPECT_EQ(refused_piece, (*c.refused_at - 1) / kPiece) << c.name;
    } else {
      EXPECT_FALSE(refused_piece) << c.name;
      EXPECT_EQ(arguments.size(), text.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrix
