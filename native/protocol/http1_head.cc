/*
 * Tokenizes an HTTP/1.x head with a byte-level state machine whose whole position lives in
 * HeadScan, so a call can stop wherever the input ends and a later call on the same, longer bytes
 * resumes at s.pos. A 256-entry class table says which bytes may appear in tokens, request targets
 * and field values. scan_head walks from skipped empty lines through the start line and each field
 * to the final empty line, recording offsets instead of copying text. reset must come before each
 * new head, since the state, offsets and field list otherwise carry over.
 */
#include "protocol/http1_head.h"

#include <array>

namespace korvel::protocol::http1 {
namespace {

// Bits of a byte's class.
constexpr uint8_t kTokenChar = 1, kTargetChar = 2, kValueChar = 4;

// Target and value bits cover visible ASCII and every byte from 0x80, so non-ASCII targets and
// values pass; only values also take space and tab. Control bytes, including 0x7F, get no bit and
// end every scan.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) t[c] |= kTargetChar | kValueChar;
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kTargetChar | kValueChar;
  t[' '] |= kValueChar;
  t['\t'] |= kValueChar;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTokenChar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTokenChar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTokenChar;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<uint8_t>(c)] |= kTokenChar;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

constexpr std::string_view kVersionLiteral = "HTTP/1.";

enum State : uint8_t {
  Lead,    // before the start line, where empty lines are skipped
  LeadCr,  // after a CR of such an empty line
  Method,
  TargetStart,
  Target,
  Version,       // `step` counts the literal's bytes, then the minor digit, then the space
  StatusDigits,  // `step` counts the digits
  StatusEnd,
  Reason,
  LineEnd,  // a CR LF or LF must follow
  LineCr,
  LineStart,  // a field name or the empty line that ends the head
  FinalCr,
  Name,
  ValueLead,
  Value,
};

}  // namespace

void HeadScan::reset(bool is_request) {
  request = is_request;
  state = Lead;
  step = 0;
  pos = 0;
  method_begin = method_end = target_begin = target_end = 0;
  minor = 0;
  status = 0;
  name_begin = name_end = value_begin = 0;
  fields.clear();
}

HeadResult scan_head(std::string_view in, size_t max_fields, HeadScan& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  size_t i = s.pos;
  // On false the state is left as it is, so the next call rescans the same token from where this
  // one stopped.
  const auto scan = [&](uint8_t cls) {
    while (i < n && (kClass[b[i]] & cls)) ++i;
    return i < n;  // false: ran out of input inside the token
  };
  while (i < n) {
    const uint8_t c = b[i];
    switch (s.state) {
      case Lead:
        if (c == '\r') {
          s.state = LeadCr;
          ++i;
        } else if (c == '\n') {
          ++i;
        } else if (!s.request) {
          s.state = Version;  // a status line begins here
          s.step = 0;
        } else if (kClass[c] & kTokenChar) {
          s.method_begin = i;
          s.state = Method;
        } else {
          return HeadResult::Error;
        }
        break;
      case LeadCr:
        if (c != '\n') return HeadResult::Error;
        ++i;
        s.state = Lead;
        break;
      case Method:
        if (!scan(kTokenChar)) break;
        if (b[i] != ' ') return HeadResult::Error;
        s.method_end = i++;
        s.state = TargetStart;
        break;
      case TargetStart:
        if (!(kClass[c] & kTargetChar)) return HeadResult::Error;
        s.target_begin = i;
        s.state = Target;
        break;
      case Target:
        if (!scan(kTargetChar)) break;
        if (b[i] != ' ') return HeadResult::Error;
        s.target_end = i++;
        s.state = Version;
        s.step = 0;
        break;
      // For "HTTP/1.1 200", steps 0 to 6 match "HTTP/1.", step 7 reads '1' into minor, and step 8
      // needs the space. A request moves to LineEnd after step 7 instead.
      case Version:
        if (s.step < kVersionLiteral.size()) {
          if (c != static_cast<uint8_t>(kVersionLiteral[s.step])) return HeadResult::Error;
        } else if (s.step == kVersionLiteral.size()) {
          if (c != '0' && c != '1') return HeadResult::Error;
          s.minor = static_cast<uint8_t>(c - '0');
          if (s.request) s.state = LineEnd;  // a request line ends after its version
        } else {
          if (c != ' ') return HeadResult::Error;
          s.state = StatusDigits;
          s.step = 0;
          s.status = 0;
          ++i;
          break;
        }
        ++s.step;
        ++i;
        break;
      case StatusDigits:
        if (c < '0' || c > '9') return HeadResult::Error;
        // Exactly three digits are read, so the status stays within 0 to 999 and fits uint16.
        s.status = static_cast<uint16_t>(s.status * 10 + (c - '0'));
        ++i;
        if (++s.step == 3) s.state = StatusEnd;
        break;
      case StatusEnd:
        if (c == ' ') {
          ++i;
          s.state = Reason;  // the reason phrase is not kept
        } else {
          // The byte is left for LineEnd, which takes only CR or LF, so "HTTP/1.1 200\r\n" is
          // accepted without a reason phrase.
          s.state = LineEnd;
        }
        break;
      case Reason:
        if (!scan(kValueChar)) break;
        s.state = LineEnd;
        break;
      case LineEnd:
        if (c == '\r') {
          s.state = LineCr;
        } else if (c == '\n') {
          s.state = LineStart;
        } else {
          return HeadResult::Error;
        }
        ++i;
        break;
      case LineCr:
        if (c != '\n') return HeadResult::Error;
        ++i;
        s.state = LineStart;
        break;
      case LineStart:
        if (c == '\r') {
          ++i;
          s.state = FinalCr;
        } else if (c == '\n') {
          s.pos = i + 1;
          return HeadResult::Complete;
        } else if (kClass[c] & kTokenChar) {
          s.name_begin = i;
          s.state = Name;
        } else {
          return HeadResult::Error;  // obsolete line folding among others
        }
        break;
      case FinalCr:
        if (c != '\n') return HeadResult::Error;
        s.pos = i + 1;
        return HeadResult::Complete;
      case Name:
        if (!scan(kTokenChar)) break;
        if (b[i] != ':') return HeadResult::Error;
        // The count is checked at the colon, before the field is stored. With max_fields 2, two
        // fields pass and the third name returns TooManyHeaders; with 0, any field fails.
        if (s.fields.size() == max_fields) return HeadResult::TooManyHeaders;
        s.name_end = i++;
        s.state = ValueLead;
        break;
      case ValueLead:
        while (i < n && (b[i] == ' ' || b[i] == '\t')) ++i;
        s.value_begin = i;
        if (i < n) s.state = Value;
        break;
      case Value: {
        if (!scan(kValueChar)) break;
        size_t end = i;
        while (end > s.value_begin && (b[end - 1] == ' ' || b[end - 1] == '\t')) --end;
        s.fields.push_back({s.name_begin, s.name_end, s.value_begin, end});
        s.state = LineEnd;
        break;
      }
    }
  }
  // Offsets are relative to the start of `in`, so the caller must pass the same bytes again, with
  // more appended, on the next call.
  s.pos = i;
  return HeadResult::Partial;
}

}  // namespace korvel::protocol::http1
