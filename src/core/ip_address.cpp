/*
 * Tries text as IPv4, then as IPv6.
 */
#include "core/ip_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace korvane {

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton reads up to a zero byte, which a string_view need not have.
  const std::string terminated(text);
  IpAddress addr;
  if (::inet_pton(AF_INET, terminated.c_str(), addr.bytes.data()) == 1) return addr;
  addr.v6 = true;
  if (::inet_pton(AF_INET6, terminated.c_str(), addr.bytes.data()) == 1) return addr;
  return std::nullopt;
}

}  // namespace korvane
