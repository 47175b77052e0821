#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/files.hpp"
#include "core/quote.hpp"

namespace korvane {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(NormalizeBaseUrlTest, CanonicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example/base/", "https://api.example"},
      {" HTTPS://Api.Example:8443/x?y#z ", "https://Api.Example:8443"},
      {"http://user:secret@host.example:80/p", "http://host.example:80"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]"},
      {"http://h?q=/a:b", "http://h"},
      {"http://ex%C3%A4mple.example", "http://ex%C3%A4mple.example"},
      {"\xC2\xA0https://a.example\xE3\x80\x80", "https://a.example"},
  };
  for (auto [in, want] : cases) {
    auto r = NormalizeBaseUrl(in);
    ASSERT_TRUE(r) << in << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(NormalizeBaseUrlTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "scheme must be http or https"},
      {"   ", "scheme must be http or https"},
      {"ftp://api.example", "scheme must be http or https"},
      {"ftp://", "scheme must be http or https"},
      {"api.example", "scheme must be http or https"},
      {"api.example:8080", "scheme must be http or https"},
      {"/just/a/path", "scheme must be http or https"},
      {"http://", "host is missing"},
      {"https:///path", "host is missing"},
      {"http:opaque", "host is missing"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://a b.example", R"(parse "http://a b.example": invalid character " " in host name)"},
      {"http://host:port", R"(parse "http://host:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://[not-ip]", R"(parse "http://[not-ip]": invalid IP-literal "[not-ip]")"},
      {"http://%41.example", R"(parse "http://%41.example": invalid URL escape "%41")"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a#b%z", R"(parse "http://h/a#b%z": invalid URL escape "%z")"},
      {"http://us er@h", R"(parse "http://us er@h": invalid userinfo)"},
      // A password is never shown, nor a piece of it in an escape error.
      {"https://user:s3cret@a b.example",
       R"(parse "https://user:xxxxx@a b.example": invalid character " " in host name)"},
      {"http://u:p%zz@h", R"(parse "http://u:xxxxx@h": invalid userinfo)"},
      {"http://u:p@h/%zz#x", R"(parse "http://u:xxxxx@h/%zz": invalid URL escape "%zz")"},
      {"http://h\x01/", R"(parse "http://h\x01/": invalid control character in URL)"},
      // An error before the fragment quotes the text without it.
      {"http://a b/#frag", R"(parse "http://a b/": invalid character " " in host name)"},
  };
  for (auto [in, want] : cases) {
    auto r = NormalizeBaseUrl(in);
    ASSERT_FALSE(r) << in << " gave " << *r;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

TEST(DroppedUrlPathTest, ThePathAsWrittenWithoutQueryOrFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example/talmora/", "/talmora/"},
      {" https://u:p@api.example:8443/a%20b/c?token=x#frag ", "/a%20b/c"},
      {"https://api.example//", "//"},
      {"https://api.example/", ""},  // the root drops nothing
      {"https://api.example", ""},
      {"https://api.example?x=/y", ""},
      {"https://api.example#/y", ""},
      {"http://a b/x", ""},  // not a URL
  };
  for (auto [in, want] : cases) EXPECT_EQ(DroppedUrlPath(in), want) << in;
}

TEST(RedactUrlPasswordTest, OnlyThePasswordIsHidden) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h/x", "https://u:xxxxx@h/x"},
      {"https://u:p:q@h:8443", "https://u:xxxxx@h:8443"},
      {"https://u@h", "https://u@h"},          // no password
      {"https://u:@h", "https://u:xxxxx@h"},   // an empty one is still one
      {"//u:p@h", "//u:xxxxx@h"},              // no scheme
      {"https://h/a:b@c", "https://h/a:b@c"},  // "@" in the path only
      {"https://u:p@a@h", "https://u:xxxxx@h"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactUrlPassword(in), want) << in;
}

TEST(NormalizeConfigTest, WrapsCauseAndLeavesRecordOnError) {
  Config cfg{.api_url = "ftp://x"};
  auto st = NormalizeConfig(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "api_url is invalid: scheme must be http or https");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "scheme must be http or https");
  EXPECT_EQ(cfg.api_url, "ftp://x");

  cfg.api_url = "https://a.example/x/";
  ASSERT_TRUE(NormalizeConfig(cfg));
  EXPECT_EQ(cfg.api_url, "https://a.example");
}

TEST(DecodeConfigTest, Table) {
  struct Case {
    std::string text;
    Config want;
    std::string error;  // empty: success
  };
  const std::string kTypeKey =
      "json: cannot unmarshal number into struct field Config.api_key of type string";
  const Case cases[] = {
      {"null", {}, ""},
      {" {} ", {}, ""},
      {R"({"api_key":"k","api_url":"u","pdf_dir":"p","json_dir":"j","quarantine_dir":"q"})",
       {"k", "u", "p", "j", "q"},
       ""},
      // Letter case ignored when nothing matches exactly; "apikey" is no key.
      {R"({"API_KEY":"k","Json_Dir":"j","apikey":"x","other":[1]})",
       {.api_key = "k", .json_dir = "j"},
       ""},
      {"{\"api_\xE2\x84\xAA"
       "ey\":\"k\"}",
       {.api_key = "k"},
       ""},  // Kelvin sign folds to k
      // Last occurrence wins, whatever the spelling.
      {R"({"api_key":"a","api_key":"b"})", {.api_key = "b"}, ""},
      {R"({"api_key":"a","API_KEY":"b"})", {.api_key = "b"}, ""},
      {R"({"API_KEY":"b","api_key":"a"})", {.api_key = "a"}, ""},
      {R"({"api_key":"a","api_key":null})", {.api_key = "a"}, ""},
      // A huge number is valid JSON; unknown members do not matter.
      {R"({"x":1e400,"json_dir":"j"})", {.json_dir = "j"}, ""},
      {"{\"api_key\":\"a\xFF\"}", {.api_key = "a\xEF\xBF\xBD"}, ""},
      // Wrong types: the rest is decoded, the first offender is named.
      {R"({"api_key":5,"api_url":"u","json_dir":true})", {.api_url = "u"}, kTypeKey},
      {R"({"api_key":"a","api_key":1e400})", {.api_key = "a"}, kTypeKey},
      {R"({"pdf_dir":[1],"json_dir":{"a":1},"API_URL":"u"})",
       {.api_url = "u"},
       "json: cannot unmarshal array into struct field Config.pdf_dir of type string"},
      {R"({"quarantine_dir":false})",
       {},
       "json: cannot unmarshal bool into struct field Config.quarantine_dir of type string"},
      {"[]", {}, "json: cannot unmarshal array into value of type Config"},
      {R"("x")", {}, "json: cannot unmarshal string into value of type Config"},
      {"12", {}, "json: cannot unmarshal number into value of type Config"},
      // Syntax errors store nothing.
      {"", {}, "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", {}, "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"api_key":"a"} x)", {}, "invalid character 'x' after top-level value"},
      {R"({"api_key":"a", "json_dir": 1,})",
       {},
       "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    Config got;
    auto st = DecodeConfig(c.text, got);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(LoadConfigTest, FileCases) {
  TempDir dir;
  auto missing = LoadConfigFrom(dir.path() + "/none.json");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Message(),
            "open " + dir.path() + "/none.json: no such file or directory");
  EXPECT_EQ(missing.cfg, Config{});

  auto ok = LoadConfigFrom(dir.Write("a.json", R"({"api_url": "https://api.example/base/"})"));
  ASSERT_TRUE(ok.status) << ok.status.error().Message();
  EXPECT_EQ(ok.cfg, Config{.api_url = "https://api.example"});
  EXPECT_EQ(ok.dropped_url_path, "/base/");

  auto no_url = LoadConfigFrom(dir.Write("b.json", R"({"api_key": "k", "api_url": "  "})"));
  ASSERT_FALSE(no_url.status);
  EXPECT_EQ(no_url.status.error().Message(), "api_url is invalid: scheme must be http or https");
  EXPECT_EQ(no_url.cfg, (Config{.api_key = "k", .api_url = "  "}));

  auto typed = LoadConfigFrom(dir.Write("c.json", R"({"api_key": 7, "api_url": "HTTP://x/y"})"));
  ASSERT_FALSE(typed.status);
  EXPECT_EQ(typed.cfg, Config{.api_url = "HTTP://x/y"});  // not normalised

  // Garbage of every kind fails cleanly.
  for (const std::string& bad :
       {std::string(1 << 20, '['), std::string("{\"api_key\":\"") + std::string(3 << 20, 'a'),
        std::string("\x00\x01\x02", 3), std::string("{\"a\":\"\xC0\x80\"")}) {
    auto r = LoadConfigFrom(dir.Write("bad.json", bad));
    EXPECT_FALSE(r.status);
  }
  auto is_dir = LoadConfigFrom(dir.path());
  ASSERT_FALSE(is_dir.status);
  EXPECT_EQ(is_dir.status.error().Message(), "read " + dir.path() + ": is a directory");
}

TEST(PersistConfigTest, ExactBytesAndRoundTrip) {
  Config cfg{.api_key = "k<&>\"\\\x01\n\xE2\x80\xA8\xFF\xC3\xA4",
             .api_url = "https://api.example",
             .pdf_dir = "",
             .json_dir = "/home/pi/jsons",
             .quarantine_dir = "/q"};
  EXPECT_EQ(EncodeConfig(cfg),
            "{\n"
            "  \"api_key\": \"k\\u003c\\u0026\\u003e\\\"\\\\\\u0001\\n\\u2028\\ufffd\xC3\xA4\",\n"
            "  \"api_url\": \"https://api.example\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/home/pi/jsons\",\n"
            "  \"quarantine_dir\": \"/q\"\n"
            "}");

  TempDir dir;
  const std::string path = dir.path() + "/c.json";
  cfg.api_key = "a<b&c";
  ASSERT_TRUE(PersistConfigTo(cfg, path));
  EXPECT_EQ(ReadFile(path), EncodeConfig(cfg));
  auto back = LoadConfigFrom(path);
  ASSERT_TRUE(back.status);
  EXPECT_EQ(back.cfg, cfg);
}

TEST(PersistConfigTest, ModesAndErrors) {
  TempDir dir;
  mode_t old = ::umask(022);
  const std::string fresh = dir.path() + "/new.json";
  ASSERT_TRUE(PersistConfigTo(Config{}, fresh));
  const std::string existing = dir.Write("old.json", std::string(500, 'x'));
  ::chmod(existing.c_str(), 0640);
  ASSERT_TRUE(PersistConfigTo(Config{}, existing));
  ::umask(old);

  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(existing), EncodeConfig(Config{}));  // truncated, not overlaid

  auto err = PersistConfigTo(Config{}, dir.path() + "/no/such.json");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "open " + dir.path() + "/no/such.json: no such file or directory");
}

}  // namespace
}  // namespace korvane
