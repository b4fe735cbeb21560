// A stream sent as one JSON array whose elements arrive one by one (Gemini's default
// streaming form: `[{...},\r\n{...}]`). The body is split into the texts of its top-level
// elements without parsing them; an array cut short keeps the elements that arrived whole.
#pragma once

#include <string_view>
#include <vector>

namespace korvel::protocol {

// The element texts of a body whose first non-blank byte is `[`, in order; empty for any other
// body. An element is whole once its closing bracket, brace, quote or a following separator
// has arrived; what follows a cut is dropped. Elements are not validated: each is one JSON
// value only when the body was well formed up to it. One pass, linear in the body.
std::vector<std::string_view> split_json_array(std::string_view body);

}  // namespace korvel::protocol
