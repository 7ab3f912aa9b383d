/*
 * Tests the IPC argument readers in shell/args.h on JSON bodies and on a raw-bytes body: required
 * strings, strings taken by move, optional strings, booleans and typed payloads read through a
 * reader function. Every refusal starts with "invalid args `key` for command `name`: " followed by
 * the cause. The tests pin either the full text or just that prefix. body() and bytes() build the
 * two kinds of InvokeBody that every case feeds in.
 */
#include <gtest/gtest.h>

#include "base/payloads.h"
#include "shell/args.h"

namespace tavrix {
namespace {

using nlohmann::json;

// nlohmann::json::parse throws on text that is not JSON, so each case string must be valid JSON.
InvokeBody body(const char* text) {
  InvokeBody b;
  b.json = json::parse(text);
  return b;
}
// A body with is_bytes set; every reader below is expected to refuse it.
InvokeBody bytes() {
  InvokeBody b;
  b.is_bytes = true;
  b.bytes = "\x01\x02";
  return b;
}

const char* const kCmd = "save_downloaded_file_to_downloads";

TEST(Args, RequiredString) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: the value "x"
  } cases[] = {
      {R"({"dataBase64":"x"})", nullptr},
      {R"({"dataBase64":"x","other":1})", nullptr},
      {R"({})", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: command save_downloaded_file_to_downloads missing required key dataBase64"},
      {R"({"dataBase64":null})", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: invalid type: null, expected a string"},
      {R"({"dataBase64":5})", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: invalid type: integer `5`, expected a string"},
      {R"({"dataBase64":true})", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: invalid type: boolean `true`, expected a string"},
      {R"({"database64":"x"})", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: command save_downloaded_file_to_downloads missing required key dataBase64"},
      {R"(["x"])", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: command save_downloaded_file_to_downloads missing required key dataBase64"},
      {R"(null)", "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: command save_downloaded_file_to_downloads missing required key dataBase64"},
  };
  // The table shows that extra keys are ignored and key lookup is case-sensitive ("database64"
  // counts as missing). A top level that is not an object, such as an array or null, is reported
  // as a missing key, not as a type error.
  for (const auto& c : cases) {
    auto r = read_string_arg(body(c.args), kCmd, "dataBase64");
    if (!c.error) {
      ASSERT_TRUE(r) << c.args;
      EXPECT_EQ(*r, "x");
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error) << c.args;
    }
  }
  // A bytes body gets its own cause text, which names the key that was expected.
  auto b = read_string_arg(bytes(), kCmd, "dataBase64");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "invalid args `dataBase64` for command `save_downloaded_file_to_downloads`: expected a value for key dataBase64 but the IPC call used a bytes payload");
}

// Taking the text moves it out of the call; the refusals are those of reading it.
TEST(Args, TakenString) {
  InvokeBody b = body(R"({"fileName":"a","dataBase64":"xyz"})");
  auto taken = take_string_arg(b, kCmd, "dataBase64");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, "xyz");
  // After the take, the key stays present with an empty string, while the other keys are
  // untouched.
  EXPECT_EQ(b.json["dataBase64"], "");
  EXPECT_EQ(b.json["fileName"], "a");
  for (const char* args : {R"({})", R"({"dataBase64":null})", R"({"dataBase64":5})", R"(["x"])"}) {
    InvokeBody refused = body(args);
    auto t = take_string_arg(refused, kCmd, "dataBase64");
    ASSERT_FALSE(t) << args;
    // Each refusal is compared with read_string_arg on a fresh body, so taking and reading must
    // produce the same wording.
    EXPECT_EQ(t.error(), read_string_arg(body(args), kCmd, "dataBase64").error()) << args;
  }
  InvokeBody raw = bytes();
  EXPECT_EQ(take_string_arg(raw, kCmd, "dataBase64").error(), read_string_arg(bytes(), kCmd, "dataBase64").error());
}

TEST(Args, OptionalString) {
  struct Case {
    const char* args;
    bool ok;
    std::optional<std::string> value;
  } cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"fileName":null})", true, std::nullopt},
      {R"({"fileName":"a.txt"})", true, "a.txt"},
      {R"({"file_name":"a.txt"})", true, std::nullopt},
      {R"({"fileName":""})", true, ""},
      {R"({"fileName":5})", false, std::nullopt},
      {R"({"fileName":["a"]})", false, std::nullopt},
      {R"("text")", true, std::nullopt},
  };
  // Absent and null both give nullopt, while an empty string is a present value. A non-object top
  // level such as "text" counts as absent and is not refused, unlike the required reader. Only a
  // wrong-typed value fails.
  for (const auto& c : cases) {
    auto r = read_optional_string_arg(body(c.args), "open_downloads_folder", "fileName");
    ASSERT_EQ(r.ok(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.args;
    } else {
      EXPECT_NE(r.error().find("invalid args `fileName` for command `open_downloads_folder`: invalid type"), std::string::npos);
    }
  }
  // The optional reader still refuses a bytes body instead of treating it as an absent key.
  EXPECT_FALSE(read_optional_string_arg(bytes(), "open_downloads_folder", "fileName"));
}

// Only JSON true and false pass; the string "true", the number 1, null and an absent key are all
// refused.
TEST(Args, Boolean) {
  EXPECT_TRUE(*read_bool_arg(body(R"({"expanded":true})"), "c", "expanded"));
  EXPECT_FALSE(*read_bool_arg(body(R"({"expanded":false})"), "c", "expanded"));
  auto s = read_bool_arg(body(R"({"expanded":"true"})"), "set_messenger_info_expanded", "expanded");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid args `expanded` for command `set_messenger_info_expanded`: invalid type: string \"true\", expected a boolean");
  EXPECT_FALSE(read_bool_arg(body(R"({"expanded":1})"), "c", "expanded"));
  EXPECT_FALSE(read_bool_arg(body(R"({"expanded":null})"), "c", "expanded"));
  EXPECT_FALSE(read_bool_arg(body(R"({})"), "c", "expanded"));
}

TEST(Args, TypedPayloadNamesTheKeyAndTheReadersCause) {
  auto ok = read_payload_arg(body(R"({"payload":{"title":"Hi","body":"x"}})"), "show_desktop_push",
                             "payload", &read_desktop_push_payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, "Hi");
  // The reader accepts a positional array as well as an object, with the title in the first slot.
  auto array_form = read_payload_arg(body(R"({"payload":["Hi",null,null,null,null,null]})"), "show_desktop_push", "payload",
                                     &read_desktop_push_payload);
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->title, "Hi");
  auto missing_field = read_payload_arg(body(R"({"payload":{"body":"x"}})"), "show_desktop_push",
                                        "payload", &read_desktop_push_payload);
  ASSERT_FALSE(missing_field);
  // rfind(prefix, 0) == 0 is a starts-with test: the reader's own cause is appended after the
  // prefix and here must mention the missing title.
  EXPECT_EQ(missing_field.error().rfind("invalid args `payload` for command `show_desktop_push`: ", 0), 0u);
  EXPECT_NE(missing_field.error().find("title"), std::string::npos);
  for (const char* args : {R"({})", R"({"payload":null})", R"({"payload":"x"})"}) {
    auto r = read_payload_arg(body(args), "show_desktop_push", "payload", &read_desktop_push_payload);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().rfind("invalid args `payload` for command `show_desktop_push`: ", 0), 0u) << args;
  }
  EXPECT_FALSE(read_payload_arg(bytes(), "show_desktop_push", "payload", &read_desktop_push_payload));
}

}  // namespace
}  // namespace tavrix
