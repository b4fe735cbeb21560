// The `pii_mode` option of the exports: checked inside the export step (after the envelope
// is converted), so an unsupported mode is reported only when the envelope was readable.
#pragma once

#include <string>
#include <string_view>

namespace korvel::exports {

enum class PiiMode { Off, Mask, Unsupported };

// Exact, case-sensitive comparison, no trimming.
PiiMode parse_pii_mode(std::string_view mode);

// `unsupported pii_mode "<mode>" (expected "mask" or "off")`, the mode quoted with escapes
// for quotes, backslashes and non-printable characters.
std::string unsupported_pii_mode_message(std::string_view mode);

}  // namespace korvel::exports
