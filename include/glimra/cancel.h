// Stopping a render from outside the core library.
#pragma once

#include <functional>
#include <stdexcept>

namespace glimra {

// Asked on the thread that started the render while it waits for the
// workers; true stops the render. It may also throw, which stops the render
// the same way and then goes on to the caller.
using CancelCheck = std::function<bool()>;

// Thrown by a render that its CancelCheck stopped. Nothing is saved.
class RenderCancelled : public std::runtime_error {
 public:
  RenderCancelled() : std::runtime_error("Rendering was interrupted") {}
};

}  // namespace glimra
