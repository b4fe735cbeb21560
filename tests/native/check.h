// A minimal checking aid for the core's C++ tests (run from pytest through test_native_core.py).
#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

namespace korvel_test {

// Function-local static counter shared by every CHECK_EQ in the test program; finish() reads it to
// pick the exit status, so it must only ever grow.
inline int& failures() {
  static int n = 0;
  return n;
}

// Failure messages print values through operator<<, so any type given to CHECK_EQ needs one unless
// an overload below catches it first.
template <class T>
std::string show(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
// An empty optional prints as "<absent>" so that a missing value and an empty string look
// different in a failure line.
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : std::string("<absent>");
}
// Overload for bool so failures read "true"/"false" instead of the stream's default 1/0.
inline std::string show(bool v) { return v ? "true" : "false"; }

// A byte string written as numbers, for wire-level fixtures.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Prints the total only when something failed; returns 1 for any failure and 0 otherwise, which
// becomes main's exit status.
inline int finish() {
  if (failures()) std::fprintf(stderr, "%d check(s) failed\n", failures());
  return failures() ? 1 : 0;
}

}  // namespace korvel_test

// Each argument is evaluated once and bound to a const reference; a failure is counted and
// reported but does not stop the test, so later checks still run.
#define CHECK_EQ(got, want, what)                                                              \
  do {                                                                                         \
    const auto& got_ = (got);                                                                  \
    const auto& want_ = (want);                                                                \
    if (!(got_ == want_)) {                                                                    \
      ++korvel_test::failures();                                                               \
      std::fprintf(stderr, "%s:%d: %s: got %s, want %s\n", __FILE__, __LINE__, show_str(what), \
                   korvel_test::show(got_).c_str(), korvel_test::show(want_).c_str());         \
    }                                                                                          \
  } while (0)

// These overloads let the `what` label be a literal or a built std::string such as "encode at
// level " + n.
inline const char* show_str(const char* s) { return s; }
inline const char* show_str(const std::string& s) { return s.c_str(); }
