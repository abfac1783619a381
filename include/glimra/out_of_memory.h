// A memory failure that says what could not be allocated.
#pragma once

#include <new>
#include <string>
#include <utility>

namespace glimra {

// Still a std::bad_alloc, so callers that handle memory exhaustion keep
// working, but with a message that names the picture; the module turns it
// into MemoryError with that text.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace glimra
