#include "framework/link_address.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <QString>
#include <QUrl>

#include "base/text.h"
#include "platform/desktop_open.h"
#include "platform/process.h"

namespace tavrix {
namespace {

// The engine hands the window a link as the URL of its canonical text.
bool refused(const std::string& written) {
  const QUrl url(QString::fromStdString(written));
  return link_cannot_be_handed_on(url, url.toString(QUrl::FullyEncoded).toStdString());
}

TEST(LinkAddress, WhatCannotBeHandedOnAsWritten) {
  const std::string longest = "sip:" + std::string(kMaxHandedOnLinkBytes - 4, 'a');
  struct Case {
    std::string link;
    bool refused;
  };
  const Case cases[] = {
      {"ssh://host/x", false},
      {"ssh://user@host/x", false},
      {"sip:help@company.example", false},
      {"mailto:help@company.example?subject=Printer%20jam", false},
      // A host or a user name that a program would read as an option, as written or encoded.
      {"ssh://-o/x", true},
      {"ssh://-oProxyCommand=x@host/", true},
      {"ssh://%2DoProxyCommand=x@host/", true},
      {"ssh://-@host/", true},
      {"ssh://user@-oProxyCommand=x/", true},
      {"ssh://a-b@host-c/", false},
      // A port is digits, or the address does not parse.
      {"ssh://host:-1/", true},
      {"ssh://host:-oProxyCommand=x/", true},
      // What no handler takes for a word of its own: a password (after the ":" of the user
      // part), a path after a host, a query.
      {"ssh://user:-o@host/", false},
      {"ssh://host/-o", false},
      {"ssh://host/x?-o", false},
      // Longer than an argument of a program can be.
      {longest, false},
      {longest + "a", true},
      {"sip:" + std::string(200'000, 'a'), true},
      {"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused(c.link), c.refused) << c.link.substr(0, 80) << " (" << c.link.size() << " bytes)";
}

// The limit is what the system starts a program with: a link of its length reaches the handler,
// one byte more does not start it at all.
TEST(LinkAddress, TheLongestLinkIsTheLongestArgumentAProgramStartsWith) {
  const auto program = platform::find_program("true");
  ASSERT_TRUE(program);
  EXPECT_TRUE(platform::start_detached(*program, {std::string(kMaxHandedOnLinkBytes, 'a')}));
  const auto too_long =
      platform::start_detached(*program, {std::string(kMaxHandedOnLinkBytes + 1, 'a')});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), os_error_text(E2BIG));
}

}  // namespace
}  // namespace tavrix
