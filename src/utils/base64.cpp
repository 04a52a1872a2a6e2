/*
 * Turns base64 text into bytes one group of four characters at a time, stopping with an error at
 * the first character that breaks the form.
 */
#include "utils/base64.h"

#include <cstdint>

namespace brindlemo::utils {

Result<std::string> DecodeBase64Strict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes and gives an empty string.
  if (text.size() % 4 != 0) return Error("illegal base64 data");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // Padding counts only in the last two places of the last group; elsewhere "=" reaches
      // value() and is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A character after padding, as in "TQ=A", is an error.
      if (pad > 0) return Error("illegal base64 data");
      v[k] = value(c);
      if (v[k] < 0) return Error("illegal base64 data");
    }
    // "TQ==" gives 19 and 16, so triple is 0x4D0000; with pad 2 only the top byte, "M", is
    // written.
    const uint32_t triple = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                            (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

}  // namespace brindlemo::utils
