// Storage for the large arrays of a scene (mesh records, the shapes, the
// search tree): 2 MB aligned, with huge pages asked of the kernel. A mesh of
// a million triangles fills some hundred megabytes, and first touching them
// page by page costs more than filling them.
#pragma once

#include <cstddef>
#include <vector>

namespace glimra {

// At least bytes on an alignment boundary (huge-page aligned from 2 MB
// on). Throws std::bad_alloc.
void* AllocateBigArray(std::size_t bytes, std::size_t alignment);
// Frees what AllocateBigArray gave for the same bytes and alignment.
void FreeBigArray(void* p, std::size_t bytes, std::size_t alignment) noexcept;

template <typename T>
struct BigArrayAllocator {
  using value_type = T;
  BigArrayAllocator() = default;
  template <typename U>
  BigArrayAllocator(const BigArrayAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(AllocateBigArray(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    FreeBigArray(p, n * sizeof(T), alignof(T));
  }
  template <typename U>
  bool operator==(const BigArrayAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const BigArrayAllocator<U>&) const { return false; }
};

template <typename T>
using BigVector = std::vector<T, BigArrayAllocator<T>>;

}  // namespace glimra
