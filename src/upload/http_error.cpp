#include "upload/http_error.hpp"

#include <memory>
#include <string_view>

namespace korvane {

std::string HttpError::Error() const {
  std::string msg = "HTTP Error: status code ";
  msg += std::to_string(status_code);
  msg += ", body: ";
  msg += body;
  return msg;
}

korvane::Error NewHttpError(std::int64_t status_code, std::string body) {
  auto detail = std::make_shared<const HttpError>(status_code, std::move(body));
  return korvane::Error(detail->Error(), detail);
}

korvane::Error NewTemporaryHttpError(std::int64_t status_code, std::string_view body,
                                     std::optional<std::chrono::seconds> retry_after) {
  std::string msg = "temporary HTTP Error: status code ";
  msg += std::to_string(status_code);
  msg += ", body: ";
  if (body.size() > kTemporaryBodyPrefix) {
    // Cut before a UTF-8 continuation byte, so the text stays whole characters.
    std::size_t n = kTemporaryBodyPrefix;
    while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
    msg.append(body.substr(0, n));
    msg += "...";
  } else {
    msg.append(body);
  }
  return korvane::Error(std::move(msg),
                        std::make_shared<const TemporaryHttpError>(status_code, retry_after));
}

}  // namespace korvane
