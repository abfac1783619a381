#include "glimra/bvh.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <future>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>

namespace glimra {

namespace {

// Unit roundoff of float.
constexpr double kUlp = 0x1p-24;
// Culling keeps boxes that start up to this factor beyond the best hit so
// far, so a distance the float test reports a little short of the
// geometric one (rays skimming a face) still finds its box.
constexpr float kCullSlack = 1.0f + 0x1p-7f;
// A direction component smaller than this is replaced by it: the ray then
// drifts less than 1e-21 over any distance that counts, far less than any
// padding, and the slab products stay finite.
constexpr float kTinyComponent = 0x1p-80f;
// Scenes with larger coordinates are searched shape by shape.
constexpr double kLargestCoordinate = 1e12;
// Hits this far away or farther never count.
constexpr double kFarAway = 1000.0;
constexpr uint32_t kLeafSize = 4;
constexpr int kBins = 16;
// Shapes sampled to place a split in a large range.
constexpr uint32_t kSamples = 1u << 10;
// Ranges this small are split at the middle of their widest axis.
constexpr uint32_t kMiddleSplit = 64;
// BVH levels after which splits are made at the median, so the depth (and
// the traversal stack) stays bounded whatever the geometry.
constexpr int kSahDepth = 32;
constexpr int kStackSize = 256;
// Subtrees of more shapes than this are built on threads of their own.
constexpr uint32_t kParallelSize = 1u << 15;

// How a shape's normal is found: cached, from its cached centre (spheres),
// or by asking the shape.
constexpr uint32_t kFlatNormal = 0u << 30;
constexpr uint32_t kSphereCenter = 1u << 30;
constexpr uint32_t kAskShape = 2u << 30;
constexpr uint32_t kKindMask = 3u << 30;

// Leaf references: bit 0 a triangle pack, bit 1 a sphere pack after it.
constexpr uint32_t kTrianglePack = 1;
constexpr uint32_t kSpherePack = 2;

// An axis-aligned box in two registers; the fourth lane is not used.
struct Box {
  __m128 lo = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 hi = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  void Grow(__m128 l, __m128 h) {
    lo = _mm_min_ps(lo, l);
    hi = _mm_max_ps(hi, h);
  }
  void Grow(const Box& b) { Grow(b.lo, b.hi); }
  float Lo(int a) const { return Lane(lo, a); }
  float Hi(int a) const { return Lane(hi, a); }
  float HalfArea() const {
    const float x = Hi(0) - Lo(0), y = Hi(1) - Lo(1), z = Hi(2) - Lo(2);
    if (!(x >= 0.0f)) return 0.0f;  // empty
    return x * y + y * z + z * x;
  }
  static float Lane(__m128 v, int a) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[a];
  }
};

// One thing placed in the tree: its padded box and what it refers to.
struct alignas(16) Prim {
  float lo[3];
  uint32_t ref;  // list index, with the kind of piece in the top bits
  float hi[3];
  uint32_t unused;
  __m128 Lo() const { return _mm_load_ps(lo); }
  __m128 Hi() const { return _mm_load_ps(hi); }
  // Twice the centre: enough to sort by.
  __m128 Center2() const { return _mm_add_ps(Lo(), Hi()); }
};
// Which piece of which shape a Prim is: the list index in the low bits and
// the kind of piece in the top three.
constexpr uint32_t kPieceShift = 29;
constexpr uint32_t kIndexMask = (1u << kPieceShift) - 1;
enum Piece : uint32_t {
  kTrianglePiece = 0,
  kSpherePiece = 1,
  kFirstHalf = 2,     // a rectangle's first triangle
  kSecondHalf = 3,    // its second triangle, the first not in the tree
  kSecondRecheck = 4  // its second triangle, the first in the tree too
};
uint32_t PieceRef(uint32_t index, Piece piece) {
  return index | (static_cast<uint32_t>(piece) << kPieceShift);
}

float RoundDown(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) {
    f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  }
  return f;
}
float RoundUp(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) {
    f = std::nextafter(f, std::numeric_limits<float>::infinity());
  }
  return f;
}

double MaxAbs(const Vec3f& v) {
  return std::max({std::fabs(static_cast<double>(v.x())),
                   std::fabs(static_cast<double>(v.y())),
                   std::fabs(static_cast<double>(v.z()))});
}
bool Usable(const Vec3f& v) { return v.allFinite() && MaxAbs(v) <= kLargestCoordinate; }

// Where rays can start: the camera, the shapes and the floor, with room for
// the small steps secondary rays take off a surface.
struct OriginBox {
  double lo[3], hi[3];
  // Farthest any origin can be from a point of [plo, phi].
  double Reach(const double* plo, const double* phi) const {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double m = std::max(std::fabs(hi[a] - plo[a]), std::fabs(phi[a] - lo[a]));
      sum += m * m;
    }
    return std::sqrt(sum);
  }
};

enum class Placement { kTree, kNever, kAlways };

void SetBox(Prim& prim, const double* lo, const double* hi, double pad) {
  for (int k = 0; k < 3; ++k) {
    prim.lo[k] = RoundDown(lo[k] - pad);
    prim.hi[k] = RoundUp(hi[k] + pad);
  }
  prim.unused = 0;
}

