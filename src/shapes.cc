#include "glimra/shapes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "glimra/intersect.h"

namespace glimra {

namespace {

constexpr float kPi = 3.14159265358979f;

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

void Shape::Describe(const Vec3f&, const Vec3f&, SurfaceHit&) const {}

bool Shape::PlaneCorners(Vec3f&, Vec3f&, Vec3f&) const { return false; }

Vec3f Shape::ShadingNormal(const SurfaceHit&, const Vec3f&,
                           const Vec3f& flat) const {
  return flat;
}

bool Shape::TexCoords(const SurfaceHit&, const Vec3f&, Vec2f&) const {
  return false;
}

bool Sphere::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                          float& t) const {
  return SphereIntersect(position, radius, orig, dir, t);
}

void Sphere::Bounds(Vec3f& lo, Vec3f& hi) const {
  const float r = std::fabs(radius);
  const Vec3f rr(r, r, r);
  lo = position - rr;
  hi = position + rr;
}

Vec3f Sphere::GetNormal(const Vec3f& point) const {
  return Normalized(point - position);
}

bool Sphere::TexCoords(const SurfaceHit&, const Vec3f& point,
                       Vec2f& st) const {
  Vec3f d = Normalized(point - position);
  if (radius < 0.0f) d = -d;  // the test's surface is the same sphere
  const float y = std::min(1.0f, std::max(-1.0f, d.y()));
  st = Vec2f(0.5f + std::atan2(d.x(), d.z()) / (2.0f * kPi),
             0.5f + std::asin(y) / kPi);
  return true;
}

Vec3f FlatNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  Vec3f n = (p1 - p0).cross(p2 - p0);
  n.normalize();
  if (n.z() < 0.0f) n.z() = -n.z();
  return n;
}

Vec3f FacingNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                   const Vec3f& back) {
  Vec3f n = (p1 - p0).cross(p2 - p0);
  n.normalize();
  const float along = n.dot(back);
  if (along < 0.0f) n = n - back * (2.0f * along);
  return n;
}

bool TriangleUV(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                const Vec3f& orig, const Vec3f& dir, float& u, float& v) {
  float t;
  return TriangleIntersect(p0, p1, p2, orig, dir, t, u, v);
}

bool Triangle::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                            float& t) const {
  return TriangleIntersect(p0, p1, p2, orig, dir, t);
}

void Triangle::Bounds(Vec3f& lo, Vec3f& hi) const {
  lo = p0.cwiseMin(p1).cwiseMin(p2);
  hi = p0.cwiseMax(p1).cwiseMax(p2);
}

void Triangle::Describe(const Vec3f& orig, const Vec3f& dir,
                        SurfaceHit& hit) const {
  TriangleUV(p0, p1, p2, orig, dir, hit.u, hit.v);
  hit.part = 0;
}

Vec3f Triangle::GetNormal(const Vec3f&) const { return FlatNormal(p0, p1, p2); }

bool Triangle::PlaneCorners(Vec3f& c0, Vec3f& c1, Vec3f& c2) const {
  c0 = p0, c1 = p1, c2 = p2;
  return true;
}

bool Triangle::TexCoords(const SurfaceHit& hit, const Vec3f&,
                         Vec2f& st) const {
  st = Vec2f(hit.u, hit.v);
  return true;
}

bool Rectangle::RayIntersect(const Vec3f& orig, const Vec3f& dir,
                             float& t) const {
  return TriangleIntersect(p0, p1, p2, orig, dir, t) ||
         TriangleIntersect(p0, p3, p2, orig, dir, t);
}

void Rectangle::Bounds(Vec3f& lo, Vec3f& hi) const {
  lo = p0.cwiseMin(p1).cwiseMin(p2).cwiseMin(p3);
  hi = p0.cwiseMax(p1).cwiseMax(p2).cwiseMax(p3);
}

void Rectangle::Describe(const Vec3f& orig, const Vec3f& dir,
                         SurfaceHit& hit) const {
  if (TriangleUV(p0, p1, p2, orig, dir, hit.u, hit.v)) {
    hit.part = 0;
    return;
  }
  TriangleUV(p0, p3, p2, orig, dir, hit.u, hit.v);
  hit.part = 1;
}

Vec3f Rectangle::GetNormal(const Vec3f&) const {
  return FlatNormal(p0, p1, p2);
}

bool Rectangle::PlaneCorners(Vec3f& c0, Vec3f& c1, Vec3f& c2) const {
  c0 = p0, c1 = p1, c2 = p2;
  return true;
}

// p0 + u (p1 - p0) + v (p2 - p0) in the first half, p0 + u (p3 - p0) +
// v (p2 - p0) in the second, with p1 at (1, 0), p2 at (1, 1), p3 at (0, 1).
bool Rectangle::TexCoords(const SurfaceHit& hit, const Vec3f&,
                          Vec2f& st) const {
  st = hit.part == 0 ? Vec2f(hit.u + hit.v, hit.v)
                     : Vec2f(hit.v, hit.u + hit.v);
  return true;
}

}  // namespace glimra
