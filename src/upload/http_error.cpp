#include "upload/http_error.hpp"

#include <memory>

namespace korvane {

std::string HTTPError::Error() const {
  std::string msg = "HTTP Error: status code ";
  msg += std::to_string(StatusCode);
  msg += ", body: ";
  msg += Body;
  return msg;
}

korvane::Error NewHTTPError(std::int64_t statusCode, std::string body) {
  auto detail = std::make_shared<const HTTPError>(statusCode, std::move(body));
  return korvane::Error(detail->Error(), detail);
}

}  // namespace korvane
