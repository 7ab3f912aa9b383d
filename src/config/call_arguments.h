#pragma once
// A call's arguments text that arrives in pieces. The channel script sends a large body so, one
// piece at a time, and the native side appends each piece as it comes: the event loop is held for
// one piece, never for the whole body. The limits of access.h are judged as the text grows, so a
// body that breaks one is refused at the piece that breaks it and dropped. The parse at the end
// makes no second whole copy of the body's bulk (a downloaded file's Base64): the longest string
// member of the top-level object is moved into the parsed value, not copied. That member alone
// may take the large limit; the rest of a JSON body, which becomes a tree, has the small one.
// Standard C++.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrix {

// Follows a JSON text piece by piece: the nesting of the brackets outside strings, and the string
// members of the top-level object. The text need not be valid JSON; nothing is copied.
class JsonShape {
 public:
  void feed(std::string_view piece);
  // The deepest nesting of arrays and objects met so far.
  std::size_t deepest() const { return deepest_; }

  // Offsets into the whole text fed so far: the characters between a string's quotes.
  struct Span {
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
  };
  struct StringMember {
    Span key, value;
    std::size_t ordinal = 0;  // how many members of the top-level object precede it
  };
  // The longest string value among the members of the top-level object, if there is one.
  const std::optional<StringMember>& longest_string() const { return longest_; }
  // The length of the longest such value so far, the one still open at the end of the text
  // included: it never shrinks as more text comes, so what lies outside it only ever grows.
  std::size_t longest_string_size() const;

 private:
  enum class Expect { nothing, key, value };
  enum class Role { other, key, value };
  std::size_t offset_ = 0;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool started_ = false;      // the first byte that is not white space has been seen
  bool top_object_ = false;   // and it opened an object
  Expect expect_ = Expect::nothing;
  Role role_ = Role::other;
  std::size_t string_begin_ = 0;
  std::size_t members_ = 0;
  Span key_;
  std::optional<StringMember> longest_;
};

class CallArgumentsText {
 public:
  // Nothing is set aside for the `expected_size` the page announced: the storage grows with what
  // has arrived, doubling but never past the announced size while the text stays within it, so
  // that an announcement alone costs nothing and an honest one ends in one allocation of its size.
  // A text that is not JSON (a byte payload's Base64) has only a size limit.
  CallArgumentsText(std::string command, bool is_json, std::size_t expected_size);

  // Appends one piece. nullopt: taken. Otherwise the refusal text of the limit the text now
  // breaks, or of the memory that could not be had for it; the text is dropped then and takes no
  // further piece.
  std::optional<std::string> append(std::string_view piece);
  std::size_t size() const { return text_.size(); }

  // The arguments as JSON: the value nlohmann::json::parse gives for the whole text, null when it
  // is not JSON. Leaves this object empty.
  nlohmann::json take_json();
  std::string take_text();

 private:
  void grow_for(std::size_t more);

  std::string command_;
  bool is_json_;
  std::size_t expected_size_;
  std::optional<std::string> refusal_;
  std::string text_;
  JsonShape shape_;
};

// The JSON value of `text`, or null when it is not JSON, with the longest top-level string member
// `member` (as JsonShape found it in this very text) moved out of the text rather than copied.
// `text` is consumed.
nlohmann::json parse_moving_member(std::string text, const JsonShape::StringMember& member);

}  // namespace tavrix
