// Wire-format primitives: sizes agree with what the writer produces, and the reader's
// failures carry the texts and paths the envelope and OTLP decoders report.
#include "core/wire.h"

#include <cmath>
#include <string>
#include <vector>

#include "tests/native/check.h"

using korvel::core::wire::Reader;
using korvel::core::wire::WireType;
using korvel::core::wire::Writer;
using korvel_test::bytes;

namespace {

std::string encode_varint(uint64_t v) {
  std::string out(korvel::core::wire::varint_size(v), '\0');
  Writer w(out.data());
  w.varint(v);
  return out;
}

// Reads a message with one known field 1 (string) and field 2 (nested message of the same
// shape), skipping everything else; returns the error text or "" on success.
bool read_node(Reader& r, uint32_t f, WireType wt, int depth) {
  std::string s;
  switch (f) {
    case 1:
      return r.string(wt, &s) || r.at("Node", "name");
    case 2:
      return r.message(wt, depth, [&](uint32_t f2, WireType wt2, int d2) {
        return read_node(r, f2, wt2, d2);
      }) || r.at("Node", "child");
    case 3: {
      std::vector<int32_t> v;
      return r.repeated_int32(wt, &v) || r.at("Node", "codes");
    }
    default:
      return r.skip(f, wt, depth);
  }
}

std::string decode(const std::string& data) {
  Reader r(data);
  if (r.top([&](uint32_t f, WireType wt, int depth) { return read_node(r, f, wt, depth); })) return "";
  return r.error().to_string();
}

std::string nested(int levels) {
  std::string inner;
  for (int i = 0; i < levels; ++i) {
    std::string outer = bytes({0x12});
    outer += encode_varint(inner.size());
    outer += inner;
    inner = outer;
  }
  return inner;
}

}  // namespace