// Decides where the triangle (p0, p1, p2) goes and, for the tree, its box.
//
// The float test accepts a hit only when |det| >= 1e-7. det carries a
// rounding error of at most about 8 ulp of sum |e1_i| (|e2_j| + |e2_k|).
// When even the exact |det| (at most |e1 x e2|) plus that error stays below
// 1e-7, no ray can hit: the triangle is left out. When the error can reach
// 1/128 of the cross product, the corners are so nearly on one line that
// rounding alone can make "hits" anywhere along a ray: the triangle is
// tested on every ray. Everything else gets a box padded by many times the
// rounding of a well-conditioned hit, which grows with the distance from
// the ray origin (at most the reach of the scene; hits beyond 1000 never
// count), plus a small share of its size for rays that skim it.
Placement PlaceTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                        const OriginBox& origins, Prim& prim) {
  if (!Usable(p0) || !Usable(p1) || !Usable(p2)) return Placement::kAlways;
  const Vec3f e1 = p1 - p0;
  const Vec3f e2 = p2 - p0;
  const Eigen::Vector3d a = e1.cast<double>(), b = e2.cast<double>();
  const double n = a.cross(b).norm();
  const double spread =
      std::fabs(a.x()) * (std::fabs(b.y()) + std::fabs(b.z())) +
      std::fabs(a.y()) * (std::fabs(b.z()) + std::fabs(b.x())) +
      std::fabs(a.z()) * (std::fabs(b.x()) + std::fabs(b.y()));
  const double det_error = 8.0 * kUlp * spread;
  if (n * (1.0 + 1e-6) + 2.0 * det_error < 1e-7) return Placement::kNever;
  if (n < 128.0 * det_error) return Placement::kAlways;

  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::min({double{p0[k]}, double{p1[k]}, double{p2[k]}});
    hi[k] = std::max({double{p0[k]}, double{p1[k]}, double{p2[k]}});
  }
  const double size = std::max({a.norm(), b.norm(), (b - a).norm()});
  const double reach = std::min(kFarAway + size, origins.Reach(lo, hi));
  SetBox(prim, lo, hi, 32.0 * kUlp * reach + 0x1p-8 * size);
  return Placement::kTree;
}

// The sphere test misjudges the squared miss distance by rounding of a few
// ulp of |center - origin|^2 (and by as much again from a direction whose
// length is 1 only to a few ulp), so a hit point can lie a little outside
// the radius; the box covers twice that.
Placement PlaceSphere(const Vec3f& center, float radius,
                      const OriginBox& origins, Prim& prim) {
  if (!Usable(center) || !std::isfinite(radius)) return Placement::kAlways;
  const double r = std::fabs(static_cast<double>(radius));
  if (MaxAbs(center) + r > kLargestCoordinate) return Placement::kAlways;
  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = double{center[k]} - r;
    hi[k] = double{center[k]} + r;
  }
  const double reach = std::min(kFarAway + 2.0 * r, origins.Reach(lo, hi));
  const double reff =
      std::sqrt(r * r * (1.0 + 8.0 * kUlp) + 48.0 * kUlp * reach * reach) +
      32.0 * kUlp * reach;
  SetBox(prim, lo, hi, reff - r);
  return Placement::kTree;
}

// Fields of a material as bytes, for finding equal ones.
std::string MaterialKey(const Material& m) {
  float f[12];
  for (int i = 0; i < 3; ++i) f[i] = m.diffuse_color[i];
  for (int i = 0; i < 4; ++i) f[3 + i] = m.albedo[i];
  f[7] = m.specular_exponent;
  f[8] = m.refractive_index;
  for (int i = 0; i < 3; ++i) f[9 + i] = m.specular_color[i];
  return std::string(reinterpret_cast<const char*>(f), sizeof(float) * 12);
}

class Builder {
 public:
  Builder(BigVector<Prim>& prims, const ShapeList& shapes)
      : prims_(prims), shapes_(shapes) {}

  int32_t Build() {
    if (prims_.empty()) return Bvh::kEmpty;
    // About one node per four shapes and one pack per three; reserved so
    // the arrays are not copied while they grow.
    nodes.reserve(prims_.size() / 4 + 16);
    packs.reserve(prims_.size() / 2 + 16);
    Range all;
    all.begin = 0;
    all.end = static_cast<uint32_t>(prims_.size());
    Bounds(all);
    return BuildNode(all, 1, true);
  }

  BigVector<Bvh::Node> nodes;
  BigVector<Bvh::Pack> packs;
  int depth = 0;

 private:
  struct Range {
    uint32_t begin = 0, end = 0;
    Box box;   // of the padded boxes
    Box cbox;  // of the doubled centres
    uint32_t size() const { return end - begin; }
  };

  void Bounds(Range& r) const {
    r.box = Box();
    r.cbox = Box();
    for (uint32_t i = r.begin; i < r.end; ++i) {
      const Prim& p = prims_[i];
      r.box.Grow(p.Lo(), p.Hi());
      const __m128 c = p.Center2();
      r.cbox.Grow(c, c);
    }
  }

