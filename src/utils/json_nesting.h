#pragma once
// Nesting depth of JSON text read one character at a time, for the scans
// that bound depth before a parser runs. Plain value; one per scan.

#include <cstddef>

namespace brindlemo {

// Follows how deeply the arrays and objects of JSON text nest, one
// character at a time, skipping what is inside strings. Brackets that close
// nothing leave the depth at 0.
class JsonNesting {
 public:
  // Takes the next character of the text; returns the depth after it.
  std::size_t Feed(char c);
  std::size_t depth() const { return depth_; }

 private:
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace brindlemo
