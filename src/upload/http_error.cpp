/*
 * Turns a reply's status and body into error text. RecordBody hides the secrets in a body and
 * bounds its length; NewTemporaryHttpError copies the body it is given unchanged, so the caller
 * passes it through RecordBody first.
 */
#include "upload/http_error.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace korvane {

korvane::Error NewTemporaryHttpError(std::int64_t status_code, std::string_view body,
                                     std::optional<std::chrono::seconds> retry_after) {
  std::string msg = "temporary HTTP Error: status code ";
  msg += std::to_string(status_code);
  msg += ", body: ";
  msg += body;
  return korvane::Error(std::move(msg),
                        std::make_shared<const TemporaryHttpError>(status_code, retry_after));
}

std::string RecordBody(std::string_view kept, std::uint64_t body_size, const Redactor& redactor) {
  // The max keeps the subtraction from wrapping when body_size is smaller than what was kept;
  // 10000 with 4096 kept gives 5904.
  const std::uint64_t never_kept = std::max<std::uint64_t>(body_size, kept.size()) - kept.size();
  // Where the engine stopped keeping, a secret may have been cut in two.
  std::optional<std::string> hidden =
      never_kept > 0 ? redactor.HideInStart(kept) : redactor.Hide(kept);
  std::string shown = hidden ? std::move(*hidden) : std::string(kept);
  if (shown.size() <= kRecordBodyLimit && never_kept == 0) return shown;
  std::size_t n = std::min(shown.size(), kRecordBodyLimit);
  while (n > 0 && n < shown.size() && (static_cast<unsigned char>(shown[n]) & 0xC0) == 0x80) --n;
  // With 4096 bytes in shown, the cut at 1024 and 5904 never kept, this is 3072 + 5904 = 8976.
  const std::uint64_t more = shown.size() - n + never_kept;
  shown.resize(n);
  shown += "\u2026 (";
  shown += std::to_string(more);
  shown += " more bytes)";
  return shown;
}

}  // namespace korvane
