#include "glimra/shapes.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "glimra/intersect.h"

namespace glimra {

namespace {

// Each thread fills a 2 MB block of its own with shapes, one after the
// other. Blocks are aligned to their size, so a shape finds its block by
// masking its address. A block counts its shapes plus one while its thread
// still fills it; whoever brings the count to zero frees the block.
constexpr std::size_t kBlockSize = std::size_t{2} << 20;
constexpr std::size_t kBlockStart = 64;  // the count, on its own line
// Anything bigger (no shape of ours) comes from the ordinary heap.
constexpr std::size_t kLargestInBlock = 64 << 10;

std::atomic<uint64_t>& BlockCount(void* block) {
  return *static_cast<std::atomic<uint64_t>*>(block);
}

void ReleaseBlock(void* block) {
  if (block != nullptr &&
      BlockCount(block).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    BlockCount(block).~atomic();
    std::free(block);
  }
}

struct FillingBlock {
  char* block = nullptr;
  std::size_t used = 0;
  // Huge pages pay from a thread's second block on (a large mesh); for a
  // small scene, the kernel's wait to assemble one costs more than the
  // few small pages touched.
  bool ask_huge_pages = false;
  ~FillingBlock() { ReleaseBlock(block); }
};
thread_local FillingBlock filling;

}  // namespace

void* Shape::operator new(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return ::operator new(size);  // let the checker see every shape
#else
  if (size > kLargestInBlock) return ::operator new(size);
  size = (size + 15) & ~std::size_t{15};
  FillingBlock& f = filling;
  if (f.block == nullptr || f.used + size > kBlockSize) {
    char* block = static_cast<char*>(std::aligned_alloc(kBlockSize, kBlockSize));
    if (block == nullptr) throw std::bad_alloc();
    if (f.ask_huge_pages) ::madvise(block, kBlockSize, MADV_HUGEPAGE);  // a hint
    f.ask_huge_pages = true;
    new (block) std::atomic<uint64_t>(1);           // the filler's hold
    ReleaseBlock(f.block);
    f.block = block;
    f.used = kBlockStart;
  }
  void* p = f.block + f.used;
  f.used += size;
  BlockCount(f.block).fetch_add(1, std::memory_order_relaxed);
  return p;
#endif
}

void Shape::operator delete(void* p, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ::operator delete(p);
#else
  if (p == nullptr) return;
  if (size > kLargestInBlock) {
    ::operator delete(p);
    return;
  }
  ReleaseBlock(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) &
                                       ~(kBlockSize - 1)));
#endif
}

bool Sphere::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                          float& t) const {
  return SphereIntersect(position, radius, orig, dir, t);
}

Vec3f Sphere::GetNormal(const Vec3f& point) const {
  return Normalized(point - position);
}

Vec3f FlatNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  Vec3f n = (p1 - p0).cross(p2 - p0);
  n.normalize();
  if (n.z() < 0.0f) n.z() = -n.z();
  return n;
}

bool Triangle::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                            float& t) const {
  return TriangleIntersect(p0, p1, p2, orig, dir, t);
}

Vec3f Triangle::GetNormal(const Vec3f&) const { return FlatNormal(p0, p1, p2); }

bool Rectangle::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                             float& t) const {
  return TriangleIntersect(p0, p1, p2, orig, dir, t) ||
         TriangleIntersect(p0, p3, p2, orig, dir, t);
}

Vec3f Rectangle::GetNormal(const Vec3f&) const {
  return FlatNormal(p0, p1, p2);
}

void ShapeBounds(const Shape& shape, Vec3f& lo, Vec3f& hi) {
  switch (shape.kind) {
    case ShapeKind::kSphere: {
      const auto& s = static_cast<const Sphere&>(shape);
      const float r = std::fabs(s.radius);
      const Vec3f rr(r, r, r);
      lo = s.position - rr;
      hi = s.position + rr;
      return;
    }
    case ShapeKind::kTriangle: {
      const auto& t = static_cast<const Triangle&>(shape);
      lo = t.p0.cwiseMin(t.p1).cwiseMin(t.p2);
      hi = t.p0.cwiseMax(t.p1).cwiseMax(t.p2);
      return;
    }
    case ShapeKind::kRectangle: {
      const auto& q = static_cast<const Rectangle&>(shape);
      lo = q.p0.cwiseMin(q.p1).cwiseMin(q.p2).cwiseMin(q.p3);
      hi = q.p0.cwiseMax(q.p1).cwiseMax(q.p2).cwiseMax(q.p3);
      return;
    }
  }
}

}  // namespace glimra