int main() {
  // Sizes match the writer on both sides of every width.
  for (int bits = 0; bits < 64; ++bits) {
    for (uint64_t v : {(1ull << bits) - 1, 1ull << bits}) {
      CHECK_EQ(encode_varint(v).size(), korvel::core::wire::varint_size(v),
               "varint size " + std::to_string(v));
    }
  }
  CHECK_EQ(encode_varint(~0ull).size(), korvel::core::wire::varint_size(~0ull), "varint size of all ones");
  // Strings of every short length (written without a call) and a few long ones land whole,
  // between their length prefix and the next field.
  for (size_t n = 0; n <= 40; n += (n < 20 ? 1 : 7)) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::string out(korvel::core::wire::size_bytes_always(1, text) + 2, '\0');
    Writer w(out.data());
    w.bytes_always(1, text);
    w.bool_field(2, true);
    CHECK_EQ(out, bytes({0x0A, static_cast<int>(n)}) + text + bytes({0x10, 0x01}),
             "string of " + std::to_string(n));
  }
  CHECK_EQ(korvel::core::wire::size_int32(1, -1), size_t{11}, "negative int32 takes ten bytes");
  CHECK_EQ(korvel::core::wire::key_size(24), size_t{2}, "field 24 key");
  CHECK_EQ(korvel::core::wire::unzigzag64(korvel::core::wire::zigzag64(-5)), int64_t{-5}, "zigzag64");
  CHECK_EQ(korvel::core::wire::unzigzag32(korvel::core::wire::zigzag32(INT32_MIN)), INT32_MIN, "zigzag32");
  CHECK_EQ(korvel::core::wire::size_float(1, -0.0f), size_t{5}, "negative zero is written");

  {
    std::string out(3, '\0');
    Writer w(out.data());
    w.bool_field(24, true);
    CHECK_EQ(out, bytes({0xC0, 0x01, 0x01}), "two-byte key");
  }
  {
    std::vector<int32_t> codes = {21, 39};
    std::string out(korvel::core::wire::size_packed_int32(9, codes), '\0');
    Writer w(out.data());
    w.packed_int32(9, codes);
    CHECK_EQ(out, bytes({0x4A, 0x02, 0x15, 0x27}), "packed");
  }

  // Reader failures.
  const char* P = "failed to decode Protobuf message: ";
  struct Case {
    std::string input;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {bytes({0x0A, 0x01, 0x78}), ""},
      {bytes({0x80}), std::string(P) + "invalid varint"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       std::string(P) + "invalid varint"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       std::string(P) + "invalid varint"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), std::string(P) + "invalid key value: 4294967296"},
      {bytes({0x0E}), std::string(P) + "invalid wire type value: 6"},
      {bytes({0x00}), std::string(P) + "invalid tag value: 0"},
      {bytes({0x08, 0x01}),
       std::string(P) + "Node.name: invalid wire type: Varint (expected LengthDelimited)"},
      {bytes({0x0A, 0x05, 0x41}), std::string(P) + "Node.name: buffer underflow"},
      {bytes({0x0A, 0x01, 0xFF}),
       std::string(P) + "Node.name: invalid string value: data is not UTF-8 encoded"},
      {bytes({0x12, 0x05, 0x0A}), std::string(P) + "Node.child: buffer underflow"},
      // The nested string ends past the child's declared length but within the data.
      {bytes({0x12, 0x02, 0x0A, 0x02, 0x41, 0x41}), std::string(P) + "Node.child: delimited length exceeded"},
      {bytes({0x12, 0x02, 0x08, 0x01}),
       std::string(P) + "Node.name: Node.child: invalid wire type: Varint (expected LengthDelimited)"},
      {bytes({0x1A, 0x01, 0x80, 0x01}), std::string(P) + "Node.codes: delimited length exceeded"},
      {bytes({0x19}), std::string(P) + "Node.codes: invalid wire type: SixtyFourBit (expected Varint)"},
      {bytes({0x18, 0x05, 0x1A, 0x02, 0x01, 0x02}), ""},
      // Unknown fields of every wire type, a group with a nested group.
      {bytes({0x28, 0x96, 0x01, 0x31, 1, 2, 3, 4, 5, 6, 7, 8, 0x3D, 1, 2, 3, 4, 0x42, 0x01, 0x00}), ""},
      {bytes({0x4B, 0x50, 0x01, 0x5B, 0x5C, 0x4C}), ""},
      {bytes({0x4B, 0x50, 0x01, 0x54}), std::string(P) + "unexpected end group tag"},
      {bytes({0x4C}), std::string(P) + "unexpected end group tag"},
      {bytes({0x4B}), std::string(P) + "invalid varint"},
      {bytes({0x31, 1, 2}), std::string(P) + "buffer underflow"},
      {bytes({0x42, 0x05, 0x00}), std::string(P) + "buffer underflow"},
  };
  for (const Case& c : cases) CHECK_EQ(decode(c.input), c.want, "decode");

  // 100 nested levels are read; the 101st fails.
  CHECK_EQ(decode(nested(100)), std::string(""), "100 levels");
  std::string deep = decode(nested(101));
  CHECK_EQ(deep.substr(deep.size() - 23), std::string("recursion limit reached"), "101 levels");
  // An unknown field inside the deepest message also needs a level to skip.
  {
    std::string inner = bytes({0x28, 0x01});
    for (int i = 0; i < 100; ++i) {
      std::string outer = bytes({0x12});
      outer += encode_varint(inner.size());
      outer += inner;
      inner = outer;
    }
    std::string e = decode(inner);
    CHECK_EQ(e.substr(e.size() - 23), std::string("recursion limit reached"), "skip at the limit");
  }
  // Groups count toward the limit.
  {
    std::string g;
    for (int i = 0; i < 101; ++i) g += bytes({0x4B});
    for (int i = 0; i < 101; ++i) g += bytes({0x4C});
    CHECK_EQ(decode(g), std::string(P) + "recursion limit reached", "nested groups");
    std::string ok;
    for (int i = 0; i < 100; ++i) ok += bytes({0x4B});
    for (int i = 0; i < 100; ++i) ok += bytes({0x4C});
    CHECK_EQ(decode(ok), std::string(""), "100 nested groups");
  }
  return korvel_test::finish();
}
