#include "glimra/bvh.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace glimra {

namespace {

// Unit roundoff of float.
constexpr double kUlp = 0x1p-24;
// Culling keeps boxes that start up to this factor beyond the best hit so
// far, so a distance the float test reports a little short of the
// geometric one still finds its box.
constexpr float kCullSlack = 1.0f + 0x1p-7f;
// A direction component smaller than this is replaced by it: the ray then
// drifts less than 1e-21 over any distance that counts, far less than any
// padding, and the slab products stay finite.
constexpr float kTinyComponent = 0x1p-80f;
// Scenes with larger coordinates are searched shape by shape.
constexpr double kLargestCoordinate = 1e12;
// Hits this far away or farther never count.
constexpr double kFarAway = 1000.0;
constexpr int kLeafSize = 4;
constexpr int kBins = 16;
// BVH levels after which splits are made at the median, so the depth (and
// the traversal stack) stays bounded whatever the geometry.
constexpr int kSahDepth = 32;
constexpr int kStackSize = 256;

struct Box {
  float lo[3] = {std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity()};
  float hi[3] = {-std::numeric_limits<float>::infinity(),
                 -std::numeric_limits<float>::infinity(),
                 -std::numeric_limits<float>::infinity()};
  void Grow(const Box& b) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], b.lo[a]);
      hi[a] = std::max(hi[a], b.hi[a]);
    }
  }
  void Grow(const float* p) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  float HalfArea() const {
    const float x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
    if (!(x >= 0.0f)) return 0.0f;  // empty
    return x * y + y * z + z * x;
  }
};

// One thing placed in the tree: its padded box and what it refers to.
struct Prim {
  Box box;
  float centroid[3];
  uint32_t ref;  // kSphereRef set: index into spheres, else into triangles
};
constexpr uint32_t kSphereRef = 0x80000000u;

struct TriangleRecord {
  Vec3f p0, e1, e2;  // e1 = p1 - p0, e2 = p2 - p0, as the test computes them
  uint32_t shape;    // list index, maybe with Bvh::kRecheck
};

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
bool Finite(const Vec3f& v) { return v.allFinite(); }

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

// Decides where the triangle (p0, p1, p2) goes and, for the tree, its box.
//
// The float test accepts a hit only when |det| >= 1e-7. det carries a
// rounding error of at most about 8 ulp of sum |e1_i| (|e2_j| + |e2_k|);
// when even the exact |det| (at most |e1 x e2|) plus that error stays below
// 1e-7, no ray can hit: the triangle is left out. When the error can be as
// large as the cross product itself, the triangle is thin enough that
// rounding alone can make "hits" anywhere along a ray: it is tested on
// every ray. Everything else gets a box padded by many times the worst
// rounding of a well-conditioned hit, which grows with the distance from
// the ray origin (at most the world size, and hits beyond 1000 never count).
Placement PlaceTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                        const OriginBox& origins, TriangleRecord& record,
                        Box& box) {
  if (!Finite(p0) || !Finite(p1) || !Finite(p2)) return Placement::kAlways;
  const double pm = std::max({MaxAbs(p0), MaxAbs(p1), MaxAbs(p2)});
  if (pm > kLargestCoordinate) return Placement::kAlways;
  const Vec3f e1 = p1 - p0;
  const Vec3f e2 = p2 - p0;
  const Eigen::Vector3d a = e1.cast<double>(), b = e2.cast<double>();
  const double n = a.cross(b).norm();
  const double spread = std::fabs(a.x()) * (std::fabs(b.y()) + std::fabs(b.z())) +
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
  const double pad = 32.0 * kUlp * reach + 0x1p-8 * size;
  for (int k = 0; k < 3; ++k) {
    box.lo[k] = RoundDown(lo[k] - pad);
    box.hi[k] = RoundUp(hi[k] + pad);
  }
  record.p0 = p0;
  record.e1 = e1;
  record.e2 = e2;
  return Placement::kTree;
}

