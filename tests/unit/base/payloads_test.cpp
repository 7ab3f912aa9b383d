/*
 * Checks the readers that turn parsed JSON arguments into desktop payload structs, and the writers
 * that turn result structs into JSON text. A reader accepts an object keyed by field name or an
 * array holding the fields in order, and refuses anything else with an exact message. The helpers
 * below flatten each read result into one line, so a table of cases can compare plain text. The
 * writer tests fix key names, key order, null for absent optionals and string escaping.
 */
#include "base/payloads.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

using nlohmann::json;

// An error becomes "error: " plus its text. Otherwise every field is listed, with strings in
// quotes and none for absent optionals, so an absent body and an empty one stay distinct.
std::string push_text(const Result<DesktopPushPayload>& r) {
  if (!r) return "error: " + r.error();
  // Values are quoted without escaping; they are only compared against the expected text.
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  // force has three states: none when absent or null, and otherwise true or false.
  std::string force = r->force ? (*r->force ? "true" : "false") : "none";
  return "title=\"" + r->title + "\" body=" + opt(r->body) + " href=" + opt(r->href) + " tag=" + opt(r->tag) +
         " kind=" + opt(r->kind) + " force=" + force;
}

// Uses the same scheme as push_text. maxDuration is printed as decimal digits, so the bounds 0 and
// 4294967295 are compared literally.
std::string recording_text(const Result<DesktopVoiceRecordingConfig>& r) {
  if (!r) return "error: " + r.error();
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  return "outputPath=\"" + r->outputPath + "\" format=" + opt(r->format) + " quality=" + opt(r->quality) +
         " maxDuration=" + (r->maxDuration ? std::to_string(*r->maxDuration) : "none");
}

std::string join_text(const Result<DesktopLiveKitJoinPayload>& r) {
  if (!r) return "error: " + r.error();
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  std::string muted = r->muted ? (*r->muted ? "true" : "false") : "none";
  return "url=\"" + r->url + "\" token=\"" + r->token + "\" muted=" + muted + " microphone_id=" +
         opt(r->microphone_id) + " speaker_id=" + opt(r->speaker_id);
}