  // Bin of each axis for a doubled centre.
  static void BinOf(__m128 c, __m128 lo, __m128 scale, int* k) {
    __m128 f = _mm_mul_ps(_mm_sub_ps(c, lo), scale);
    f = _mm_min_ps(_mm_max_ps(f, _mm_setzero_ps()), _mm_set1_ps(kBins - 1));
    alignas(16) int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), _mm_cvttps_epi32(f));
    k[0] = i[0];
    k[1] = i[1];
    k[2] = i[2];
  }

  // Splits r in two: small ranges at the middle of their widest axis,
  // larger ones by the binned surface area heuristic over the centres, and
  // at the median when those leave a side empty or the tree is deep.
  void Split(const Range& r, int level, Range& left, Range& right) {
    if (r.size() <= kMiddleSplit && level <= kSahDepth) {
      int wide = 0;
      for (int a = 1; a < 3; ++a) {
        if (r.cbox.Hi(a) - r.cbox.Lo(a) > r.cbox.Hi(wide) - r.cbox.Lo(wide)) wide = a;
      }
      const float mid = r.cbox.Lo(wide) + (r.cbox.Hi(wide) - r.cbox.Lo(wide)) * 0.5f;
      Partition(r, left, right, [&](const Prim& p) {
        return p.lo[wide] + p.hi[wide] < mid;
      });
      if (left.size() != 0 && right.size() != 0) return;
    } else if (level <= kSahDepth) {
      alignas(16) float scale_f[4] = {0, 0, 0, 0};
      for (int a = 0; a < 3; ++a) {
        const float extent = r.cbox.Hi(a) - r.cbox.Lo(a);
        const float s = extent > 0.0f ? kBins * (1.0f - 0x1p-20f) / extent : 0.0f;
        scale_f[a] = std::isfinite(s) ? s : 0.0f;  // denormal extents
      }
      const __m128 scale = _mm_load_ps(scale_f);
      struct Bin {
        Box box;
        uint32_t count = 0;
      };
      // Large ranges are judged on an even sample of their shapes.
      const uint32_t step = std::max(1u, r.size() / kSamples);
      // Neighbouring shapes tend to share bins; two sets of bins taken in
      // turn keep one update from waiting on the previous one.
      Bin bins[3][kBins], other[3][kBins];
      auto add = [&](Bin (&set)[3][kBins], const Prim& p) {
        const __m128 lo = p.Lo(), hi = p.Hi();
        int k[3];
        BinOf(p.Center2(), r.cbox.lo, scale, k);
        for (int a = 0; a < 3; ++a) {
          Bin& b = set[a][k[a]];
          b.count++;
          b.box.Grow(lo, hi);
        }
      };
      uint32_t i = r.begin;
      for (; i + step < r.end; i += 2 * step) {
        add(bins, prims_[i]);
        add(other, prims_[i + step]);
      }
      if (i < r.end) add(bins, prims_[i]);
      for (int a = 0; a < 3; ++a) {
        for (int k = 0; k < kBins; ++k) {
          bins[a][k].count += other[a][k].count;
          bins[a][k].box.Grow(other[a][k].box);
        }
      }
      float best = std::numeric_limits<float>::infinity();
      int axis = -1, split = 0;
      for (int a = 0; a < 3; ++a) {
        if (scale_f[a] == 0.0f) continue;
        float right_area[kBins];
        uint32_t right_count[kBins];
        Box acc;
        uint32_t count = 0;
        for (int k = kBins - 1; k > 0; --k) {
          acc.Grow(bins[a][k].box);
          count += bins[a][k].count;
          right_area[k] = acc.HalfArea();
          right_count[k] = count;
        }
        acc = Box();
        count = 0;
        for (int k = 1; k < kBins; ++k) {
          acc.Grow(bins[a][k - 1].box);
          count += bins[a][k - 1].count;
          if (count == 0 || right_count[k] == 0) continue;
          const float cost = acc.HalfArea() * static_cast<float>(count) +
                             right_area[k] * static_cast<float>(right_count[k]);
          if (cost < best) {
            best = cost;
            axis = a;
            split = k;
          }
        }
      }
      if (axis >= 0) {
        // The binning steps on one axis (so both sides hold a sampled
        // shape and neither comes out empty).
        const float lo = r.cbox.Lo(axis), s = scale_f[axis];
        const float last = kBins - 1;
        Partition(r, left, right, [&](const Prim& p) {
          const float f = ((p.lo[axis] + p.hi[axis]) - lo) * s;
          return static_cast<int>(std::min(std::max(f, 0.0f), last)) < split;
        });
        return;
      }
    }
    // Median along the widest centre axis (any order when they coincide).
    int wide = 0;
    for (int a = 1; a < 3; ++a) {
      if (r.cbox.Hi(a) - r.cbox.Lo(a) > r.cbox.Hi(wide) - r.cbox.Lo(wide)) wide = a;
    }
    const uint32_t m = r.begin + r.size() / 2;
    std::nth_element(prims_.data() + r.begin, prims_.data() + m,
                     prims_.data() + r.end, [&](const Prim& x, const Prim& y) {
                       return Box::Lane(x.Center2(), wide) < Box::Lane(y.Center2(), wide);
                     });
    left = Range();
    right = Range();
    left.begin = r.begin;
    left.end = m;
    right.begin = m;
    right.end = r.end;
    Bounds(left);
    Bounds(right);
  }

  // Puts the shapes that go_left to the front, gathering the bounds of
  // both sides on the way.
  template <typename Pred>
  void Partition(const Range& r, Range& left, Range& right, Pred go_left) {
    Box lbox, lcbox, rbox, rcbox;
    Prim* first = prims_.data() + r.begin;
    Prim* last = prims_.data() + r.end;
    auto add = [](Box& box, Box& cbox, const Prim& p) {
      box.Grow(p.Lo(), p.Hi());
      const __m128 c = p.Center2();
      cbox.Grow(c, c);
    };
    for (;;) {
      while (first < last && go_left(*first)) add(lbox, lcbox, *first++);
      while (first < last && !go_left(*(last - 1))) add(rbox, rcbox, *--last);
      if (first >= last) break;
      --last;
      std::swap(*first, *last);
      add(lbox, lcbox, *first++);
      add(rbox, rcbox, *last);
    }
    left = Range();
    right = Range();
    left.box = lbox;
    left.cbox = lcbox;
    right.box = rbox;
    right.cbox = rcbox;
    left.begin = r.begin;
    left.end = static_cast<uint32_t>(first - prims_.data());
    right.begin = left.end;
    right.end = r.end;
  }

  int32_t BuildNode(const Range& range, int level, bool top) {
    depth = std::max(depth, level);
    if (range.size() <= kLeafSize) return MakeLeaf(range);
    // Open the largest child until there are four.
    Range children[4];
    int count = 1;
    children[0] = range;
    while (count < 4) {
      int pick = -1;
      float area = -1.0f;
      for (int i = 0; i < count; ++i) {
        if (children[i].size() <= kLeafSize) continue;
        const float a = children[i].box.HalfArea();
        if (a > area) {
          area = a;
          pick = i;
        }
      }
      if (pick < 0) break;
      Range l, r;
      Split(children[pick], level, l, r);
      children[pick] = l;
      children[count++] = r;
    }
    const int32_t index = static_cast<int32_t>(nodes.size());
    nodes.emplace_back();
    int32_t refs[4] = {Bvh::kEmpty, Bvh::kEmpty, Bvh::kEmpty, Bvh::kEmpty};
    // Large subtrees of the top node are built side by side, each into its
    // own arrays, then appended.
    std::vector<std::pair<int, std::future<std::unique_ptr<Builder>>>> jobs;
    const bool parallel = top && std::thread::hardware_concurrency() > 1;
    for (int i = 0; i < count; ++i) {
      if (children[i].size() <= kLeafSize) {
        refs[i] = MakeLeaf(children[i]);
      } else if (parallel && children[i].size() > kParallelSize) {
        const Range child = children[i];
        try {
          jobs.emplace_back(i, std::async(std::launch::async, [this, child, level] {
            auto sub = std::make_unique<Builder>(prims_, shapes_);
            sub->nodes.reserve(child.size() / 4 + 16);
            sub->packs.reserve(child.size() / 2 + 16);
            sub->root_ = sub->BuildNode(child, level + 1, false);
            return sub;
          }));
        } catch (const std::system_error&) {  // no thread to be had
          refs[i] = BuildNode(children[i], level + 1, false);
        }
      } else {
        refs[i] = BuildNode(children[i], level + 1, false);
      }
    }
    for (auto& job : jobs) refs[job.first] = Append(*job.second.get());
    Bvh::Node& node = nodes[index];
    for (int i = 0; i < 4; ++i) {
      node.child[i] = refs[i];
      const Box b = i < count ? children[i].box : Box();
      for (int a = 0; a < 3; ++a) {
        node.bounds[2 * a][i] = b.Lo(a);
        node.bounds[2 * a + 1][i] = b.Hi(a);
      }
    }
    return index;
  }

  // Moves a subtree built apart to the end of this one's arrays.
  int32_t Append(Builder& sub) {
    const int32_t node_offset = static_cast<int32_t>(nodes.size());
    const uint32_t pack_offset = static_cast<uint32_t>(packs.size());
    auto move = [&](int32_t ref) {
      if (ref == Bvh::kEmpty) return ref;
      if (ref >= 0) return ref + node_offset;
      const uint32_t code = ~static_cast<uint32_t>(ref);
      return static_cast<int32_t>(~(code + pack_offset * 4));
    };
    for (Bvh::Node& n : sub.nodes) {
      for (int32_t& c : n.child) c = move(c);
      nodes.push_back(n);
    }
    packs.insert(packs.end(), sub.packs.begin(), sub.packs.end());
    depth = std::max(depth, sub.depth);
    return move(sub.root_);
  }

  int32_t MakeLeaf(const Range& r) {
    const uint32_t first = static_cast<uint32_t>(packs.size());
    uint32_t kind = 0;
    int lanes[2] = {0, 0};
    Bvh::Pack tri = EmptyPack(false), sph = EmptyPack(true);
    for (uint32_t i = r.begin; i < r.end; ++i) {
      const uint32_t ref = prims_[i].ref;
      const uint32_t index = ref & kIndexMask;
      const Shape& shape = *shapes_[index];
      const Piece piece = static_cast<Piece>(ref >> kPieceShift);
      if (piece == kSpherePiece) {
        const auto& s = static_cast<const Sphere&>(shape);
        const int l = lanes[1]++;
        for (int a = 0; a < 3; ++a) sph.p0[a][l] = s.position[a];
        sph.e1[0][l] = s.radius;
        sph.shape[l] = index;
        kind |= kSpherePack;
        continue;
      }
      const Triangle& t =
          piece == kTrianglePiece ? static_cast<const Triangle&>(shape)
          : piece == kFirstHalf  ? static_cast<const Rectangle&>(shape).tri1
                                : static_cast<const Rectangle&>(shape).tri2;
      // The same floats the scalar test computes.
      const Vec3f e1 = t.p1 - t.p0;
      const Vec3f e2 = t.p2 - t.p0;
      const int l = lanes[0]++;
      for (int a = 0; a < 3; ++a) {
        tri.p0[a][l] = t.p0[a];
        tri.e1[a][l] = e1[a];
        tri.e2[a][l] = e2[a];
      }
      tri.shape[l] = piece == kSecondRecheck ? index | Bvh::kRecheck : index;
      kind |= kTrianglePack;
    }
    if (kind & kTrianglePack) packs.push_back(tri);
    if (kind & kSpherePack) packs.push_back(sph);
    return static_cast<int32_t>(~(first * 4 + kind));
  }

  // Unused triangle lanes have zero edges, so det is exactly 0; unused
  // sphere lanes have a NaN centre. Neither ever hits.
  static Bvh::Pack EmptyPack(bool spheres) {
    Bvh::Pack p;
    const float fill = spheres ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
    for (int a = 0; a < 3; ++a) {
      for (int l = 0; l < 4; ++l) {
        p.p0[a][l] = fill;
        p.e1[a][l] = 0.0f;
        p.e2[a][l] = 0.0f;
      }
    }
    for (int l = 0; l < 4; ++l) p.shape[l] = 0;
    return p;
  }

  BigVector<Prim>& prims_;
  const ShapeList& shapes_;
  int32_t root_ = Bvh::kEmpty;
};

}  // namespace

