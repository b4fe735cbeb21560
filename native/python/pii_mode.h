// The `pii_mode` argument of the encoders: checked inside the core step (after the envelope
// is converted), so an unsupported mode is reported only when the envelope was readable.
// Plain C++: it runs with the interpreter lock released.
#pragma once

#include <string>
#include <string_view>

namespace korvel::py {

enum class PiiMode { Off, Mask, Unsupported };

// Exact, case-sensitive comparison, no trimming.
PiiMode parse_pii_mode(std::string_view mode);

// `unsupported pii_mode "<mode>" (expected "mask" or "off")`, the mode quoted with escapes
// for quotes, backslashes and non-printable characters.
std::string unsupported_pii_mode_message(std::string_view mode);

}  // namespace korvel::py
