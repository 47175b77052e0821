// Which hosts NO_PROXY exempts, by libcurl's rules: the online check names
// the route it takes from this, so it must agree with libcurl.

#include "upload/proxy.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(NoProxyExemptsTest, LibcurlRules) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool exempt;
  } cases[] = {
      {"api.example.org", "", false},
      {"api.example.org", "*", true},
      {"api.example.org", "*.example.org", false},  // no wildcards but the lone "*"
      {"api.example.org", "example.org", true},     // a sub-domain
      {"api.example.org", ".example.org", true},
      {"api.example.org", "example.org.", true},
      {"API.Example.ORG.", "api.example.org", true},  // case and the root dot
      {"notexample.org", "example.org", false},       // a label boundary, not a suffix
      {"example.org", "api.example.org", false},
      {"api.example.org", "other.net, ,example.org", true},
      {"api.example.org", "other.net example.org", true},
      {"api.example.org", "other.net,\texample.org", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.0.0/16", true},
      {"10.2.2.3", "10.1.0.0/16", false},
      {"10.1.2.3", "10.1.2.0/33", false},
      {"10.1.2.3", "10.1.2", false},  // an address is compared as one
      {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"10.1.2.3", "example.org", false},
      {"::", "0.0.0.0", false},  // the same bytes in another family
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyExempts(c.host, c.no_proxy), c.exempt)
        << '"' << c.host << "\" with NO_PROXY \"" << c.no_proxy << '"';
  }
}

}  // namespace
}  // namespace korvane
