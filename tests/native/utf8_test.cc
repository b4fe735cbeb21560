// The lossy decoder must agree with Python's bytes.decode("utf-8", "replace").
#include <string>

#include "core/utf8.h"
#include "tests/native/check.h"

using namespace korvel;

int main() {
  struct Case {
    std::string in;
    std::string want;
    bool valid;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii text", "plain ascii text", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + R + "b", false},
      {"\xC3", R, false},
      {"\xE2\x82", R, false},                     // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A", false},
      {"\xED\xA0\x80", R + R + R, false},         // surrogate: each byte replaced
      {"\xC0\xAF", R + R, false},                 // overlong
      {"\xF4\x90\x80\x80", R + R + R + R, false}, // above U+10FFFF
      {"\xF0\x9F\x98", R, false},
  };
  for (const Case& c : cases) {
    CHECK_EQ(utf8::valid(c.in), c.valid, c.in);
    CHECK_EQ(utf8::lossy(c.in), c.want, c.in);
  }
  CHECK_EQ(utf8::boundary_at_most("ab\xC3\xA9", 3), size_t(2), "cut inside a character");
  CHECK_EQ(utf8::boundary_at_most("ab\xC3\xA9", 4), size_t(4), "cut at the end");
  return korvel_test::finish();
}
