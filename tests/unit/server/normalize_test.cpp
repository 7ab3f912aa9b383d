#include "server/normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrix {
namespace {

constexpr const char* kEmpty = "Адрес сервера не указан.";
constexpr const char* kInvalid = "Некорректный адрес сервера.";
constexpr const char* kScheme = "Допустимы только адреса http:// и https://.";
constexpr const char* kLogin = "Логин и пароль нельзя указывать в адресе сервера.";

struct Case {
  const char* input;
  std::string address;  // empty when refused
  std::string refusal;  // empty when accepted
};

const Case kCases[] = {
    {"", "", kEmpty},
    {" \t\u00A0 \u3000\n", "", kEmpty},
    {"192.0.2.10", "https://192.0.2.10", ""},
    {"  HTTP://192.0.2.10:80/app/?x=1#top \u00A0", "http://192.0.2.10", ""},
    {"https://192.0.2.10:443/", "https://192.0.2.10", ""},
    {"https://192.0.2.10:8443/app", "https://192.0.2.10:8443", ""},
    {"http://192.0.2.10:443", "http://192.0.2.10:443", ""},
    {"http://192.0.2.10:80", "http://192.0.2.10", ""},
    {"[2001:db8::1]:8080", "https://[2001:db8::1]:8080", ""},
    {"https://[2001:0db8:0000:0000:0000:0000:0000:0001]/", "https://[2001:db8::1]", ""},
    {"HTTPS://Portal.Example.TEST/Login", "https://portal.example.test", ""},
    {"PORTAL.EXAMPLE.TEST", "https://portal.example.test", ""},
    {"пример.рф", "https://xn--e1afmkfd.xn--p1ai", ""},
    {"https://Bücher.example/", "https://xn--bcher-kva.example", ""},
    {"0x7f.1:8080", "https://127.0.0.1:8080", ""},
    {"\u2003portal.example.test\u3000", "https://portal.example.test", ""},
    {"https://192.0.2.10///", "https://192.0.2.10", ""},
    {"https://192.0.2.10/a/b/../c?q#f", "https://192.0.2.10", ""},
    {"https://@192.0.2.10", "https://192.0.2.10", ""},
    {"ftp://192.0.2.10", "", kScheme},
    {"file:///etc/passwd", "", kScheme},
    {"wss://portal.example.test", "", kScheme},
    {"ftp://user:secret@192.0.2.10", "", kScheme},  // the scheme is judged first
    {"http:192.0.2.10", "", kInvalid},
    {"javascript:alert(1)", "", kInvalid},
    {"192.0.2.10:99999", "", kInvalid},
    {"portal.example.test/?next=https://other.test", "", kInvalid},
    {"https://", "", kInvalid},
    {"https://exa mple.test", "", kInvalid},
    {"https://256.256.256.256", "", kInvalid},
    {"user@192.0.2.10", "", kLogin},
    {"https://user:secret@192.0.2.10", "", kLogin},
    {"https://:secret@192.0.2.10", "", kLogin},
};

TEST(NormalizeServerUrl, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto result = normalize_server_url(c.input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.address);
    } else {
      ASSERT_FALSE(result.ok()) << *result;
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
}

TEST(NormalizeServerUrl, NormalisedAddressesStayAsTheyAre) {
  for (const auto& c : kCases) {
    if (!c.refusal.empty()) continue;
    SCOPED_TRACE(c.input);
    auto again = normalize_server_url(c.address);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, c.address);
  }
}

}  // namespace
}  // namespace tavrix
