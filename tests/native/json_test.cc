// Core contracts of the JSON reader and writer. With `--hex-lines` it turns each stdin line
// (hex of a JSON text) into the hex of its compact rewrite, or "!" when refused, so that the
// Python suite can compare the writer with the json module over generated corpora.
#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/native/check.h"

using namespace korvel::core;

namespace {

std::string rewrite(json::Document& doc, const std::string& text) {
  if (!doc.parse(text)) return "!";
  return json::to_compact(doc.root());
}

// One Document is reused for every line; nibble only handles digits and lowercase hex, matching
// what the Python side sends.
int hex_lines() {
  json::Document doc;
  std::string line;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  static const char kHex[] = "0123456789abcdef";
  while (std::getline(std::cin, line)) {
    std::string text;
    // Reads hex digits in pairs; an odd trailing digit is dropped by the i + 1 bound.
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      text += static_cast<char>(nibble(line[i]) << 4 | nibble(line[i + 1]));
    }
    if (!doc.parse(text)) {
      std::cout << "!\n";
      continue;
    }
    std::string out = json::to_compact(doc.root());
    for (unsigned char c : out) std::cout << kHex[c >> 4] << kHex[c & 15];
    std::cout << '\n';
  }
  return 0;
}

void views() {
  json::Document doc;
  // The text has a duplicate "b" (array first, then 2), both int64 extremes, uint64's maximum and
  // a 30-digit integer beyond every machine type.
  CHECK_EQ(doc.parse(R"( {"b":[1,{"x":null}],"a":"t\u00e9","b":2,"n":-9223372036854775808,
                          "u":18446744073709551615,"big":123456789012345678901234567890} )"),
           true, "parse");
  json::Value root = doc.root();
  CHECK_EQ(root.is_object(), true, "object");
  // size() counts members as they appear on the wire, so 6 here though only 5 keys are distinct.
  CHECK_EQ(root.size(), 6u, "members with duplicates");
  CHECK_EQ(root.has_duplicate_keys(), true, "duplicate detected");
  CHECK_EQ(root.find("b")->as_int64(), std::optional<int64_t>(2), "last duplicate wins");
  CHECK_EQ(std::string(*root.find("a")->as_string()), std::string("t\xC3\xA9"), "unescaped");
  CHECK_EQ(root.find("n")->as_int64(), std::optional<int64_t>(INT64_MIN), "int64 min");
  CHECK_EQ(root.find("u")->as_uint64(), std::optional<uint64_t>(UINT64_MAX), "uint64 max");
  // 18446744073709551615 is above INT64_MAX, so the signed reading is empty while the unsigned one
  // succeeds.
  CHECK_EQ(root.find("u")->as_int64().has_value(), false, "uint64 max is not int64");
  json::Value big = *root.find("big");
  // Integers beyond uint64 stay as their literal text with type RawNumber, still counted as
  // integers.
  CHECK_EQ(big.type() == json::Type::RawNumber, true, "big integer kept as literal");
  CHECK_EQ(big.is_integer(), true, "big integer is an integer");
  CHECK_EQ(big.as_int64().has_value(), false, "big integer not int64");
  CHECK_EQ(big.number_text(), std::string("123456789012345678901234567890"), "literal kept");
  CHECK_EQ(root.find("missing").has_value(), false, "missing");
  CHECK_EQ(root.find("a")->find("a").has_value(), false, "find on a string");
  std::string keys;
  for (json::Member m : root.members()) keys += std::string(m.key) + ";";
  CHECK_EQ(keys, std::string("b;a;b;n;u;big;"), "wire order");
  std::string first_elements;
  // Whenever "b" exists this walks the first member's value, the array [1,{"x":null}]; elements()
  // yields only its two top-level elements, the object as one whole.
  for (json::Value e : root.find("b") ? (*root.members().begin()).value().elements() : root.elements()) {
    first_elements += json::to_compact(e) + ";";
  }
  CHECK_EQ(first_elements, std::string("1;{\"x\":null};"), "array elements skip nested subtrees");
  // Writing sorts keys ascending and emits one member per key holding the last duplicate's value,
  // so "b" appears once as 2.
  CHECK_EQ(json::to_compact(root),
           std::string(R"({"a":"t)"
                       "\xC3\xA9"
                       R"(","b":2,"big":123456789012345678901234567890,)"
                       R"("n":-9223372036854775808,"u":18446744073709551615})"),
           "sorted, last duplicate written");

  // The document is reusable; views of the old tree are not used after this.
  CHECK_EQ(doc.parse("[1.5, 2e0]"), true, "reparse");
  CHECK_EQ(doc.root().number_text(), std::string(""), "number_text of a non-number");
  // Floats always keep a fractional part or exponent, so 2e0 is written back as 2.0.
  CHECK_EQ(json::to_compact(doc.root()), std::string("[1.5,2.0]"), "floats");
  // 1e400 does not fit a double yet parses; reading it as double gives infinity and, having an
  // exponent, it is not an integer.
  CHECK_EQ(doc.parse("1e400"), true, "float overflow kept as literal");
  CHECK_EQ(std::isinf(*doc.root().as_double()), true, "overflow reads as inf");
  CHECK_EQ(doc.root().is_integer(), false, "exponent literal is no integer");
}

