// The core's UTF-8 validator and lossy decoder, for bench_utf8.py (ctypes).
#include <string>
#include <string_view>

#include "core/utf8.h"

extern "C" __attribute__((visibility("default"))) int korvel_utf8_valid(const char* text, size_t size) {
  return korvel::core::utf8::valid(std::string_view(text, size)) ? 1 : 0;
}

// Length of the lossy decoding of the text.
extern "C" __attribute__((visibility("default"))) size_t korvel_utf8_lossy_size(const char* text,
                                                                                size_t size) {
  return korvel::core::utf8::lossy(std::string_view(text, size)).size();
}
