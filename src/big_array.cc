/*
 * Serves large arrays from huge-page-aligned heap memory and smaller ones from aligned operator
 * new, choosing by byte count alone.
 */
#include "glimra/big_array.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace glimra {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void* AllocateBigArray(std::size_t bytes, std::size_t alignment) {
  if (bytes < kHugePage) return ::operator new(bytes, std::align_val_t(alignment));
  // aligned_alloc wants a multiple of the alignment, so 3 MiB becomes 4 MiB.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; refusal is harmless
  return p;
}

void FreeBigArray(void* p, std::size_t bytes, std::size_t alignment) noexcept {
  // bytes must equal the size allocated, since it alone tells which allocator p came from.
  if (bytes < kHugePage) {
    ::operator delete(p, std::align_val_t(alignment));
  } else {
    std::free(p);
  }
}

}  // namespace glimra