void Bvh::Clear() {
  nodes_.clear();
  packs_.clear();
  always_.clear();
  info_.clear();
  materials_.clear();
  root_ = kEmpty;
  built_data_ = nullptr;
  built_size_ = 0;
  built_ = false;
  stats_ = Stats();
}

bool Bvh::BuiltFor(const ShapeList& shapes) const {
  return built_ && built_size_ == shapes.size() &&
         built_data_ == static_cast<const void*>(shapes.data());
}

void Bvh::Build(const ShapeList& shapes, const Vec3f& camera,
                bool with_floor) {
  Clear();
  stats_.shapes = shapes.size();
  if (!Usable(camera) || shapes.size() > kIndexMask) return;  // plain search

  // Where rays can start: the camera, the floor (inside |x| < 20,
  // |z| < 30) and the shapes, with a margin for the steps of secondary
  // rays off a surface.
  OriginBox origins;
  for (int a = 0; a < 3; ++a) origins.lo[a] = origins.hi[a] = camera[a];
  auto grow = [&](const Vec3f& p, double r) {
    for (int a = 0; a < 3; ++a) {
      origins.lo[a] = std::min(origins.lo[a], double{p[a]} - r);
      origins.hi[a] = std::max(origins.hi[a], double{p[a]} + r);
    }
  };
  if (with_floor) {
    grow(Vec3f(-20.0f, -1.0f, -30.0f), 0.0);
    grow(Vec3f(20.0f, -1.0f, 30.0f), 0.0);
  }
  for (const auto& shape : shapes) {
    const std::type_info& type = typeid(*shape);
    if (type == typeid(Triangle)) {
      const auto& t = static_cast<const Triangle&>(*shape);
      if (Usable(t.p0) && Usable(t.p1) && Usable(t.p2)) {
        grow(t.p0, 0.0);
        grow(t.p1, 0.0);
        grow(t.p2, 0.0);
      }
    } else if (type == typeid(Sphere)) {
      const auto& s = static_cast<const Sphere&>(*shape);
      const double r = std::fabs(static_cast<double>(s.radius));
      if (Usable(s.position) && MaxAbs(s.position) + r <= kLargestCoordinate) {
        grow(s.position, r);
      }
    } else if (type == typeid(Rectangle)) {
      const auto& q = static_cast<const Rectangle&>(*shape);
      if (Usable(q.p0) && Usable(q.p1) && Usable(q.p2) && Usable(q.p3)) {
        grow(q.p0, 0.0);
        grow(q.p1, 0.0);
        grow(q.p2, 0.0);
        grow(q.p3, 0.0);
      }
    }
  }
  // Secondary rays start 0.001 off hit points, which lie within the padded
  // boxes. The box is widened well beyond that, by half the scene's size,
  // so rays from near the scene are answered too; the padding grows only
  // with the reach, which this at most doubles.
  double world = 0.0, extent = 0.0;
  for (int a = 0; a < 3; ++a) {
    world = std::max({world, std::fabs(origins.lo[a]), std::fabs(origins.hi[a])});
    extent = std::max(extent, origins.hi[a] - origins.lo[a]);
  }
  const double margin = 0.01 + 1e-4 * world + 0.5 * extent;
  for (int a = 0; a < 3; ++a) {
    origins.lo[a] -= margin;
    origins.hi[a] += margin;
    origin_lo_[a] = RoundDown(origins.lo[a]);
    origin_hi_[a] = RoundUp(origins.hi[a]);
  }

  BigVector<Prim> prims;
  prims.reserve(shapes.size());
  info_.resize(shapes.size());

  std::unordered_map<std::string, uint32_t> material_ids;
  std::string last_key;
  uint32_t last_id = 0;
  auto material_id = [&](const Material& m) {
    std::string key = MaterialKey(m);
    if (!materials_.empty() && key == last_key) return last_id;
    auto found = material_ids.emplace(key, static_cast<uint32_t>(materials_.size()));
    if (found.second) materials_.push_back(m);
    last_key = std::move(key);
    last_id = found.first->second;
    return last_id;
  };

  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = *shapes[i];
    const uint32_t index = static_cast<uint32_t>(i);
    const std::type_info& type = typeid(shape);
    ShapeInfo& info = info_[i];
    info.material = material_id(shape.material);
    Placement place = Placement::kAlways;
    Prim prim;
    if (type == typeid(Triangle)) {
      const auto& t = static_cast<const Triangle&>(shape);
      info.normal = FlatNormal(t.p0, t.p1, t.p2);
      info.material |= kFlatNormal;
      place = PlaceTriangle(t.p0, t.p1, t.p2, origins, prim);
      if (place == Placement::kTree) {
        prim.ref = PieceRef(index, kTrianglePiece);
        prims.push_back(prim);
      }
    } else if (type == typeid(Sphere)) {
      const auto& s = static_cast<const Sphere&>(shape);
      info.normal = s.position;
      info.material |= kSphereCenter;
      place = PlaceSphere(s.position, s.radius, origins, prim);
      if (place == Placement::kTree) {
        prim.ref = PieceRef(index, kSpherePiece);
        prims.push_back(prim);
      }
    } else if (type == typeid(Rectangle)) {
      // Two triangles. A hit on the second counts only when the first is
      // missed, so a lane that hits the second one re-runs the whole shape
      // (unless the first can never be hit).
      const auto& r = static_cast<const Rectangle&>(shape);
      info.normal = FlatNormal(r.p0, r.p1, r.p2);
      info.material |= kFlatNormal;
      Prim prim2;
      const Placement p1 =
          PlaceTriangle(r.tri1.p0, r.tri1.p1, r.tri1.p2, origins, prim);
      const Placement p2 =
          PlaceTriangle(r.tri2.p0, r.tri2.p1, r.tri2.p2, origins, prim2);
      if (p1 == Placement::kAlways || p2 == Placement::kAlways) {
        place = Placement::kAlways;
      } else if (p1 == Placement::kNever && p2 == Placement::kNever) {
        place = Placement::kNever;
      } else {
        place = Placement::kTree;
        if (p1 == Placement::kTree) {
          prim.ref = PieceRef(index, kFirstHalf);
          prims.push_back(prim);
        }
        if (p2 == Placement::kTree) {
          prim2.ref = PieceRef(index, p1 == Placement::kTree ? kSecondRecheck
                                                            : kSecondHalf);
          prims.push_back(prim2);
        }
      }
    } else {
      info.material |= kAskShape;
    }
    if (place == Placement::kAlways) always_.push_back(index);
    if (place == Placement::kNever) ++stats_.never;
    if (place == Placement::kTree) ++stats_.in_tree;
  }

  Builder builder(prims, shapes);
  root_ = builder.Build();
  // Splits at the median past kSahDepth levels keep the depth within the
  // traversal stack (three entries per level); should that ever fail, the
  // plain search answers.
  if (3 * builder.depth + 1 > kStackSize) {
    Clear();
    return;
  }

  nodes_ = std::move(builder.nodes);
  packs_ = std::move(builder.packs);

  stats_.always = always_.size();
  stats_.nodes = nodes_.size();
  stats_.packs = packs_.size();
  stats_.depth = builder.depth;
  built_data_ = shapes.data();
  built_size_ = shapes.size();
  built_ = true;
}

