#include "export/pii_mode.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/utf8.h"

namespace korvel::exports {
namespace {

// Characters shown escaped: controls, separators other than the plain space, format
// characters, combining marks that would attach to the quote, private-use and
// non-characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c >= 0x300 && c <= 0x36F) return false;  // combining diacritical marks
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
    return false;
  if ((c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF))
    return false;
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F)) return false;
  // (c & 0xFFFE) == 0xFFFE matches the last two code points of every plane: 0x1FFFF & 0xFFFE is
  // 0xFFFE, so it is escaped.
  if ((c >= 0xD800 && c <= 0xF8FF) || (c & 0xFFFE) == 0xFFFE || (c >= 0xE0000)) return false;
  return true;
}

std::string unsupported_pii_mode_message(std::string_view mode) {
  std::string out = "unsupported pii_mode \"";
  for (size_t i = 0; i < mode.size();) {
    // next_code_point advances i, so start keeps the first byte and a printable character is
    // copied exactly as it was encoded rather than re-encoded from c.
    size_t start = i;
    char32_t c = core::utf8::next_code_point(mode, &i);
    switch (c) {
      case '"':
        out += "\\\"";
        // continue goes on with the for loop, so an escaped character never reaches the printable
        // check.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable(c)) {
      out.append(mode.substr(start, i - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += "\" (expected \"mask\" or \"off\")";
  return out;
}

}  // namespace

core::Result<PiiMode> parse_pii_mode(std::string_view mode) {
  if (mode == "off") return PiiMode::Off;
  if (mode == "mask") return PiiMode::Mask;
  return core::Error::invalid(unsupported_pii_mode_message(mode));
}

}  // namespace korvel::exports
