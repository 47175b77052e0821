#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace korvane {

// The server's final reply had a status outside 200 to 299: it rejected the
// upload, and the retry loop must not try again. Found with Error::Find.
class HTTPError final : public ErrorDetail {
 public:
  HTTPError(std::int64_t statusCode, std::string body)
      : StatusCode(statusCode), Body(std::move(body)) {}

  // "HTTP Error: status code <StatusCode>, body: <Body>"
  std::string Error() const;

  std::int64_t StatusCode;
  std::string Body;  // the whole reply body, decoded as received
};

// An error value carrying a new HTTPError and its message.
korvane::Error NewHTTPError(std::int64_t statusCode, std::string body);

}  // namespace korvane
