// The lossy decoder must agree with Python's bytes.decode("utf-8", "replace").
#include "core/utf8.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/native/check.h"

using namespace korvel::core;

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
      {"a\xFF"
       "b",
       "a" + R + "b", false},
      {"\xC3", R, false},
      {"\xE2\x82", R, false},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       R + "A", false},
      {"\xED\xA0\x80", R + R + R, false},          // surrogate: each byte replaced
      {"\xC0\xAF", R + R, false},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
      {"\xF0\x9F\x98", R, false},
  };
  for (const Case& c : cases) {
    CHECK_EQ(utf8::valid(c.in), c.valid, c.in);
    CHECK_EQ(utf8::lossy(c.in), c.want, c.in);
  }
  // The validator works on wide blocks: a fault must be seen at every offset of a long text,
  // including across block edges, and long valid mixed text must pass.
  std::string mixed;
  while (mixed.size() < 3000) mixed += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ascii ";
  CHECK_EQ(utf8::valid(mixed), true, "long mixed text");
  // Faults near the start and around the lossy decoder's 1024-byte blocks.
  std::vector<size_t> offsets;
  for (size_t at = 0; at <= 200; ++at) offsets.push_back(at);
  for (size_t at = 1010; at <= 1040; ++at) offsets.push_back(at);
  for (size_t at = 2030; at <= 2080; ++at) offsets.push_back(at);
  const std::pair<std::string, std::string> faults[] = {
      {"\xFF", R}, {"\xC0\xAF", R + R}, {"\xED\xA0\x80", R + R + R}, {"\xE2\x82", R}, {"\x80", R}};
  for (const auto& [bad, replaced] : faults) {
    for (size_t at : offsets) {
      // Cut only at character starts so that the fault alone is ill-formed.
      if ((static_cast<unsigned char>(mixed[at]) & 0xC0) == 0x80) continue;
      std::string s = mixed.substr(0, at) + bad + "x" + mixed.substr(at);
      CHECK_EQ(utf8::valid(s), false, "fault at " + std::to_string(at));
      CHECK_EQ(utf8::lossy(s), mixed.substr(0, at) + replaced + "x" + mixed.substr(at),
               "fault at " + std::to_string(at));
    }
  }
  {
    // Two faults blocks apart, the text between them valid.
    const std::string s =
        mixed.substr(0, 500) + "\xFF" + mixed.substr(0, 2500) + "\xC3" + mixed.substr(0, 40);
    CHECK_EQ(utf8::lossy(s), mixed.substr(0, 500) + R + mixed.substr(0, 2500) + R + mixed.substr(0, 40),
             "two faults");
  }
  {
    // Characters of every length read back by code point, each sequence as long as its lead
    // byte says.
    const std::pair<std::string, char32_t> chars[] = {{"A", U'A'},
                                                      {"\x7F", U'\x7F'},
                                                      {"\xC2\x80", U'\x80'},
                                                      {"\xC3\xA9", U'\xE9'},
                                                      {"\xDF\xBF", U'\x7FF'},
                                                      {"\xE0\xA0\x80", U'\x800'},
                                                      {"\xE2\x82\xAC", U'\x20AC'},
                                                      {"\xEF\xBF\xBD", U'\xFFFD'},
                                                      {"\xF0\x9F\x98\x80", U'\x1F600'},
                                                      {"\xF4\x8F\xBF\xBF", U'\x10FFFF'}};
    std::string text;
    for (const auto& [bytes, cp] : chars) {
      CHECK_EQ(utf8::lead_length(static_cast<unsigned char>(bytes[0])), bytes.size(), bytes);
      CHECK_EQ(utf8::sequence_length(bytes, 0), bytes.size(), bytes);
      text += bytes;
    }
    size_t i = 0;
    for (const auto& [bytes, cp] : chars) {
      CHECK_EQ(static_cast<uint32_t>(utf8::next_code_point(text, &i)), static_cast<uint32_t>(cp), bytes);
    }
    CHECK_EQ(i, text.size(), "read to the end");
  }
  CHECK_EQ(utf8::boundary_at_most("ab\xC3\xA9", 3), size_t(2), "cut inside a character");
  CHECK_EQ(utf8::boundary_at_most("ab\xC3\xA9", 4), size_t(4), "cut at the end");
  return korvel_test::finish();
}
