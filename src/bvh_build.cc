// Building the tree: shapes are placed (bvh_place.cc), then their boxes are
// split into four children per node, top down, until at most four remain.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bvh_place.h"
#include "bvh_tree.h"
#include "glimra/parallel.h"
#include "glimra/simd4.h"

namespace glimra {
namespace tree {

namespace {

using simd4::Float4;

constexpr uint32_t kLeafSize = 4;
constexpr int kBins = 16;
// Shapes sampled to place a split in a large range.
constexpr uint32_t kSamples = 1u << 10;
// Ranges from this size up are binned into two sets of bins in turn.
constexpr uint32_t kTwoBinSets = 64;
// Levels after which splits are made at the median, so the depth (and the
// traversal stack) stays bounded whatever the geometry.
constexpr int kAreaDepth = 32;
// Subtrees of the top node with more shapes than this are built on the
// workers of ParallelFor (a mesh of 20000 triangles already gains).
constexpr uint32_t kParallelSize = 1u << 12;

// An axis-aligned box in two registers; the fourth lane is not used.
struct Box {
  Float4 lo = simd4::Set1(std::numeric_limits<float>::infinity());
  Float4 hi = simd4::Set1(-std::numeric_limits<float>::infinity());
  void Grow(Float4 l, Float4 h) {
    lo = simd4::Min(lo, l);
    hi = simd4::Max(hi, h);
  }
  void Grow(const Box& b) { Grow(b.lo, b.hi); }
  float Lo(int a) const { return simd4::Lane(lo, a); }
  float Hi(int a) const { return simd4::Lane(hi, a); }
  float Extent(int a) const { return Hi(a) - Lo(a); }
  float HalfArea() const {
    // The extents in one subtraction (the sweeps of SplitByArea ask for
    // many), the same floats as Extent's.
    alignas(16) float e[4];
    simd4::Store(e, simd4::operator-(hi, lo));
    const float x = e[0], y = e[1], z = e[2];
    if (!(x >= 0.0f)) return 0.0f;  // empty
    return x * y + y * z + z * x;
  }
  int WidestAxis() const {
    int wide = 0;
    for (int a = 1; a < 3; ++a) {
      if (Extent(a) > Extent(wide)) wide = a;
    }
    return wide;
  }
};

// Fields of a material as bytes, for finding equal ones: a fixed-size
// value, so the shapes of a mesh (all of one material) compare without
// building a string each.
using MaterialKey = std::array<char, sizeof(float) * 12 + sizeof(void*)>;

MaterialKey KeyOf(const Material& m) {
  float f[12];
  for (int i = 0; i < 3; ++i) f[i] = m.diffuse_color[i];
  for (int i = 0; i < 4; ++i) f[3 + i] = m.albedo[i];
  f[7] = m.specular_exponent;
  f[8] = m.refractive_index;
  for (int i = 0; i < 3; ++i) f[9 + i] = m.specular_color[i];
  const Texture* texture = m.texture.get();
  MaterialKey key;
  std::memcpy(key.data(), f, sizeof f);
  std::memcpy(key.data() + sizeof f, &texture, sizeof texture);
  return key;
}

// A run of prims that becomes one subtree.
struct Range {
  uint32_t begin = 0, end = 0;
  Box box;   // of the padded boxes
  Box cbox;  // of the doubled centres
  uint32_t size() const { return end - begin; }
};

class Builder {
 public:
  Builder(BigVector<Prim>& prims, const ShapeList& shapes, unsigned threads)
      : prims_(prims), shapes_(shapes), threads_(threads) {}

  int32_t Build() {
    if (prims_.empty()) return kEmpty;
    // About one node per four shapes and one pack per three; reserved so
    // the arrays are not copied while they grow.
    nodes.reserve(prims_.size() / 4 + 16);
    packs.reserve(prims_.size() / 2 + 16);
    splits.reserve(prims_.size() / 2 + 16);
    Range all;
    all.begin = 0;
    all.end = static_cast<uint32_t>(prims_.size());
    Bounds(all);
    AddHalves(all);
    return BuildNode(all, 1, true, 0);
  }

  BigVector<Node> nodes;
  BigVector<Pack> packs;
  BigVector<Halves> splits;
  int depth = 0;