// The sphere test misjudges the squared miss distance by rounding of a few
// ulp of |center - origin|^2 (and by as much again from a direction whose
// length is 1 only to a few ulp), so a hit point can lie a little outside
// the radius; the box covers twice that.
Placement PlaceSphere(const Vec3f& center, float radius,
                      const OriginBox& origins, Box& box) {
  if (!Finite(center) || !std::isfinite(radius)) return Placement::kAlways;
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
  for (int k = 0; k < 3; ++k) {
    box.lo[k] = RoundDown(double{center[k]} - reff);
    box.hi[k] = RoundUp(double{center[k]} + reff);
  }
  return Placement::kTree;
}

class Builder {
 public:
  Builder(std::vector<Prim>& prims, const std::vector<TriangleRecord>& tris,
          const std::vector<Bvh::SpherePrim>& spheres)
      : prims_(prims), tris_(tris), spheres_in_(spheres) {}

  int32_t Build() {
    if (prims_.empty()) return Bvh::kEmpty;
    return BuildNode(0, static_cast<uint32_t>(prims_.size()), RangeBox(0, prims_.size()), 1);
  }

  std::vector<Bvh::Node> nodes;
  std::vector<Bvh::Leaf> leaves;
  std::vector<Bvh::TrianglePack> packs;
  std::vector<Bvh::SpherePrim> spheres;
  int depth = 0;

 private:
  struct Range {
    uint32_t begin, end;
    Box box;
    uint32_t size() const { return end - begin; }
  };

  Box RangeBox(size_t begin, size_t end) const {
    Box b;
    for (size_t i = begin; i < end; ++i) b.Grow(prims_[i].box);
    return b;
  }

