#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

// IP addresses written as text, the way URLs and NO_PROXY lists hold them.
namespace korvane {

// An address in network byte order: IPv4 in the first four bytes, IPv6 in
// all sixteen.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};

  std::size_t size() const { return v6 ? 16 : 4; }
};

// The address text spells, in the forms inet_pton(3) reads (dotted-quad
// IPv4, IPv6 without brackets or zone); none for anything else, such as a
// host name.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// Whether a URL's host (an IPv6 address without its brackets) is an address
// rather than a name to look up.
inline bool IsIpLiteral(std::string_view host) { return ParseIpAddress(host).has_value(); }

}  // namespace korvane