 private:
  void Bounds(Range& r) const {
    r.box = Box();
    r.cbox = Box();
    for (uint32_t i = r.begin; i < r.end; ++i) {
      const Prim& p = prims_[i];
      r.box.Grow(p.Lo(), p.Hi());
      const Float4 c = p.Center2();
      r.cbox.Grow(c, c);
    }
  }

  // Splits r in two by the surface area heuristic, down to the smallest
  // ranges, and at the median when that finds no split or the tree is
  // deep.
  void Split(const Range& r, int level, Range& left, Range& right) {
    if (level <= kAreaDepth && SplitByArea(r, left, right)) return;
    SplitAtMedian(r, left, right);
  }

  // Bin of each axis for a doubled centre.
  static void BinOf(Float4 c, Float4 lo, Float4 scale, int* k) {
    Float4 f = (c - lo) * scale;
    f = simd4::Min(simd4::Max(f, simd4::Zero()), simd4::Set1(kBins - 1));
    int32_t i[4];
    simd4::TruncateToInt(f, i);
    k[0] = i[0];
    k[1] = i[1];
    k[2] = i[2];
  }

  // The binned surface area heuristic over the centres: the boundary
  // between bins that minimises area times packs (four shapes each)
  // summed over both sides, so that leaves come out full. Large ranges
  // are judged on an even sample of their shapes. False when every axis
  // is flat.
  bool SplitByArea(const Range& r, Range& left, Range& right) {
    alignas(16) float scale_f[4] = {0, 0, 0, 0};
    for (int a = 0; a < 3; ++a) {
      const float extent = r.cbox.Extent(a);
      const float s = extent > 0.0f ? kBins * (1.0f - 0x1p-20f) / extent : 0.0f;
      scale_f[a] = std::isfinite(s) ? s : 0.0f;  // denormal extents
    }
    const Float4 scale = simd4::Load(scale_f);
    struct Bin {
      Box box;
      uint32_t count = 0;
    };
    const uint32_t step = std::max(1u, r.size() / kSamples);
    Bin bins[3][kBins];
    auto add = [&](Bin (&set)[3][kBins], const Prim& p) {
      const Float4 lo = p.Lo(), hi = p.Hi();
      int k[3];
      BinOf(p.Center2(), r.cbox.lo, scale, k);
      for (int a = 0; a < 3; ++a) {
        Bin& b = set[a][k[a]];
        b.count++;
        b.box.Grow(lo, hi);
      }
    };
    uint32_t i = r.begin;
    if (r.size() < kTwoBinSets) {
      for (; i < r.end; i += step) add(bins, prims_[i]);
    } else {
      // Neighbouring shapes tend to share bins; two sets of bins taken in
      // turn keep one update from waiting on the previous one. (The sums
      // do not depend on the order.)
      Bin other[3][kBins];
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
    }
    float best = std::numeric_limits<float>::infinity();
    int axis = -1, split = 0;
    for (int a = 0; a < 3; ++a) {
      if (scale_f[a] == 0.0f) continue;
      float right_area[kBins];
      uint32_t right_count[kBins];
      // An empty bin leaves the sums as they are: small ranges leave
      // most bins empty.
      Box acc;
      uint32_t count = 0;
      float area = 0.0f;  // of acc
      for (int k = kBins - 1; k > 0; --k) {
        const Bin& b = bins[a][k];
        if (b.count != 0) {
          acc.Grow(b.box);
          count += b.count;
          area = acc.HalfArea();
        }
        right_area[k] = area;
        right_count[k] = count;
      }
      acc = Box();
      count = 0;
      area = 0.0f;
      for (int k = 1; k < kBins; ++k) {
        const Bin& b = bins[a][k - 1];
        if (b.count != 0) {
          acc.Grow(b.box);
          count += b.count;
          area = acc.HalfArea();
        }
        if (count == 0 || right_count[k] == 0) continue;
        const float cost =
            area * static_cast<float>((count + 3) / 4) +
            right_area[k] * static_cast<float>((right_count[k] + 3) / 4);
        if (cost < best) {
          best = cost;
          axis = a;
          split = k;
        }
      }
    }
    if (axis < 0) return false;
    // The binning steps on one axis (so both sides hold a sampled shape
    // and neither comes out empty).
    const float lo = r.cbox.Lo(axis), s = scale_f[axis];
    const float last = kBins - 1;
    Partition(r, left, right, [&](const Prim& p) {
      const float f = ((p.lo[axis] + p.hi[axis]) - lo) * s;
      return static_cast<int>(std::min(std::max(f, 0.0f), last)) < split;
    });
    return true;
  }