Vec3f Bvh::Normal(const ShapeList& shapes, uint32_t index,
                  const Vec3f& hit) const {
  const ShapeInfo& info = info_[index];
  switch (info.material & kKindMask) {
    case kFlatNormal:
      return info.normal;
    case kSphereCenter:
      return (hit - info.normal).normalized();  // as Sphere::GetNormal
    default:
      return shapes[index]->GetNormal(hit);
  }
}

const Material& Bvh::ShapeMaterial(const ShapeList&, uint32_t index) const {
  return materials_[info_[index].material & ~kKindMask];
}

namespace {

struct RaySse {
  __m128 o[3];
  __m128 d[3];
  __m128 inv[3];
};

// The triangle test of TriangleIntersect on four triangles at once: each
// lane performs the same float operations in the same order, so a lane
// hits exactly when the scalar test does, at the same distance.
inline int HitTriangles(const Bvh::Pack& p, const RaySse& r, __m128& dist) {
  const __m128 eps = _mm_set1_ps(1e-7f);
  const __m128 neg_eps = _mm_set1_ps(-1e-7f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 e1x = _mm_load_ps(p.e1[0]), e1y = _mm_load_ps(p.e1[1]),
               e1z = _mm_load_ps(p.e1[2]);
  const __m128 e2x = _mm_load_ps(p.e2[0]), e2y = _mm_load_ps(p.e2[1]),
               e2z = _mm_load_ps(p.e2[2]);
  const __m128 dx = r.d[0], dy = r.d[1], dz = r.d[2];
  // pvec = dir x e2
  const __m128 pvx = _mm_sub_ps(_mm_mul_ps(dy, e2z), _mm_mul_ps(dz, e2y));
  const __m128 pvy = _mm_sub_ps(_mm_mul_ps(dz, e2x), _mm_mul_ps(dx, e2z));
  const __m128 pvz = _mm_sub_ps(_mm_mul_ps(dx, e2y), _mm_mul_ps(dy, e2x));
  // det = e1 . pvec, summed x + (y + z)
  const __m128 det = _mm_add_ps(
      _mm_mul_ps(e1x, pvx),
      _mm_add_ps(_mm_mul_ps(e1y, pvy), _mm_mul_ps(e1z, pvz)));
  __m128 miss = _mm_and_ps(_mm_cmpgt_ps(det, neg_eps), _mm_cmplt_ps(det, eps));
  if (_mm_movemask_ps(miss) == 0xF) return 0;
  const __m128 inv = _mm_div_ps(one, det);
  const __m128 tx = _mm_sub_ps(r.o[0], _mm_load_ps(p.p0[0]));
  const __m128 ty = _mm_sub_ps(r.o[1], _mm_load_ps(p.p0[1]));
  const __m128 tz = _mm_sub_ps(r.o[2], _mm_load_ps(p.p0[2]));
  const __m128 u = _mm_mul_ps(
      _mm_add_ps(_mm_mul_ps(tx, pvx),
                 _mm_add_ps(_mm_mul_ps(ty, pvy), _mm_mul_ps(tz, pvz))),
      inv);
  miss = _mm_or_ps(miss, _mm_or_ps(_mm_cmplt_ps(u, zero), _mm_cmpgt_ps(u, one)));
  if (_mm_movemask_ps(miss) == 0xF) return 0;
  // qvec = tvec x e1
  const __m128 qx = _mm_sub_ps(_mm_mul_ps(ty, e1z), _mm_mul_ps(tz, e1y));
  const __m128 qy = _mm_sub_ps(_mm_mul_ps(tz, e1x), _mm_mul_ps(tx, e1z));
  const __m128 qz = _mm_sub_ps(_mm_mul_ps(tx, e1y), _mm_mul_ps(ty, e1x));
  const __m128 v = _mm_mul_ps(
      _mm_add_ps(_mm_mul_ps(dx, qx),
                 _mm_add_ps(_mm_mul_ps(dy, qy), _mm_mul_ps(dz, qz))),
      inv);
  miss = _mm_or_ps(miss, _mm_or_ps(_mm_cmplt_ps(v, zero),
                                   _mm_cmpgt_ps(_mm_add_ps(u, v), one)));
  if (_mm_movemask_ps(miss) == 0xF) return 0;
  const __m128 s = _mm_mul_ps(
      _mm_add_ps(_mm_mul_ps(e2x, qx),
                 _mm_add_ps(_mm_mul_ps(e2y, qy), _mm_mul_ps(e2z, qz))),
      inv);
  dist = s;
  return _mm_movemask_ps(_mm_andnot_ps(miss, _mm_cmpgt_ps(s, eps)));
}

// The test of SphereIntersect on four spheres, lane by lane in its order.
inline int HitSpheres(const Bvh::Pack& p, const RaySse& r, __m128& dist) {
  const __m128 lx = _mm_sub_ps(_mm_load_ps(p.p0[0]), r.o[0]);
  const __m128 ly = _mm_sub_ps(_mm_load_ps(p.p0[1]), r.o[1]);
  const __m128 lz = _mm_sub_ps(_mm_load_ps(p.p0[2]), r.o[2]);
  const __m128 tca = _mm_add_ps(
      _mm_mul_ps(lx, r.d[0]),
      _mm_add_ps(_mm_mul_ps(ly, r.d[1]), _mm_mul_ps(lz, r.d[2])));
  const __m128 ll = _mm_add_ps(
      _mm_mul_ps(lx, lx), _mm_add_ps(_mm_mul_ps(ly, ly), _mm_mul_ps(lz, lz)));
  const __m128 d2 = _mm_sub_ps(ll, _mm_mul_ps(tca, tca));
  const __m128 radius = _mm_load_ps(p.e1[0]);
  const __m128 r2 = _mm_mul_ps(radius, radius);
  const __m128 miss = _mm_cmpgt_ps(d2, r2);
  if (_mm_movemask_ps(miss) == 0xF) return 0;
  const __m128 thc = _mm_sqrt_ps(_mm_sub_ps(r2, d2));
  const __m128 t0 = _mm_sub_ps(tca, thc);
  const __m128 t1 = _mm_add_ps(tca, thc);
  // Origin inside: the far side.
  const __m128 inside = _mm_cmplt_ps(t0, _mm_setzero_ps());
  const __m128 t = _mm_or_ps(_mm_and_ps(inside, t1), _mm_andnot_ps(inside, t0));
  dist = t;
  return _mm_movemask_ps(_mm_andnot_ps(miss, _mm_cmpge_ps(t, _mm_setzero_ps())));
}

struct Best {
  float dist;
  uint32_t index;
  // The list order decides between equal distances.
  void Offer(float d, uint32_t i) {
    if (d < dist || (d == dist && i < index)) {
      dist = d;
      index = i;
    }
  }
};

}  // namespace

Bvh::Answer Bvh::Nearest(const ShapeList& shapes, const Vec3f& orig,
                         const Vec3f& dir, float limit, float& dist,
                         uint32_t& index) const {
  // The padding assumes a unit direction and an origin where rays of the
  // scene start; anything else (NaN included) is left to the plain search.
  const float length2 =
      dir.x() * dir.x() + dir.y() * dir.y() + dir.z() * dir.z();
  if (!built_ || !(std::fabs(length2 - 1.0f) <= 0x1p-21f) ||
      !(orig.x() >= origin_lo_[0] && orig.x() <= origin_hi_[0]) ||
      !(orig.y() >= origin_lo_[1] && orig.y() <= origin_hi_[1]) ||
      !(orig.z() >= origin_lo_[2] && orig.z() <= origin_hi_[2])) {
    return Answer::kCannotAnswer;
  }

  Best best{limit, UINT32_MAX};
  for (uint32_t i : always_) {
    float d;
    if (shapes[i]->RayIntersect(orig, dir, d)) best.Offer(d, i);
  }

  if (root_ != kEmpty) {
    RaySse ray;
    bool negative[3];
    for (int a = 0; a < 3; ++a) {
      float c = dir[a];
      if (std::fabs(c) < kTinyComponent) {
        c = std::signbit(c) ? -kTinyComponent : kTinyComponent;
      }
      ray.o[a] = _mm_set1_ps(orig[a]);
      ray.d[a] = _mm_set1_ps(dir[a]);
      ray.inv[a] = _mm_set1_ps(1.0f / c);
      negative[a] = c < 0.0f;  // -0 became -kTinyComponent: negative
    }
    // Offsets (in floats) of the near and far rows of each axis in a node,
    // by the sign of the direction.
    auto row = [&](int a, bool near) {
      return 4 * (2 * a + (near == negative[a] ? 1 : 0));
    };
    const int near_x = row(0, true), near_y = row(1, true), near_z = row(2, true);
    const int far_x = row(0, false), far_y = row(1, false), far_z = row(2, false);

    struct Entry {
      int32_t ref;
      float t;
    };
    Entry stack[kStackSize];
    int top = 0;
    int32_t ref = root_;
    const __m128 zero = _mm_setzero_ps();
    for (;;) {
      if (ref >= 0) {
        const float* b = &nodes_[ref].bounds[0][0];
        const __m128 cull = _mm_set1_ps(best.dist * kCullSlack);
        const __m128 nx = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b + near_x), ray.o[0]), ray.inv[0]);
        const __m128 ny = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b + near_y), ray.o[1]), ray.inv[1]);
        const __m128 nz = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b + near_z), ray.o[2]), ray.inv[2]);
        const __m128 fx = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b + far_x), ray.o[0]), ray.inv[0]);
        const __m128 fy = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b + far_y), ray.o[1]), ray.inv[1]);
        const __m128 fz = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(b + far_z), ray.o[2]), ray.inv[2]);
        const __m128 tnear = _mm_max_ps(_mm_max_ps(nx, ny), _mm_max_ps(nz, zero));
        const __m128 tfar = _mm_min_ps(_mm_min_ps(fx, fy), _mm_min_ps(fz, cull));
        int mask = _mm_movemask_ps(_mm_cmple_ps(tnear, tfar));
        if (mask != 0) {
          const int32_t* child = nodes_[ref].child;
          if ((mask & (mask - 1)) == 0) {  // one child: no sorting
            ref = child[__builtin_ctz(mask)];
            continue;
          }
          alignas(16) float t[4];
          _mm_store_ps(t, tnear);
          // Nearest child next, the others on the stack farthest first.
          Entry hit[4];
          int count = 0;
          while (mask) {
            const int i = __builtin_ctz(mask);
            mask &= mask - 1;
            Entry e{child[i], t[i]};
            int k = count++;
            while (k > 0 && hit[k - 1].t < e.t) {
              hit[k] = hit[k - 1];
              --k;
            }
            hit[k] = e;
          }
          for (int k = 0; k + 1 < count; ++k) stack[top++] = hit[k];
          ref = hit[count - 1].ref;
          continue;
        }
      } else {
        const uint32_t code = ~static_cast<uint32_t>(ref);
        const Pack* pack = &packs_[code >> 2];
        alignas(16) float d[4];
        if (code & kTrianglePack) {
          __m128 d4;
          int mask = HitTriangles(*pack, ray, d4);
          if (mask != 0) {
            _mm_store_ps(d, d4);
            do {
              const int lane = __builtin_ctz(mask);
              mask &= mask - 1;
              const uint32_t shape = pack->shape[lane];
              if (shape & kRecheck) {
                const uint32_t i = shape & ~kRecheck;
                float t;
                if (shapes[i]->RayIntersect(orig, dir, t)) best.Offer(t, i);
              } else {
                best.Offer(d[lane], shape);
              }
            } while (mask);
          }
          ++pack;
        }
        if (code & kSpherePack) {
          __m128 d4;
          int mask = HitSpheres(*pack, ray, d4);
          if (mask != 0) {
            _mm_store_ps(d, d4);
            do {
              const int lane = __builtin_ctz(mask);
              mask &= mask - 1;
              best.Offer(d[lane], pack->shape[lane]);
            } while (mask);
          }
        }
      }
      // Next entry that may still hold something nearer.
      const float cull = best.dist * kCullSlack;
      do {
        if (top == 0) goto done;
        --top;
      } while (stack[top].t > cull);
      ref = stack[top].ref;
    }
  done:;
  }

  if (best.index == UINT32_MAX) return Answer::kMiss;
  dist = best.dist;
  index = best.index;
  return Answer::kHit;
}

}  // namespace glimra
