// Docstrings of the record classes' attributes, by class name and attribute name.
#pragma once

#include <string_view>

namespace korvel::python {

// The docstring of `cls.attr`, or nullptr when there is none.
const char* attribute_doc(std::string_view cls, std::string_view attr);

}  // namespace korvel::python
