// The `pii_mode` option of the exports: checked inside the export step (after the envelope
// is converted), so an unsupported mode is reported only when the envelope was readable.
#pragma once

#include <string_view>

#include "core/result.h"

namespace korvel::exports {

enum class PiiMode { Off, Mask };

// Exact, case-sensitive comparison, no trimming. Any other mode is refused with
// `unsupported pii_mode "<mode>" (expected "mask" or "off")`, the mode quoted with escapes
// for quotes, backslashes and non-printable characters.
core::Result<PiiMode> parse_pii_mode(std::string_view mode);

}  // namespace korvel::exports