  // Splits r in two by the binned surface area heuristic over the
  // centroids, or at the median when the centroids coincide or the tree
  // is already deep.
  void Split(const Range& r, int level, Range& left, Range& right) {
    Box cbox;
    for (uint32_t i = r.begin; i < r.end; ++i) cbox.Grow(prims_[i].centroid);
    int axis = -1;
    int split_bin = 0;
    if (level <= kSahDepth) {
      struct Bin {
        Box box;
        uint32_t count = 0;
      };
      Bin bins[3][kBins];
      float scale[3];
      for (int a = 0; a < 3; ++a) {
        const float extent = cbox.hi[a] - cbox.lo[a];
        scale[a] = extent > 0.0f ? kBins * (1.0f - 0x1p-20f) / extent : 0.0f;
        if (!std::isfinite(scale[a])) scale[a] = 0.0f;  // denormal extent
      }
      for (uint32_t i = r.begin; i < r.end; ++i) {
        const Prim& p = prims_[i];
        for (int a = 0; a < 3; ++a) {
          const int k = BinOf(p.centroid[a], cbox.lo[a], scale[a]);
          bins[a][k].count++;
          bins[a][k].box.Grow(p.box);
        }
      }
      float best = std::numeric_limits<float>::infinity();
      for (int a = 0; a < 3; ++a) {
        if (scale[a] == 0.0f) continue;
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
            split_bin = k;
          }
        }
      }
      if (axis >= 0) {
        const float lo = cbox.lo[axis], s = scale[axis];
        Prim* mid = std::partition(
            prims_.data() + r.begin, prims_.data() + r.end,
            [&](const Prim& p) { return BinOf(p.centroid[axis], lo, s) < split_bin; });
        const uint32_t m = static_cast<uint32_t>(mid - prims_.data());
        left = {r.begin, m, RangeBox(r.begin, m)};
        right = {m, r.end, RangeBox(m, r.end)};
        return;
      }
    }
    // Median along the widest centroid axis (any order when they coincide).
    int wide = 0;
    for (int a = 1; a < 3; ++a) {
      if (cbox.hi[a] - cbox.lo[a] > cbox.hi[wide] - cbox.lo[wide]) wide = a;
    }
    const uint32_t m = r.begin + r.size() / 2;
    std::nth_element(prims_.data() + r.begin, prims_.data() + m,
                     prims_.data() + r.end, [&](const Prim& x, const Prim& y) {
                       return x.centroid[wide] < y.centroid[wide];
                     });
    left = {r.begin, m, RangeBox(r.begin, m)};
    right = {m, r.end, RangeBox(m, r.end)};
  }

  static int BinOf(float c, float lo, float scale) {
    const int k = static_cast<int>((c - lo) * scale);
    return std::min(std::max(k, 0), kBins - 1);
  }

  int32_t BuildNode(uint32_t begin, uint32_t end, const Box& box, int level) {
    depth = std::max(depth, level);
    Range children[4];
    int count = 1;
    children[0] = {begin, end, box};
    if (end - begin <= kLeafSize) return MakeLeaf(begin, end);
    // Open the largest child until there are four.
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
    int32_t refs[4];
    for (int i = 0; i < 4; ++i) {
      if (i >= count) {
        refs[i] = Bvh::kEmpty;
      } else if (children[i].size() <= kLeafSize) {
        refs[i] = MakeLeaf(children[i].begin, children[i].end);
      } else {
        refs[i] = BuildNode(children[i].begin, children[i].end,
                            children[i].box, level + 1);
      }
    }
    Bvh::Node& node = nodes[index];
    for (int i = 0; i < 4; ++i) {
      node.child[i] = refs[i];
      const Box& b = i < count ? children[i].box : Box();
      for (int a = 0; a < 3; ++a) {
        node.bounds[2 * a][i] = b.lo[a];
        node.bounds[2 * a + 1][i] = b.hi[a];
      }
    }
    return index;
  }

  int32_t MakeLeaf(uint32_t begin, uint32_t end) {
    Bvh::Leaf leaf;
    leaf.pack_begin = static_cast<uint32_t>(packs.size());
    leaf.sphere_begin = static_cast<uint32_t>(spheres.size());
    int lane = 4;
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t ref = prims_[i].ref;
      if (ref & kSphereRef) {
        spheres.push_back(spheres_in_[ref & ~kSphereRef]);
        continue;
      }
      if (lane == 4) {
        packs.push_back(EmptyPack());
        lane = 0;
      }
      const TriangleRecord& t = tris_[ref];
      Bvh::TrianglePack& p = packs.back();
      for (int a = 0; a < 3; ++a) {
        p.p0[a][lane] = t.p0[a];
        p.e1[a][lane] = t.e1[a];
        p.e2[a][lane] = t.e2[a];
      }
      p.shape[lane] = t.shape;
      ++lane;
    }
    leaf.pack_count = static_cast<uint32_t>(packs.size()) - leaf.pack_begin;
    leaf.sphere_count = static_cast<uint32_t>(spheres.size()) - leaf.sphere_begin;
    leaves.push_back(leaf);
    return ~static_cast<int32_t>(leaves.size() - 1);
  }

  // Unused lanes hold a triangle with zero edges: det is exactly 0 and the
  // lane never hits.
  static Bvh::TrianglePack EmptyPack() {
    Bvh::TrianglePack p;
    for (int a = 0; a < 3; ++a) {
      for (int l = 0; l < 4; ++l) {
        p.p0[a][l] = 0.0f;
        p.e1[a][l] = 0.0f;
        p.e2[a][l] = 0.0f;
      }
    }
    for (int l = 0; l < 4; ++l) p.shape[l] = 0;
    return p;
  }

  std::vector<Prim>& prims_;
  const std::vector<TriangleRecord>& tris_;
  const std::vector<Bvh::SpherePrim>& spheres_in_;
};

}  // namespace

