#pragma once
// Whether a link of a scheme the engine does not load (mailto:, sip:, ssh: …) can go to the
// system's handler as the page wrote it. The handler gets the link's encoded text, through
// xdg-open, as one argument of a program it starts; what that text says has to be what the page
// wrote, and nothing in it may read as something else to a program that takes it apart.
#include <cstddef>
#include <string>

class QUrl;

namespace tavrix {

// The longest argument Linux starts a program with: 32 pages of 4 KiB, its terminating zero
// included (MAX_ARG_STRLEN). xdg-open hands the link on as one argument at each step (to the
// desktop's opener, to the handler's own command), so a longer link starts nothing at all, and
// nothing would tell the user.
inline constexpr std::size_t kMaxHandedOnLinkBytes = 32 * 4096 - 1;

// True when `encoded`, the encoded text of `url`, cannot be handed on as the page wrote it: the
// URL does not parse; its encoded text is empty, longer than kMaxHandedOnLinkBytes, or reads back
// as another address; or its host or its user name begins with "-". Handlers of ssh-like links
// start a program with "user@host" or "host" as one word of its command line, where a leading
// "-" is an option ("ssh://-oProxyCommand=…@host/" would run a command). A port is digits or
// the URL does not parse; a path after a host begins with "/".
bool link_cannot_be_handed_on(const QUrl& url, const std::string& encoded);

}  // namespace tavrix
