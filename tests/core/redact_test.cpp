#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvane {
namespace {

std::vector<std::string> UrlSecrets(std::string_view url) {
  std::vector<std::string> out;
  AddUrlSecrets(url, out);
  return out;
}

TEST(UrlSecretsTest, PasswordAsWrittenDecodedAndAsBasicCredentials) {
  using V = std::vector<std::string>;
  EXPECT_EQ(UrlSecrets("http://proxyuser:p%40ss-word@proxy:3128/"),
            (V{"p%40ss-word", "p@ss-word", "cHJveHl1c2VyOnAlNDBzcy13b3Jk",
               "cHJveHl1c2VyOnBAc3Mtd29yZA=="}));
  // Proxy variables that do not parse still give their password away.
  const V secret{"secret", "secret", "dXNlcjpzZWNyZXQ=", "dXNlcjpzZWNyZXQ="};
  EXPECT_EQ(UrlSecrets("foo://user:secret@host:3128"), secret);
  EXPECT_EQ(UrlSecrets("http://user:secret@[::1:3128"), secret);
  EXPECT_EQ(UrlSecrets("user:secret@[host:3128"), secret);  // no scheme
  EXPECT_EQ(UrlSecrets("http://user:p:q@x@host").front(), "p:q@x");
  for (const char* none : {"http://proxy:3128", "http://user@proxy", "http://user:@proxy",
                           "http://proxy/a:b@c", "", "garbage"}) {
    EXPECT_EQ(UrlSecrets(none), V{}) << none;
  }
}

TEST(RedactorTest, HidesSecretsWhateverCarriesThem) {
  const std::string basic = "cHJveHl1c2VyOnBAc3Mtd29yZA==";
  std::vector<std::string> secrets{"s3cret-key-0123", "abcdef12", "ef12gh34", "my-pass",
                                   "my-pass-longer",  "abab",     "abc",      ""};
  AddUrlSecrets("http://proxyuser:p%40ss-word@proxy:3128", secrets);
  const Redactor redactor(secrets);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // The key in an echoed request, wherever and however often.
      {"PUT /x\r\nAuthorization: Bearer s3cret-key-0123\r\n",
       "PUT /x\r\nAuthorization: Bearer xxxxx\r\n"},
      {"s3cret-key-0123s3cret-key-0123 and s3cret-key-0123", "xxxxx and xxxxx"},
      {"https://h/?key=s3cret-key-0123", "https://h/?key=xxxxx"},
      // A proxy's password: raw, decoded, and as Basic credentials.
      {"proxy p%40ss-word, decoded p@ss-word", "proxy xxxxx, decoded xxxxx"},
      {"Proxy-Authorization: Basic " + basic, "Proxy-Authorization: Basic xxxxx"},
      {"Unsupported proxy syntax in 'proxyuser:p%40ss-word@[proxy:3128'",
       "Unsupported proxy syntax in 'proxyuser:xxxxx@[proxy:3128'"},
      // Any URL's password, secret set or not, however short.
      {"Unsupported proxy scheme for 'foo://user:pw@host:3128'",
       "Unsupported proxy scheme for 'foo://user:xxxxx@host:3128'"},
      {"Unsupported proxy syntax in 'http://u:pw@[::1:3128'",
       "Unsupported proxy syntax in 'http://u:xxxxx@[::1:3128'"},
      {"Put \"https://a:1@h/x\": Get \"http://b:2@@k:80?q\"",
       "Put \"https://a:xxxxx@h/x\": Get \"http://b:xxxxx@k:80?q\""},
      {"x://u:@h", "x://u:xxxxx@h"},
      // Overlapping and nested secrets become one mark; a repeat that starts
      // inside a hidden one leaves no whole secret behind.
      {"--abcdef12gh34--", "--xxxxx--"},
      {"(my-pass-longer)", "(xxxxx)"},
      {"ababab", "xxxxxab"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactor.Redact(c.in), c.want) << c.in;

  // Nothing to hide: the text comes back as it is, and Hide says so.
  for (const char* same :
       {"/home/pi/jsons/a.json", "abc def", "", "https://u@h/a:b@c", "http://[::1]:8080/x",
        "ssh://git@host:22", "s3cret-key-012", "a://", "://@", ":"}) {
    EXPECT_EQ(redactor.Hide(same), std::nullopt) << same;
  }
}

TEST(RedactorTest, TextCutShortHidesTheStartOfASecretAtItsEnd) {
  const Redactor redactor({"s3cret-key-0123", "abcabcabd"});
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Bearer s3cret-k", "Bearer xxxxx"},
      {"Bearer s3cret-key-0123", "Bearer xxxxx"},
      {"xabcabcabcab", "xabcxxxxx"},  // the matcher falls back to a shorter start
      {"q abca", "q xxxxx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactor.HideInStart(c.in), c.want) << c.in;
  }
  // Too short a start to hide; and whole text never ends in part of one.
  EXPECT_EQ(redactor.HideInStart("Bearer s3c"), std::nullopt);
  EXPECT_EQ(redactor.Hide("Bearer s3cret-k"), std::nullopt);
}

TEST(RedactorTest, DaemonSecretsComeFromConfigAndProxyVariables) {
  setenv("HTTPS_PROXY", "foo://user:https-pw@host:3128", 1);
  setenv("http_proxy", "http://user:http-pw@[host:3128", 1);
  const Redactor redactor = DaemonRedactor("the-api-key", "https://me:url%2Fpw@api.example");
  unsetenv("HTTPS_PROXY");
  unsetenv("http_proxy");
  EXPECT_EQ(redactor.Redact("the-api-key https-pw http-pw url/pw url%2Fpw"),
            "xxxxx xxxxx xxxxx xxxxx xxxxx");
}

}  // namespace
}  // namespace korvane