void Bvh::Clear() {
  nodes_.clear();
  leaves_.clear();
  packs_.clear();
  spheres_.clear();
  always_.clear();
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

  // Where rays can start: the camera, the floor (inside |x| < 20,
  // |z| < 30) and the shapes, with a margin for the steps of secondary
  // rays off a surface.
  OriginBox origins;
  for (int a = 0; a < 3; ++a) {
    origins.lo[a] = camera[a];
    origins.hi[a] = camera[a];
  }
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
    if (type == typeid(Sphere)) {
      const auto& s = static_cast<const Sphere&>(*shape);
      const double r = std::fabs(static_cast<double>(s.radius));
      if (Finite(s.position) && MaxAbs(s.position) + r <= kLargestCoordinate) {
        grow(s.position, r);
      }
    } else if (type == typeid(Triangle) || type == typeid(Rectangle)) {
      const Vec3f* corners[4];
      int n = 0;
      if (type == typeid(Triangle)) {
        const auto& t = static_cast<const Triangle&>(*shape);
        corners[n++] = &t.p0;
        corners[n++] = &t.p1;
        corners[n++] = &t.p2;
      } else {
        const auto& q = static_cast<const Rectangle&>(*shape);
        corners[n++] = &q.tri1.p0;
        corners[n++] = &q.tri1.p1;
        corners[n++] = &q.tri1.p2;
        corners[n++] = &q.tri2.p1;
      }
      bool ok = true;
      for (int k = 0; k < n; ++k) {
        ok = ok && Finite(*corners[k]) && MaxAbs(*corners[k]) <= kLargestCoordinate;
      }
      if (ok) {
        for (int k = 0; k < n; ++k) grow(*corners[k], 0.0);
      }
    }
  }
  if (!Finite(camera) || MaxAbs(camera) > kLargestCoordinate) return;
  double world = 0.0;
  for (int a = 0; a < 3; ++a) {
    world = std::max({world, std::fabs(origins.lo[a]), std::fabs(origins.hi[a])});
  }
  // Secondary rays start 0.001 off a hit point; hit points lie within the
  // padded boxes.
  const double margin = 0.01 + 1e-4 * world;
  for (int a = 0; a < 3; ++a) {
    origins.lo[a] -= margin;
    origins.hi[a] += margin;
    origin_lo_[a] = RoundDown(origins.lo[a]);
    origin_hi_[a] = RoundUp(origins.hi[a]);
  }

  std::vector<TriangleRecord> tris;
  std::vector<SpherePrim> sphere_records;
  std::vector<Prim> prims;
  tris.reserve(shapes.size());
  prims.reserve(shapes.size());
  auto add_prim = [&](const Box& box, uint32_t ref) {
    Prim p;
    p.box = box;
    for (int a = 0; a < 3; ++a) p.centroid[a] = 0.5f * box.lo[a] + 0.5f * box.hi[a];
    p.ref = ref;
    prims.push_back(p);
  };

  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = *shapes[i];
    const uint32_t index = static_cast<uint32_t>(i);
    const std::type_info& type = typeid(shape);
    Placement place = Placement::kAlways;
    Box box;
    if (type == typeid(Sphere)) {
      const auto& s = static_cast<const Sphere&>(shape);
      place = PlaceSphere(s.position, s.radius, origins, box);
      if (place == Placement::kTree) {
        sphere_records.push_back({s.position, s.radius, index});
        add_prim(box, static_cast<uint32_t>(sphere_records.size() - 1) | kSphereRef);
      }
    } else if (type == typeid(Triangle)) {
      const auto& t = static_cast<const Triangle&>(shape);
      TriangleRecord rec;
      place = PlaceTriangle(t.p0, t.p1, t.p2, origins, rec, box);
      if (place == Placement::kTree) {
        rec.shape = index;
        tris.push_back(rec);
        add_prim(box, static_cast<uint32_t>(tris.size() - 1));
      }
    } else if (type == typeid(Rectangle)) {
      // Two triangles. A hit on the second counts only when the first is
      // missed, so a lane that hits the second one re-runs the whole shape.
      const auto& r = static_cast<const Rectangle&>(shape);
      TriangleRecord rec1, rec2;
      Box box1, box2;
      const Placement p1 =
          PlaceTriangle(r.tri1.p0, r.tri1.p1, r.tri1.p2, origins, rec1, box1);
      const Placement p2 =
          PlaceTriangle(r.tri2.p0, r.tri2.p1, r.tri2.p2, origins, rec2, box2);
      if (p1 == Placement::kAlways || p2 == Placement::kAlways) {
        place = Placement::kAlways;
      } else if (p1 == Placement::kNever && p2 == Placement::kNever) {
        place = Placement::kNever;
      } else {
        place = Placement::kTree;
        if (p1 == Placement::kTree) {
          rec1.shape = index;
          tris.push_back(rec1);
          add_prim(box1, static_cast<uint32_t>(tris.size() - 1));
        }
        if (p2 == Placement::kTree) {
          rec2.shape = p1 == Placement::kTree ? index | kRecheck : index;
          tris.push_back(rec2);
          add_prim(box2, static_cast<uint32_t>(tris.size() - 1));
        }
      }
    }
    if (place == Placement::kAlways) always_.push_back(index);
    if (place == Placement::kNever) ++stats_.never;
    if (place == Placement::kTree) ++stats_.in_tree;
  }

  Builder builder(prims, tris, sphere_records);
  root_ = builder.Build();
  nodes_ = std::move(builder.nodes);
  leaves_ = std::move(builder.leaves);
  packs_ = std::move(builder.packs);
  spheres_ = std::move(builder.spheres);

  stats_.always = always_.size();
  stats_.nodes = nodes_.size();
  stats_.leaves = leaves_.size();
  stats_.packs = packs_.size();
  stats_.depth = builder.depth;
  built_data_ = shapes.data();
  built_size_ = shapes.size();
  built_ = true;
}