// Payload JSON texts are parsed as the dispatcher parses the args, then read.
TEST(PayloadReaders, EdgeCases) {
  // Each case parses its text first and passes it to the reader chosen by the letter. The result
  // is then flattened by the matching helper above.
  struct Case {
    char which;  // p: push payload, r: recording config, j: join payload
    const char* json_text;
    std::string expected;
  };
  // In object form, unknown keys and keys differing only in case, such as "Title", are ignored.
  // Null counts as absent for an optional field but is refused for a required string. None of
  // these cases coerce a type: "true" and 1 are not booleans, and 5 is not a string. In array form
  // the fields come in order, with null for absent ones, and all must be present. Any other JSON
  // value is refused with a message naming the struct.
  const Case cases[] = {
      // push payload: object form
      {'p', R"({})", "error: missing field `title`"},
      {'p', R"({"title":null})", "error: invalid type: null, expected a string"},
      {'p', R"({"title":"T","extra":[1,2],"Title":5})",
       R"(title="T" body=none href=none tag=none kind=none force=none)"},
      {'p', R"({"title":5,"body":6})", "error: invalid type: integer `6`, expected a string"},
      {'p', R"({"title":"","body":null,"force":null})",
       R"(title="" body=none href=none tag=none kind=none force=none)"},
      {'p', R"({"title":"a","body":"b","href":"h","tag":"t","kind":"k","force":true})",
       R"(title="a" body="b" href="h" tag="t" kind="k" force=true)"},
      {'p', R"({"title":"a","force":"true"})", R"(error: invalid type: string "true", expected a boolean)"},
      {'p', R"({"title":"a","force":1})", "error: invalid type: integer `1`, expected a boolean"},
      {'p', R"({"title":[]})", "error: invalid type: sequence, expected a string"},
      {'p', R"({"title":{}})", "error: invalid type: map, expected a string"},
      {'p', R"({"title":-2.5})", "error: invalid type: floating point `-2.5`, expected a string"},
      {'p', R"({"title":false})", "error: invalid type: boolean `false`, expected a string"},
      // A key given twice in the text: the parsed object keeps the last one.
      {'p', R"({"title":"first","title":"second"})",
       R"(title="second" body=none href=none tag=none kind=none force=none)"},
      // push payload: array form and other values
      {'p', R"(["T",null,null,null,null,true])", R"(title="T" body=none href=none tag=none kind=none force=true)"},
      {'p', R"(["T"])", "error: invalid length 1, expected struct DesktopPushPayload with 6 elements"},
      {'p', R"([])", "error: invalid length 0, expected struct DesktopPushPayload with 6 elements"},
      {'p', R"(["T",null,null,null,null,true,"x"])", "error: invalid length 7, expected fewer elements in array"},
      {'p', R"(["T",null,null,null,null,"x","y"])", R"(error: invalid type: string "x", expected a boolean)"},
      {'p', R"([1])", "error: invalid type: integer `1`, expected a string"},
      {'p', R"("x")", R"(error: invalid type: string "x", expected struct DesktopPushPayload)"},
      {'p', R"(null)", "error: invalid type: null, expected struct DesktopPushPayload"},
      {'p', R"(true)", "error: invalid type: boolean `true`, expected struct DesktopPushPayload"},
      {'p', R"(12)", "error: invalid type: integer `12`, expected struct DesktopPushPayload"},
      {'p', R"("a\"b\\c\nd\te\u0001")",
       R"(error: invalid type: string "a\"b\\c\nd\te\u{1}", expected struct DesktopPushPayload)"},
      // recording config: both keys, durations
      {'r', R"({"outputPath":"/a","output_path":"/b"})", "error: duplicate field `outputPath`"},
      {'r', R"({"output_path":"/b"})", R"(outputPath="/b" format=none quality=none maxDuration=none)"},
      {'r', R"({"outputPath":"/a","maxDuration":1,"max_duration":2})", "error: duplicate field `maxDuration`"},
      {'r', R"({"format":"wav"})", "error: missing field `outputPath`"},
      {'r', R"({"outputPath":"/a","maxDuration":4294967295})",
       R"(outputPath="/a" format=none quality=none maxDuration=4294967295)"},
      {'r', R"({"outputPath":"/a","max_duration":0})", R"(outputPath="/a" format=none quality=none maxDuration=0)"},
      {'r', R"({"outputPath":"/a","maxDuration":null})",
       R"(outputPath="/a" format=none quality=none maxDuration=none)"},
      {'r', R"({"outputPath":"/a","maxDuration":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":-1})", "error: invalid value: integer `-1`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":30.0})", "error: invalid type: floating point `30.0`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":3e1})", "error: invalid type: floating point `30.0`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":1e300})", "error: invalid type: floating point `1e300`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":0.00001})", "error: invalid type: floating point `0.00001`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":0.0000012})", "error: invalid type: floating point `1.2e-6`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":1e16})", "error: invalid type: floating point `1e16`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":-0.0})", "error: invalid type: floating point `-0.0`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":0.0001})", "error: invalid type: floating point `0.0001`, expected u32"},
      {'r', R"({"outputPath":"/a","maxDuration":12345678901234567890123})",
       "error: invalid type: floating point `1.2345678901234568e22`, expected u32"},
      // Written as an integer, so taken as 0 although it carries a sign.
      {'r', R"({"outputPath":"/a","maxDuration":-0})", R"(outputPath="/a" format=none quality=none maxDuration=0)"},
      {'r', R"({"outputPath":"/a","maxDuration":"30"})", R"(error: invalid type: string "30", expected u32)"},
      {'r', R"({"maxDuration":-1,"outputPath":5})", "error: invalid value: integer `-1`, expected u32"},
      {'r', R"(["/a",null,null,7])", R"(outputPath="/a" format=none quality=none maxDuration=7)"},
      {'r', R"(["/a","wav"])", "error: invalid length 2, expected struct DesktopVoiceRecordingConfig with 4 elements"},
      // join payload
      {'j', R"({"token":"t"})", "error: missing field `url`"},
      {'j', R"({})", "error: missing field `url`"},
      {'j', R"({"url":"wss://h"})", "error: missing field `token`"},
      {'j', R"({"url":"wss://h","token":"t"})",
       R"(url="wss://h" token="t" muted=none microphone_id=none speaker_id=none)"},
      {'j', R"({"url":"u","token":"t","muted":false,"microphone_id":"Микрофон","speaker_id":null})",
       R"(url="u" token="t" muted=false microphone_id="Микрофон" speaker_id=none)"},
      {'j', R"({"url":"u","token":null})", "error: invalid type: null, expected a string"},
      {'j', R"(["u","t",true,null,"s"])", R"(url="u" token="t" muted=true microphone_id=none speaker_id="s")"},
      {'j', R"(["u","t",true,null])", "error: invalid length 4, expected struct DesktopLiveKitJoinPayload with 5 elements"},
      {'j', R"([])", "error: invalid length 0, expected struct DesktopLiveKitJoinPayload with 5 elements"},
      {'j', R"("u")", R"(error: invalid type: string "u", expected struct DesktopLiveKitJoinPayload)"},
  };
  // nlohmann::json keeps object keys sorted by default, so the reader meets them in that order
  // rather than as written. That is why {"title":5,"body":6} reports the 6, and
  // {"maxDuration":-1,"outputPath":5} reports the -1. outputPath and output_path fill the same
  // field, so giving both is refused as a duplicate.
  for (const auto& c : cases) {
    // Numbers keep the kind the parser gives them. -0 and 4294967296 are integers, so -0 reads as
    // 0 and 4294967296 is out of range. 30.0, 3e1 and the 23-digit literal are floating point, so
    // they are refused by type even when the value is whole.
    const json value = json::parse(c.json_text);
    std::string got;
    // A letter with no reader would leave got empty, and the case would then fail against its
    // expected text.
    if (c.which == 'p') got = push_text(read_desktop_push_payload(value));
    if (c.which == 'r') got = recording_text(read_desktop_voice_recording_config(value));
    if (c.which == 'j') got = join_text(read_desktop_livekit_join_payload(value));
    EXPECT_EQ(got, c.expected) << c.json_text;
  }
}