void depth() {
  json::Document doc;
  // Nesting is accepted only strictly below json::kMaxDepth, for arrays and objects alike.
  for (int levels : {1, 127, 128, 1000}) {
    std::string arrays = std::string(levels, '[') + std::string(levels, ']');
    std::string objects;
    // Each level wraps the next as {"k": ...}, with 0 innermost, then all braces close.
    for (int i = 0; i < levels; ++i) objects += "{\"k\":";
    objects += '0';
    objects.append(static_cast<size_t>(levels), '}');
    CHECK_EQ(doc.parse(arrays), levels < json::kMaxDepth, "array depth " + std::to_string(levels));
    CHECK_EQ(doc.parse(objects), levels < json::kMaxDepth, "object depth " + std::to_string(levels));
  }
}

void strictness() {
  json::Document doc;
  // Refused: empty or blank input, unclosed or mismatched brackets, trailing commas, unquoted
  // keys, malformed numbers, bare words, trailing content, bad escapes, raw control characters,
  // invalid or truncated UTF-8, a byte order mark and comments.
  const char* refused[] = {
      "",
      " ",
      "{",
      "[1,]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "tru",
      "truex",
      "nul",
      "NaN",
      "Infinity",
      "[1]]",
      "{} {}",
      "1 2",
      "'x'",
      "\"\\x\"",
      "\"tab\there\"",
      "\"\xFF\"",
      "[\"\xC3\"]",
      "\xEF\xBB\xBF{}",
      "// c\n{}",
      "123456789012345678901234567890.",
      "--1",
      "[}",
      "{]",
      "\"unterminated",
  };
  for (const char* text : refused) CHECK_EQ(doc.parse(text), false, std::string("refused: ") + text);
  // Accepted edge cases: negative zero, surrounding whitespace, an escaped NUL and a properly
  // paired surrogate escape.
  const char* accepted[] = {"0",    "-0",   " \t\r\n[] \n", "\"\"",        "{}",
                            "null", "true", "-1.5E-3",      "\"\\u0000\"", "[\"\\ud83d\\ude00\"]"};
  for (const char* text : accepted) CHECK_EQ(doc.parse(text), true, std::string("accepted: ") + text);
  // Escaped lone surrogates read as U+FFFD; a proper pair stays one character.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> surrogates[] = {
      {R"("\ud800")", "\"" + R + "\""},
      {R"(["\udc00\ud83d\ude00\uD83D", 123456789012345678901234567890])",
       "[\"" + R + "\xF0\x9F\x98\x80" + R + "\",123456789012345678901234567890]"},
      {R"({"\ud800x":"\\ud800"})", "{\"" + R + "x\":\"\\\\ud800\"}"},
  };
  for (const auto& [text, want] : surrogates) {
    CHECK_EQ(doc.parse(text), true, text);
    CHECK_EQ(json::to_compact(doc.root()), want, text);
  }
}

void writer() {
  struct Case {
    double d;
    const char* want;
  };
  // Shortest round-trip digits; integral values keep ".0"; exponent form from 1e16 upward and
  // below 1e-4, with a sign and at least two exponent digits; NaN and infinity are written as
  // null.
  const Case floats[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {NAN, "null"},
      {INFINITY, "null"},
  };
  for (const Case& c : floats) {
    std::string out;
    json::write_double(c.d, out);
    CHECK_EQ(out, std::string(c.want), c.want);
  }

  // set() on an existing key replaces its value instead of adding a member, and returns a
  // reference to the stored child, which is how `parts` is filled after insertion.
  json::Owned msg = json::Owned::object();
  msg.set("role", json::Owned::string("user"));
  json::Owned& parts = msg.set("parts", json::Owned::array());
  json::Owned part = json::Owned::object();
  part.set("type", json::Owned::string("text"));
  part.set("content", json::Owned::string("a \"q\"\n\x01\x7f \xE2\x82\xAC"));
  parts.push(std::move(part));
  msg.set("role", json::Owned::string("assistant"));  // replaces, keeps one member
  msg.set("n", json::Owned::unsigned_integer(UINT64_MAX));
  // Quote, newline and 0x01 are escaped, while 0x7f and the UTF-8 euro sign pass through raw.
  CHECK_EQ(
      json::to_compact(msg),
      std::string(
          "{\"n\":18446744073709551615,\"parts\":[{\"content\":\"a \\\"q\\\"\\n\\u0001\x7f \xE2\x82\xAC\","
          "\"type\":\"text\"}],\"role\":\"assistant\"}"),
      "owned tree");
  CHECK_EQ(msg.get("role")->text(), std::string("assistant"), "owned lookup");

  json::Document doc;
  CHECK_EQ(doc.parse(R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"y":1,"y":2})"), true, "parse");
  // Owned::from copies a parsed view into an owned tree; the copy writes identically, objects
  // sorted at every depth and "y" resolved to its last value.
  json::Owned copy = json::Owned::from(doc.root());
  CHECK_EQ(json::to_compact(copy), json::to_compact(doc.root()), "owned copy writes the same");
  CHECK_EQ(json::to_compact(copy), std::string(R"({"y":2,"z":{"a":[{"c":2,"d":1}],"b":1}})"), "nested sort");
}

}  // namespace

int main(int argc, char** argv) {
  // --hex-lines replaces the built-in checks entirely; otherwise the four groups run in order and
  // finish() gives the exit status.
  if (argc > 1 && std::string(argv[1]) == "--hex-lines") return hex_lines();
  (void)rewrite;
  views();
  depth();
  strictness();
  writer();
  return korvel_test::finish();
}