namespace {

struct RaySse {
  __m128 o[3];
  __m128 d[3];
  __m128 inv[3];
  int near[3];  // row of the near plane per axis in Node::bounds
  int far[3];
};

// The triangle test of TriangleIntersect on four triangles at once: each
// lane performs the same float operations in the same order, so a lane
// hits exactly when the scalar test does, at the same distance.
inline int HitPack(const Bvh::TrianglePack& p, const RaySse& r, __m128& dist) {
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
    for (int a = 0; a < 3; ++a) {
      float c = dir[a];
      if (std::fabs(c) < kTinyComponent) {
        c = std::signbit(c) ? -kTinyComponent : kTinyComponent;
      }
      ray.o[a] = _mm_set1_ps(orig[a]);
      ray.d[a] = _mm_set1_ps(dir[a]);
      ray.inv[a] = _mm_set1_ps(1.0f / c);
      ray.near[a] = 2 * a + (c < 0.0f ? 1 : 0);
      ray.far[a] = 2 * a + (c < 0.0f ? 0 : 1);
    }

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
        const Node& node = nodes_[ref];
        const __m128 cull = _mm_set1_ps(best.dist * kCullSlack);
        __m128 tnear = zero, tfar = cull;
        for (int a = 0; a < 3; ++a) {
          const __m128 n = _mm_mul_ps(
              _mm_sub_ps(_mm_load_ps(node.bounds[ray.near[a]]), ray.o[a]),
              ray.inv[a]);
          const __m128 f = _mm_mul_ps(
              _mm_sub_ps(_mm_load_ps(node.bounds[ray.far[a]]), ray.o[a]),
              ray.inv[a]);
          tnear = _mm_max_ps(tnear, n);
          tfar = _mm_min_ps(tfar, f);
        }
        int mask = _mm_movemask_ps(_mm_cmple_ps(tnear, tfar));
        if (mask != 0) {
          alignas(16) float t[4];
          _mm_store_ps(t, tnear);
          // Nearest child next, the others on the stack farthest first.
          Entry hit[4];
          int count = 0;
          while (mask) {
            const int i = __builtin_ctz(mask);
            mask &= mask - 1;
            Entry e{node.child[i], t[i]};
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
        const Leaf& leaf = leaves_[~ref];
        for (uint32_t k = 0; k < leaf.pack_count; ++k) {
          const TrianglePack& pack = packs_[leaf.pack_begin + k];
          __m128 d4;
          int mask = HitPack(pack, ray, d4);
          if (mask == 0) continue;
          alignas(16) float d[4];
          _mm_store_ps(d, d4);
          while (mask) {
            const int lane = __builtin_ctz(mask);
            mask &= mask - 1;
            const uint32_t shape = pack.shape[lane];
            if (shape & kRecheck) {
              const uint32_t i = shape & ~kRecheck;
              float t;
              if (shapes[i]->RayIntersect(orig, dir, t)) best.Offer(t, i);
            } else {
              best.Offer(d[lane], shape);
            }
          }
        }
        for (uint32_t k = 0; k < leaf.sphere_count; ++k) {
          const SpherePrim& s = spheres_[leaf.sphere_begin + k];
          float t;
          if (SphereIntersect(s.center, s.radius, orig, dir, t)) {
            best.Offer(t, s.shape);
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