// Together with the seven-element table case that reports "x" rather than the length, these cases
// pin the order: elements are type-checked as they are read, and the count is judged afterwards.
TEST(PayloadReaders, ArrayIsValidatedBeforeItsLengthIsJudged) {
  // A short array whose present element is wrong reports the element, not the length.
  EXPECT_EQ(read_desktop_push_payload(json::parse(R"([7])")).error(), "invalid type: integer `7`, expected a string");
  // A long array whose sixth element is wrong reports that element.
  EXPECT_EQ(read_desktop_push_payload(json::parse(R"(["t",1,null,null,null,null,null])")).error(),
            "invalid type: integer `1`, expected a string");
}

// The server config has the single field baseUrl. The object form ignores other keys, and a second
// array element is one too many.
TEST(PayloadReaders, ServerConfig) {
  EXPECT_EQ(read_desktop_server_config(json::parse(R"({"baseUrl":"https://a","x":[null]})"))->baseUrl, "https://a");
  EXPECT_EQ(read_desktop_server_config(json::parse(R"(["https://a"])"))->baseUrl, "https://a");
  EXPECT_EQ(read_desktop_server_config(json::parse(R"({"baseUrl":null})")).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_desktop_server_config(json::parse(R"({})")).error(), "missing field `baseUrl`");
  EXPECT_EQ(read_desktop_server_config(json::parse(R"(["a","b"])")).error(),
            "invalid length 2, expected fewer elements in array");
}

// Output is compared as text, which fixes key names and order. Keys follow the struct, not sorted
// order, as "version" before "currentVersion" shows. Absent optionals are written as null and
// empty lists as [].
TEST(ResultWriters, EveryShape) {
  const std::pair<std::string, std::string> cases[] = {
      {write_json(DesktopServerConfig{"https://orvane.example"}), R"({"baseUrl":"https://orvane.example"})"},
      {write_json(DesktopUpdateInfo{"1.0.71", "1.0.70"}), R"({"version":"1.0.71","currentVersion":"1.0.70"})"},
      {write_json(DesktopUpdateProgress{"downloading", 1024, std::nullopt}),
       R"({"stage":"downloading","downloaded":1024,"total":null})"},
      {write_json(DesktopUpdateProgress{"installing", 18446744073709551615u, 18446744073709551615u}),
       R"({"stage":"installing","downloaded":18446744073709551615,"total":18446744073709551615})"},
      {write_json(DesktopActionResult{true, "connected"}), R"({"ok":true,"message":"connected"})"},
      {write_json(DesktopLiveKitAudioDevice{"Mic", "Mic", 0}), R"({"id":"Mic","name":"Mic","index":0})"},
      {write_json(DesktopLiveKitAudioDevices{{{"a", "a", 0}, {"b", "b", 1}}, {}}),
       R"({"microphones":[{"id":"a","name":"a","index":0},{"id":"b","name":"b","index":1}],"speakers":[]})"},
      {write_json(DesktopAudioFile{"v.wav", "audio/wav", "UklGRg==", 4}),
       R"({"name":"v.wav","mime_type":"audio/wav","data_base64":"UklGRg==","size":4})"},
      {write_json(DesktopVoiceDevice{"x", "x", true}), R"({"id":"x","name":"x","isDefault":true})"},
      {write_json(DesktopVoiceDeviceList{{{"x", "x", false}}}), R"({"devices":[{"id":"x","name":"x","isDefault":false}]})"},
      {write_json(DesktopVoiceDeviceList{}), R"({"devices":[]})"},
      {write_json(DesktopAudioDiagnostics{std::nullopt, {}, "Out", {"Out", "Other"}, false, "no device"}),
       R"({"defaultInput":null,"inputDevices":[],"defaultOutput":"Out","outputDevices":["Out","Other"],"probeOk":false,"probeError":"no device"})"},
      {write_json(DesktopAudioDiagnostics{"In", {"In"}, std::nullopt, {}, true, std::nullopt}),
       R"({"defaultInput":"In","inputDevices":["In"],"defaultOutput":null,"outputDevices":[],"probeOk":true,"probeError":null})"},
      {write_json(DesktopMicrophonePermission{true, false}), R"({"granted":true,"canRequest":false})"},
      {write_json(DesktopAudioOutputPath{"/r/a.wav"}), R"({"output_path":"/r/a.wav"})"},
      {write_json(DesktopVoiceStatus{"idle", 0, std::nullopt}), R"({"state":"idle","durationMs":0,"outputPath":null})"},
      {write_json(DesktopVoiceStatus{"recording", 1500, "/r/a.wav"}),
       R"({"state":"recording","durationMs":1500,"outputPath":"/r/a.wav"})"},
      {write_json(DesktopVoiceRecordingResult{"/r/a.wav", 2000, 64044, 48000, 1}),
       R"({"filePath":"/r/a.wav","durationMs":2000,"fileSize":64044,"sampleRate":48000,"channels":1})"},
      {write_json(SavedDownload{"a (1).txt", "/d/a (1).txt"}), R"({"name":"a (1).txt","path":"/d/a (1).txt"})"},
      {write_json(RustDeskSupportSession{"viewer", "/usr/bin/rustdesk", std::nullopt, std::nullopt}),
       R"({"mode":"viewer","executable":"/usr/bin/rustdesk","id":null,"password":null})"},
      {write_json(RustDeskSupportSession{"host", "/usr/bin/rustdesk", "123456789", std::nullopt}),
       R"({"mode":"host","executable":"/usr/bin/rustdesk","id":"123456789","password":null})"},
      {write_json(DesktopAppInfo{"Orvane", "1.0.70", "linux", "x86_64", "stable"}),
       R"({"name":"Orvane","version":"1.0.70","platform":"linux","architecture":"x86_64","channel":"stable"})"},
      {write_json(true), "true"},
      {write_json(false), "false"},
      {write_json(nullptr), "null"},
  };
  // Each pair holds the writer's output first and the expected text second.
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(ResultWriters, Escaping) {
  EXPECT_EQ(write_json(DesktopActionResult{false, "line\nquote\"back\\slash"}),
            R"({"ok":false,"message":"line\nquote\"back\\slash"})");
  EXPECT_EQ(write_json(DesktopActionResult{false, std::string("\b\f\r\t\x01\x1f\x7f/", 8)}),
            "{\"ok\":false,\"message\":\"\\b\\f\\r\\t\\u0001\\u001f\x7f/\"}");
  EXPECT_EQ(write_json(DesktopActionResult{false, std::string("\0", 1)}), R"({"ok":false,"message":"\u0000"})");
  EXPECT_EQ(write_json(DesktopVoiceDevice{"Встроенный микрофон", "Встроенный микрофон", true}),
            R"({"id":"Встроенный микрофон","name":"Встроенный микрофон","isDefault":true})");
  // Four-byte and three-byte UTF-8 sequences also pass through unescaped.
  EXPECT_EQ(write_json(DesktopActionResult{true, "\xF0\x9F\x8E\xA4 \xE2\x80\xA8"}),
            "{\"ok\":true,\"message\":\"\xF0\x9F\x8E\xA4 \xE2\x80\xA8\"}");
  // Broken UTF-8 from outside does not make an answer impossible.
  EXPECT_EQ(write_json(SavedDownload{"a\xFF", "b"}), "{\"name\":\"a\xEF\xBF\xBD\",\"path\":\"b\"}");
}

}  // namespace
}  // namespace tavrix
