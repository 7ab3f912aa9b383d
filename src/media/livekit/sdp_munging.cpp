/*
 * Rewrites an SDP so that Opus asks for DTX in chosen audio sections. The text is split into lines
 * that keep their own endings. `with_opus_dtx` then walks the media sections, each running from
 * one m= line to the next. It hands audio sections whose a=mid is in the set to `munge_section`.
 * That function takes the Opus payload type from the section's first matching rtpmap, then either
 * appends usedtx=1 to that type's fmtp line or inserts such a line after the rtpmap. All other
 * lines are copied as they are and joined again.
 */
#include "media/livekit/sdp_munging.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace tavrix::livekit {
namespace {

struct Line {
  std::string text;  // without the line ending
  std::string eol;
};

// Splits at each LF and moves a CR just before it into `eol`, so "a\r\nb" gives {"a","\r\n"} and
// {"b",""}. An empty input gives no lines at all.
std::vector<Line> split_lines(const std::string& sdp) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    Line line;
    if (end == std::string::npos) {
      line.text = sdp.substr(pos);
      pos = sdp.size();
    } else {
      std::size_t text_end = end;
      if (text_end > pos && sdp[text_end - 1] == '\r') --text_end;
      line.text = sdp.substr(pos, text_end - pos);
      line.eol = sdp.substr(text_end, end + 1 - text_end);
      pos = end + 1;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Compares ASCII letters without regard to case. Each char is cast to unsigned char before
// `tolower`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "a=rtpmap:111 opus/48000/2" → "111"
std::string opus_payload_type(std::string_view line) {
  constexpr std::string_view kPrefix = "a=rtpmap:";
  if (!starts_with(line, kPrefix)) return {};
  line.remove_prefix(kPrefix.size());
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {};
  // The codec is the text between the first space and the next '/'. For example, "111
  // opus/48000/2" gives codec "opus" and returns "111". With no '/', the codec runs to the end of
  // the line.
  const std::string_view codec = line.substr(space + 1, line.find('/', space) - space - 1);
  return iequals(codec, "opus") ? std::string(line.substr(0, space)) : std::string{};
}

void munge_section(std::vector<Line>& lines, std::size_t begin, std::size_t end,
                   std::vector<Line>& out) {
  std::string pt;
  // Only the first Opus rtpmap in the section counts; the loop stops as soon as `pt` is set.
  for (std::size_t i = begin; i < end && pt.empty(); ++i) pt = opus_payload_type(lines[i].text);
  if (pt.empty()) {
    out.insert(out.end(), lines.begin() + static_cast<long>(begin),
               lines.begin() + static_cast<long>(end));
    return;
  }
  // The trailing space keeps type 11 from matching "a=fmtp:111".
  const std::string fmtp = "a=fmtp:" + pt + " ";
  bool had_fmtp = false;
  std::size_t rtpmap_at = 0;
  for (std::size_t i = begin; i < end; ++i) {
    Line line = lines[i];
    if (starts_with(line.text, fmtp)) {
      had_fmtp = true;
      // An fmtp line that already names usedtx, with any value, is left alone. Otherwise
      // "a=fmtp:111 minptime=10" becomes "a=fmtp:111 minptime=10;usedtx=1".
      if (line.text.find("usedtx=") == std::string::npos) line.text += ";usedtx=1";
    }
    out.push_back(std::move(line));
    // Records the output position just past the rtpmap line, so 0 means no rtpmap was seen. The
    // check reads the original line.
    if (starts_with(lines[i].text, "a=rtpmap:" + pt + " ")) rtpmap_at = out.size();
  }
  if (!had_fmtp && rtpmap_at != 0) {
    // The inserted fmtp line takes its ending from the rtpmap line, or CRLF when that line has
    // none.
    const std::string eol = out[rtpmap_at - 1].eol.empty() ? "\r\n" : out[rtpmap_at - 1].eol;
    out.insert(out.begin() + static_cast<long>(rtpmap_at), Line{"a=fmtp:" + pt + " usedtx=1", eol});
  }
}

}  // namespace

std::string with_opus_dtx(const std::string& sdp, const std::set<std::string>& mids) {
  std::vector<Line> lines = split_lines(sdp);
  std::vector<Line> out;
  out.reserve(lines.size() + 2);
  std::size_t i = 0;
  while (i < lines.size()) {
    // Lines before the first m= line (the session part) are copied one by one.
    if (!starts_with(lines[i].text, "m=")) {
      out.push_back(lines[i]);
      ++i;
      continue;
    }
    // A section spans from its m= line up to, but not including, the next m= line or the end.
    std::size_t end = i + 1;
    while (end < lines.size() && !starts_with(lines[end].text, "m=")) ++end;
    std::string mid;
    for (std::size_t k = i; k < end; ++k) {
      // When a section has several a=mid lines, the last one wins.
      if (starts_with(lines[k].text, "a=mid:")) mid = lines[k].text.substr(6);
    }
    // The trailing space in "m=audio " means only an exact audio media type matches.
    if (starts_with(lines[i].text, "m=audio ") && mids.count(mid)) {
      munge_section(lines, i, end, out);
    } else {
      out.insert(out.end(), lines.begin() + static_cast<long>(i),
                 lines.begin() + static_cast<long>(end));
    }
    i = end;
  }
  std::string result;
  result.reserve(sdp.size() + 16);
  for (const Line& line : out) {
    result += line.text;
    result += line.eol;
  }
  return result;
}

}  // namespace tavrix::livekit