  // Half the shapes on each side, by their centres along the widest axis
  // (any order when they coincide). Always splits.
  void SplitAtMedian(const Range& r, Range& left, Range& right) {
    const int wide = r.cbox.WidestAxis();
    const uint32_t m = r.begin + r.size() / 2;
    std::nth_element(prims_.data() + r.begin, prims_.data() + m,
                     prims_.data() + r.end, [&](const Prim& x, const Prim& y) {
                       return simd4::Lane(x.Center2(), wide) <
                              simd4::Lane(y.Center2(), wide);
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
      const Float4 c = p.Center2();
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

  // The entry of splits for range r, its halves not yet known.
  int32_t AddHalves(const Range& r) {
    Halves h;
    for (int a = 0; a < 3; ++a) {
      h.lo[a] = r.box.Lo(a);
      h.hi[a] = r.box.Hi(a);
    }
    splits.push_back(h);
    return static_cast<int32_t>(splits.size() - 1);
  }

  // The node over range, whose entry of splits is `halves`.
  int32_t BuildNode(const Range& range, int level, bool top, int32_t halves) {
    depth = std::max(depth, level);
    if (range.size() <= kLeafSize) {
      return splits[halves].leaf = MakeLeaf(range);
    }
    // Open the largest child until there are four.
    Range children[4];
    int32_t entry[4];
    int count = 1;
    children[0] = range;
    entry[0] = halves;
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
      const int32_t split = entry[pick];
      children[pick] = l;
      entry[pick] = AddHalves(l);
      children[count] = r;
      entry[count++] = AddHalves(r);
      splits[split].left = entry[pick];
      splits[split].right = entry[count - 1];
    }
    const int32_t index = static_cast<int32_t>(nodes.size());
    nodes.emplace_back();
    int32_t refs[4] = {kEmpty, kEmpty, kEmpty, kEmpty};
    // Large subtrees of the top node are built side by side on the
    // workers, each into its own arrays, then appended in order.
    int large[4];
    int large_count = 0;
    for (int i = 0; i < count; ++i) {
      if (children[i].size() <= kLeafSize) {
        refs[i] = splits[entry[i]].leaf = MakeLeaf(children[i]);
      } else if (top && threads_ > 1 && children[i].size() > kParallelSize) {
        large[large_count++] = i;
      } else {
        refs[i] = BuildNode(children[i], level + 1, false, entry[i]);
      }
    }
    if (large_count > 0) {
      std::unique_ptr<Builder> subs[4];
      ParallelOptions options;
      options.threads = threads_;
      ParallelFor(
          large_count,
          [&](int64_t k, const std::atomic<bool>&) {
            const Range& child = children[large[k]];
            auto sub = std::make_unique<Builder>(prims_, shapes_, 1);
            sub->nodes.reserve(child.size() / 4 + 16);
            sub->packs.reserve(child.size() / 2 + 16);
            sub->splits.reserve(child.size() / 2 + 16);
            sub->root_ = sub->BuildNode(child, level + 1, false,
                                        sub->AddHalves(child));
            subs[k] = std::move(sub);
          },
          options);
      for (int k = 0; k < large_count; ++k) {
        refs[large[k]] = Append(*subs[k], entry[large[k]]);
      }
    }
    Node& node = nodes[index];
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

  // Moves a subtree built apart to the end of this one's arrays; its
  // splits go below this one's entry `halves`.
  int32_t Append(Builder& sub, int32_t halves) {
    const int32_t node_offset = static_cast<int32_t>(nodes.size());
    const uint32_t pack_offset = static_cast<uint32_t>(packs.size());
    auto move = [&](int32_t ref) {
      if (ref == kEmpty) return ref;
      if (ref >= 0) return ref + node_offset;
      const uint32_t code = ~static_cast<uint32_t>(ref);
      return static_cast<int32_t>(~(code + pack_offset * kPackStep));
    };
    for (Node& n : sub.nodes) {
      for (int32_t& c : n.child) c = move(c);
      nodes.push_back(n);
    }
    packs.insert(packs.end(), sub.packs.begin(), sub.packs.end());
    // The subtree's first entry is its whole range, which is `halves`.
    const int32_t split_offset = static_cast<int32_t>(splits.size()) - 1;
    for (size_t k = 1; k < sub.splits.size(); ++k) {
      Halves h = sub.splits[k];
      if (h.left >= 0) {
        h.left += split_offset;
        h.right += split_offset;
      }
      h.leaf = move(h.leaf);
      splits.push_back(h);
    }
    const Halves& whole = sub.splits[0];
    if (whole.left >= 0) {
      splits[halves].left = whole.left + split_offset;
      splits[halves].right = whole.right + split_offset;
    }
    splits[halves].leaf = move(whole.leaf);
    depth = std::max(depth, sub.depth);
    return move(sub.root_);
  }

  int32_t MakeLeaf(const Range& r) {
    const uint32_t first = static_cast<uint32_t>(packs.size());
    uint32_t kind = 0;
    int lanes[3] = {0, 0, 0};
    Pack tri = EmptyPack(false), sph = EmptyPack(true), other = EmptyPack(false);
    for (int l = 0; l < 4; ++l) other.shape[l] = kNoShape;
    // In list order, a rectangle's first triangle just before its second:
    // that one's hit then counts where the lane before it is missed,
    // without testing the whole shape again.
    uint32_t refs[kLeafSize];
    const uint32_t count = r.size();
    for (uint32_t i = 0; i < count; ++i) refs[i] = prims_[r.begin + i].ref;
    std::sort(refs, refs + count, [](uint32_t a, uint32_t b) {
      const uint32_t ia = a & kIndexMask, ib = b & kIndexMask;
      return ia != ib ? ia < ib : (a >> kPieceShift) < (b >> kPieceShift);
    });
    uint32_t first_half = kNoShape;  // in the last triangle lane filled
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t ref = refs[i];
      const uint32_t index = ref & kIndexMask;
      const Shape& shape = *shapes_[index];
      const Piece piece = static_cast<Piece>(ref >> kPieceShift);
      if (piece == kGenericPiece) {
        other.shape[lanes[2]++] = index;
        kind |= kGenericPack;
        continue;
      }
      if (piece == kSpherePiece) {
        const auto& s = static_cast<const Sphere&>(shape);
        const int l = lanes[1]++;
        for (int a = 0; a < 3; ++a) sph.p0[a][l] = s.position[a];
        sph.e1[0][l] = s.radius;
        sph.shape[l] = index;
        kind |= kSpherePack;
        continue;
      }
      Vec3f p0, p1, p2;
      if (piece == kTrianglePiece) {
        const auto& t = static_cast<const Triangle&>(shape);
        p0 = t.p0, p1 = t.p1, p2 = t.p2;
      } else {
        const auto& q = static_cast<const Rectangle&>(shape);
        p0 = q.p0, p2 = q.p2;
        p1 = piece == kFirstHalf ? q.p1 : q.p3;
      }
      // The same floats the scalar test computes.
      const Vec3f e1 = p1 - p0;
      const Vec3f e2 = p2 - p0;
      const int l = lanes[0]++;
      for (int a = 0; a < 3; ++a) {
        tri.p0[a][l] = p0[a];
        tri.e1[a][l] = e1[a];
        tri.e2[a][l] = e2[a];
      }
      tri.shape[l] = index;
      if (piece == kSecondRecheck) {
        tri.shape[l] |= first_half == index ? kAfterFirst : kRecheck;
      }
      first_half = piece == kFirstHalf ? index : kNoShape;
      kind |= kTrianglePack;
    }
    if (kind & kTrianglePack) packs.push_back(tri);
    if (kind & kSpherePack) packs.push_back(sph);
    if (kind & kGenericPack) packs.push_back(other);
    return static_cast<int32_t>(~(first * kPackStep + kind));
  }

  // Unused triangle lanes have zero edges, so det is exactly 0; unused
  // sphere lanes have a NaN centre. Neither ever hits.
  static Pack EmptyPack(bool spheres) {
    Pack p;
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
  const unsigned threads_;
  int32_t root_ = kEmpty;
};

// What placing a run of shapes gives: the prims of those in the tree and
// the shapes tested on every ray, both in list order.
struct Placed {
  std::vector<Prim> prims;
  std::vector<uint32_t> always;
  size_t never = 0;
  size_t in_tree = 0;
};

// Places the shapes [begin, end): their prims and lists into out, their
// shading copies into tree.info (whose material ids are set).
void PlaceRange(const ShapeList& shapes, size_t begin, size_t end,
                const OriginBox& origins, Tree& tree, Placed& out) {
  for (size_t i = begin; i < end; ++i) {
    const Shape& shape = *shapes[i];
    const uint32_t index = static_cast<uint32_t>(i);
    ShapeInfo& info = tree.info[i];
    // Shading's copies: the flat normal or the centre, or that the shape
    // must be asked.
    const bool ask = shape.NeedsSurface() || shape.material.texture != nullptr;
    Vec3f c0, c1, c2;
    if (shape.PlaneCorners(c0, c1, c2)) {
      info.point = FlatNormal(c0, c1, c2);
      info.material |= ask ? kAskFlat : kFlatNormal;
    } else if (shape.kind == ShapeKind::kSphere && !ask) {
      info.point = shape.position;
      info.material |= kSphereCenter;
    } else {
      info.point = Vec3f::Zero();
      info.material |= kAskCurved;
    }
    Placement place = Placement::kAlways;
    Prim prim;
    switch (shape.kind) {
      case ShapeKind::kGeneric: {
        place = PlaceGeneric(shape, origins, prim);
        if (place == Placement::kTree) {
          prim.ref = PieceRef(index, kGenericPiece);
          out.prims.push_back(prim);
        }
        break;
      }
      case ShapeKind::kTriangle: {
        const auto& t = static_cast<const Triangle&>(shape);
        place = PlaceTriangle(t.p0, t.p1, t.p2, origins, prim);
        if (place == Placement::kTree) {
          prim.ref = PieceRef(index, kTrianglePiece);
          out.prims.push_back(prim);
        }
        break;
      }
      case ShapeKind::kSphere: {
        const auto& s = static_cast<const Sphere&>(shape);
        place = PlaceSphere(s.position, s.radius, origins, prim);
        if (place == Placement::kTree) {
          prim.ref = PieceRef(index, kSpherePiece);
          out.prims.push_back(prim);
        }
        break;
      }
      case ShapeKind::kRectangle: {
        // Two triangles. A hit on the second counts only when the first is
        // missed, so a lane that hits the second one re-runs the whole
        // shape (unless the first can never be hit).
        const auto& r = static_cast<const Rectangle&>(shape);
        Prim prim2;
        const Placement p1 = PlaceTriangle(r.p0, r.p1, r.p2, origins, prim);
        const Placement p2 = PlaceTriangle(r.p0, r.p3, r.p2, origins, prim2);
        if (p1 == Placement::kAlways || p2 == Placement::kAlways) {
          place = Placement::kAlways;
        } else if (p1 == Placement::kNever && p2 == Placement::kNever) {
          place = Placement::kNever;
        } else {
          place = Placement::kTree;
          if (p1 == Placement::kTree) {
            prim.ref = PieceRef(index, kFirstHalf);
            out.prims.push_back(prim);
          }
          if (p2 == Placement::kTree) {
            prim2.ref = PieceRef(index, p1 == Placement::kTree
                                            ? kSecondRecheck
                                            : kSecondHalf);
            out.prims.push_back(prim2);
          }
        }
        break;
      }
    }
    if (place == Placement::kAlways) out.always.push_back(index);
    if (place == Placement::kNever) ++out.never;
    if (place == Placement::kTree) ++out.in_tree;
  }
}

// Shapes placed per task: large meshes are placed on all the workers.
constexpr size_t kPlaceChunk = size_t{1} << 14;

// Places every shape: fills prims with the boxes of those in the tree,
// tree.always with those tested on every ray, and the shading copies.
// Runs of shapes are placed side by side and joined in list order, so the
// result is the same on any number of workers.
void PlaceShapes(const ShapeList& shapes, const OriginBox& origins,
                 unsigned threads, Tree& tree, BigVector<Prim>& prims) {
  tree.info.resize(shapes.size());

  // Material ids in list order: a material's id is the place of its first
  // use. A mesh's faces share theirs, so the last one is asked first.
  std::map<MaterialKey, uint32_t> material_ids;
  MaterialKey last_key{};
  uint32_t last_id = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Material& m = shapes[i]->material;
    const MaterialKey key = KeyOf(m);
    if (tree.materials.empty() || key != last_key) {
      const auto found = material_ids.emplace(
          key, static_cast<uint32_t>(tree.materials.size()));
      if (found.second) tree.materials.push_back(m);
      last_key = key;
      last_id = found.first->second;
    }
    tree.info[i].material = last_id;
  }

  const size_t chunks = (shapes.size() + kPlaceChunk - 1) / kPlaceChunk;
  std::vector<Placed> placed(chunks);
  auto place = [&](int64_t k, const std::atomic<bool>&) {
    const size_t begin = static_cast<size_t>(k) * kPlaceChunk;
    const size_t end = std::min(shapes.size(), begin + kPlaceChunk);
    PlaceRange(shapes, begin, end, origins, tree, placed[k]);
  };
  if (chunks > 1 && threads > 1) {
    ParallelOptions options;
    options.threads = threads;
    ParallelFor(static_cast<int64_t>(chunks), place, options);
  } else {
    const std::atomic<bool> no_stop{false};
    for (size_t k = 0; k < chunks; ++k) place(static_cast<int64_t>(k), no_stop);
  }

  size_t total = 0;
  for (const Placed& p : placed) total += p.prims.size();
  prims.reserve(total);
  for (const Placed& p : placed) {
    prims.insert(prims.end(), p.prims.begin(), p.prims.end());
    tree.always.insert(tree.always.end(), p.always.begin(), p.always.end());
    tree.stats.never += p.never;
    tree.stats.in_tree += p.in_tree;
  }
}

}  // namespace

void Build(const ShapeList& shapes, const Vec3f& camera, bool with_floor,
           unsigned threads, TreeWidth width, Tree& tree) {
  tree = Tree();
  tree.stats.shapes = shapes.size();
  if (!Usable(camera) || shapes.size() > kIndexMask) return;  // plain search

  const OriginBox origins = SceneOrigins(shapes, camera, with_floor);

  BigVector<Prim> prims;
  PlaceShapes(shapes, origins, std::max(threads, 1u), tree, prims);

  Builder builder(prims, shapes, std::max(threads, 1u));
  tree.root = builder.Build();
  // Splits at the median past kAreaDepth levels keep the depth within the
  // traversal stack (three entries per level); should that ever fail, the
  // plain search answers.
  if (3 * builder.depth + 1 > kStackSize) {
    const TreeStats stats = tree.stats;
    tree = Tree();
    tree.stats.shapes = stats.shapes;
    return;
  }
  tree.nodes = std::move(builder.nodes);
  tree.packs = std::move(builder.packs);
  tree.stats.always = tree.always.size();
  tree.stats.nodes = tree.nodes.size();
  tree.stats.packs = tree.packs.size();
  tree.stats.depth = builder.depth;
  tree.one_node = tree.nodes.size() == 1;
  // From here on the tree answers the rays that start in this box.
  for (int a = 0; a < 3; ++a) {
    tree.origin_lo[a] = RoundDown(origins.lo[a]);
    tree.origin_hi[a] = RoundUp(origins.hi[a]);
  }
  tree.stats.usable = true;
  // A tree of one node gains nothing from wider nodes, and the four-wide
  // walk, inline in the search, costs fewer instructions a ray there.
  if (width == TreeWidth::kBest && tree.nodes.size() > 1 &&
      WideTreeNodesSupported()) {
    BuildWide(builder.splits, tree);
    tree.stats.wide_nodes = tree.nodes8.size();
  }
}

}  // namespace tree
}  // namespace glimra
