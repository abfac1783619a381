#include "glimra/render.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "glimra/facing.h"
#include "glimra/intersect.h"
#include "glimra/out_of_memory.h"
#include "glimra/parallel.h"

namespace glimra {

namespace {

constexpr uint64_t kMaxDepth = 5;

// Shadow rays a sized light is asked for at once.
constexpr int32_t kShadowBatch = 32;

// A shape hit at exactly the largest float is no hit, as it never was when
// every shape was tested with d < FLT_MAX.
const float kNoLimit = std::nextafter(std::numeric_limits<float>::max(), 0.0f);

RenderSettings WithDefaultLight(RenderSettings settings) {
  if (settings.lights.empty()) {
    Light light;
    light.position = Vec3f(-20.0f, 20.0f, 20.0f);
    light.intensity = 1.5f;
    settings.lights.push_back(light);
  }
  return settings;
}

void CheckSize(int32_t width, int32_t height) {
  if (width < 0 || height < 0) {
    throw std::invalid_argument("Cannot render a " + std::to_string(width) +
                                "x" + std::to_string(height) +
                                " picture: a size is negative");
  }
}

const Camera& CheckedCamera(const RenderSettings& settings) {
  CheckSize(settings.width, settings.height);
  return settings.camera;
}

std::vector<Render::ShadingLight> ShadingLights(
    const std::vector<Light>& lights) {
  CheckLights(lights);
  std::vector<Render::ShadingLight> shading(lights.size());
  for (size_t i = 0; i < lights.size(); ++i) {
    const Light& light = lights[i];
    Render::ShadingLight& out = shading[i];
    out.source = MakeLightSource(light);
    out.point = !(light.radius > 0.0f) && !light.has_spot;
    out.position = light.position;
    out.intensity = light.intensity * light.color;
  }
  return shading;
}

// Where the ray meets the floor: the part of y = -1 with |x| < 20 and
// -30 < z < 30, not for rays (nearly) parallel to it.
// (Inlined: every ray asks, twice for some.)
__attribute__((always_inline)) inline bool CheckerboardHit(const Vec3f& orig,
                                                           const Vec3f& dir,
                                                           float& d,
                                                           Vec3f& pt) {
  if (!(std::fabs(static_cast<double>(dir.y())) > 0.001)) return false;
  const float rise = -(orig.y() - kFloorY);
  // d > 0 needs rise and dir.y() of one sign (false for NaN and zero too).
  if (!(rise > 0.0f ? dir.y() > 0.0f : rise < 0.0f && dir.y() < 0.0f)) {
    return false;
  }
  d = rise / dir.y();  // the same float as orig.y() + 1
  pt = orig + dir * d;
  return d > 0.0f && std::fabs(pt.x()) < kFloorHalfWidth &&
         pt.z() < kFloorHalfDepth && pt.z() > -kFloorHalfDepth;
}

// Whether a secondary ray leaves the surface on the side away from N.
__attribute__((always_inline)) inline bool LeavesInward(const Vec3f& N,
                                                      const Vec3f& dir) {
  return dir.dot(N) < 0.0f;
}

// Start of a secondary ray: off the surface to the side the ray leaves on.
__attribute__((always_inline)) inline Vec3f OffsetOrigin(const Vec3f& point,
                                                       const Vec3f& N,
                                                       const Vec3f& dir) {
  if (LeavesInward(N, dir)) return point - N * kSurfaceOffset;
  return point + N * kSurfaceOffset;
}

}  // namespace

namespace {

// For s > 0 with bit pattern b, b * 2^-23 - 127 is k + f for a normal
// s = 2^k (1 + f), and log2(1 + f) exceeds f by at most 0.08608 on [0, 1),
// so log2(s) <= b * 2^-23 - 127 + 0.0861; a subnormal s lies further below
// it. In floats the conversion and the subtraction round by under 2^-16
// in all, which 0.0862 covers. So s^e < 2^(e * bound) for e > 0, and pow
// rounds anything below 2^-150 to +0: the margin down to -151 covers the
// product's rounding. (Inlined into the shading loop; the check is a few
// float operations, pow a call.)
__attribute__((always_inline)) inline float HighlightOf(float s, float e) {
  if (!(s > 0.0f)) return e > 0.0f ? 0.0f : std::pow(0.0f, e);
  if (e > 0.0f) {
    int32_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const float bound =
        static_cast<float>(bits) * 0x1p-23f - (127.0f - 0.0862f);
    if (e * bound <= -151.0f) return 0.0f;
  }
  return std::pow(s, e);
}

}  // namespace

float Highlight(float s, float e) { return HighlightOf(s, e); }

Render::Render(RenderSettings settings_in, const Search& search)
    : settings(WithDefaultLight(std::move(settings_in))),
      rays(CheckedCamera(settings), settings.width, settings.height,
           settings.samples_per_pixel),
      centre_rays_(settings.camera, settings.width, settings.height, 1),
      search_(search),
      lights_(ShadingLights(settings.lights)),
      empty_(search.size() == 0 && !settings.show_checkerboard) {
  for (int odd = 0; odd < 2; ++odd) {
    floor_materials_[odd] = Presets()[Scene::chessboard];
    floor_materials_[odd].diffuse_color =
        odd != 0 ? Vec3f(0.3f, 0.3f, 0.3f) : Vec3f(0.3f, 0.2f, 0.1f);
  }
}

bool Render::SceneIntersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit,
                            Vec3f& N, Material& material) const {
  const Material* found = NearestHit(orig, dir, hit, N);
  if (found == nullptr) return false;
  material = *found;
  return true;
}

// (Inlined into NearestHit, where the distance and shape go unused.)
__attribute__((always_inline)) inline const Material* Render::NearestHitOf(
    const Vec3f& orig, const Vec3f& dir, Vec3f& hit, Vec3f& N,
    SurfaceHit& surface) const {
  if (empty_) return nullptr;
  const Material* material = nullptr;
  float shapes_dist = std::numeric_limits<float>::max();
  float checker_dist = std::numeric_limits<float>::max();
  float floor_dist = 0.0f;
  Vec3f floor_pt = Vec3f::Zero();
  const bool floor = settings.show_checkerboard &&
                     CheckerboardHit(orig, dir, floor_dist, floor_pt);

  // A shape beyond a floor closer than 1000 cannot be the answer; one
  // exactly as far as the floor still is.
  const float limit = floor && floor_dist < kFarAway ? floor_dist : kNoLimit;
  float d;
  uint32_t i;
  if (search_.Nearest(orig, dir, limit, d, i)) {
    shapes_dist = d;
    hit = orig + dir * d;
    // The shape's surface parameters only where its shading asks for them.
    if (search_.NeedsSurface(i)) {
      surface = search_.Describe(orig, dir, d, i);
    } else {
      surface.dist = d;
      surface.index = i;
    }
    N = search_.ShadingNormal(surface, hit);
    material = &search_.ShapeMaterial(i);
  }

  if (floor && floor_dist < shapes_dist) {
    checker_dist = floor_dist;
    hit = floor_pt;
    N = Vec3f(0.0f, 1.0f, 0.0f);
    // The x offset of 1000 keeps the borders on even x; z truncates
    // toward zero, which gives the double-depth row around z = 0.
    const int ix =
        static_cast<int>(static_cast<double>(floor_pt.x()) * 0.5 + 1000.0);
    const int kz = static_cast<int>(static_cast<double>(floor_pt.z()) * 0.5);
    material = &floor_materials_[(ix + kz) % 2 != 0 ? 1 : 0];
    surface = SurfaceHit();
    surface.dist = floor_dist;
    surface.index = kFloorShape;
  }
  if (shapes_dist > checker_dist) {
    return checker_dist < kFarAway ? material : nullptr;
  }
  return shapes_dist < kFarAway ? material : nullptr;
}

const Material* Render::NearestHit(const Vec3f& orig, const Vec3f& dir,
                                   Vec3f& hit, Vec3f& N) const {
  SurfaceHit surface;
  return NearestHitOf(orig, dir, hit, N, surface);
}

bool Render::FirstHit(const Vec3f& orig, const Vec3f& dir, float& dist,
                      Vec3f& N, uint32_t& shape) const {
  Vec3f hit = Vec3f::Zero(), normal = Vec3f::Zero();
  SurfaceHit surface;
  if (NearestHitOf(orig, dir, hit, normal, surface) == nullptr) return false;
  dist = surface.dist;
  N = normal;
  shape = surface.index;
  return true;
}

// (Kept out of ShadowTest: it never runs for sensible sizes.)
__attribute__((noinline)) bool Render::ShadowedPlainly(
    const Vec3f& orig, const Vec3f& dir, float light_distance) const {
  Vec3f hit, N;
  Material material;
  return SceneIntersect(orig, dir, hit, N, material) &&
         (hit - orig).norm() < light_distance;
}

namespace {

// (hit - orig).norm(), with hit = orig + dir * d in floats, is d up to a
// few roundings of d and of orig's components: within
// d * 2^-20 + (|orig.x| + |orig.y| + |orig.z|) * 2^-22 + 2^-126 of it.
// With sixteen times that margin, a hit at a distance up to `sure` is
// closer than the light and one beyond `beyond` is not: the origin's share
// of the margin.
__attribute__((always_inline)) inline double OriginSlack(const Vec3f& orig) {
  return (std::fabs(static_cast<double>(orig.x())) +
          std::fabs(static_cast<double>(orig.y())) +
          std::fabs(static_cast<double>(orig.z()))) * 0x1p-18 + 0x1p-120;
}

}  // namespace

// (Inlined into Shadowed and the shading loops.)
__attribute__((always_inline)) inline bool Render::ShadowTest(
    const Vec3f& orig, const Vec3f& dir, float light_distance,
    double slack) const {
  if (empty_) return false;
  const double light = light_distance;
  // (Multiplying by 1 - 2^-15 shrinks a positive value more than dividing
  // by 1 + 2^-16 does.)
  const double sure_d = std::min((light - slack) * (1.0 - 0x1p-15),
                                 static_cast<double>(kFarAway) * 0.5);
  const double beyond_d = (light + slack) * (1.0 + 0x1p-15);
  if (!(sure_d < beyond_d) || !(beyond_d < 0x1p100)) {
    // NaN or absurd sizes: the plain question.
    return ShadowedPlainly(orig, dir, light_distance);
  }
  const float sure = static_cast<float>(sure_d);
  const float beyond = static_cast<float>(beyond_d);

  // The rest asks what SceneIntersect asks, in the same floats.
  float floor_dist;
  Vec3f floor_pt;
  const bool floor = settings.show_checkerboard &&
                     CheckerboardHit(orig, dir, floor_dist, floor_pt);
  // The floor, or a shape nearer than it, is the hit.
  if (floor && floor_dist <= sure) return true;
  const float limit = floor && floor_dist < kFarAway ? floor_dist : kNoLimit;
  float shapes_dist = std::numeric_limits<float>::max();
  float d;
  uint32_t i;
  if (search_.NearestOrAnyWithin(orig, dir, std::min(limit, beyond), sure, d,
                                 i)) {
    if (d <= sure) return true;
    shapes_dist = d;  // the nearest shape
  }
  // A nearest shape beyond `beyond` cannot shade the point, nor can the
  // floor behind it; taking the floor instead answers the same.
  Vec3f hit;
  float dist;
  if (floor && floor_dist < shapes_dist) {
    dist = floor_dist;
    hit = floor_pt;
  } else if (shapes_dist < std::numeric_limits<float>::max()) {
    dist = shapes_dist;
    hit = orig + dir * shapes_dist;
  } else {
    return false;
  }
  return dist < kFarAway && (hit - orig).norm() < light_distance;
}

__attribute__((always_inline)) inline bool Render::ShadowTest(
    const Vec3f& orig, const Vec3f& dir, float light_distance) const {
  return ShadowTest(orig, dir, light_distance, OriginSlack(orig));
}

bool Render::Shadowed(const Vec3f& orig, const Vec3f& dir,
                      float light_distance) const {
  return ShadowTest(orig, dir, light_distance);
}

// (Kept out of Shade, whose frame every bounce takes.)
__attribute__((noinline)) int32_t Render::OpenShadowRays(
    const LightSource& source, const LightReach& reach, const Vec3f& point,
    const Vec3f& N, const ShadingKey& key) const {
  const int32_t rays = source.shadow_rays();
  // Each ray starts on the side of the surface it leaves by (OffsetOrigin):
  // the two origins and their slack are the same for all of them.
  const Vec3f below = point - N * kSurfaceOffset;
  const Vec3f above = point + N * kSurfaceOffset;
  const double below_slack = OriginSlack(below);
  const double above_slack = OriginSlack(above);
  int32_t open = 0;
  ShadowRay batch[kShadowBatch];
  for (int32_t first = 0; first < rays; first += kShadowBatch) {
    const int32_t count = std::min(kShadowBatch, rays - first);
    source.ShadowRays(point, reach, key, first, count, batch);
    for (int32_t k = 0; k < count; ++k) {
      const ShadowRay& ray = batch[k];
      const bool inward = LeavesInward(N, ray.dir);
      if (!ShadowTest(inward ? below : above, ray.dir, ray.distance,
                      inward ? below_slack : above_slack)) {
        ++open;
      }
    }
  }
  return open;
}

// (Inlined into both callers: the recursion's own frame stays small.)
__attribute__((always_inline)) inline Vec3f Render::Shade(
    const Vec3f& dir, uint64_t depth, const PixelSample& pixel,
    const Material& material, const Vec3f& point, const Vec3f& N,
    const SurfaceHit& surface) const {
  Vec3f reflect_color = Vec3f::Zero();
  if (material.albedo[2] != 0.0f) {
    const Vec3f reflect_dir = Normalized(Reflect(dir, N));
    reflect_color = CastRay(OffsetOrigin(point, N, reflect_dir), reflect_dir,
                            depth + 1, pixel);
  }
  Vec3f refract_color = Vec3f::Zero();
  if (material.albedo[3] != 0.0f) {
    const Vec3f refract_dir =
        Normalized(Refract(dir, N, material.refractive_index, 1.0f));
    refract_color = CastRay(OffsetOrigin(point, N, refract_dir), refract_dir,
                            depth + 1, pixel);
  }

  // Per channel: a coloured light adds to each in its own measure.
  Vec3f diffuse = Vec3f::Zero();
  Vec3f specular = Vec3f::Zero();
  // (The loop's bounds are read once: the calls in it cannot change them.)
  const ShadingLight* const lights = lights_.data();
  const size_t light_count = lights_.size();
  const float e = material.specular_exponent;
  for (size_t l = 0; l < light_count; ++l) {
    const ShadingLight& light = lights[l];
    // A point light's direction, distance and intensity stay in registers;
    // a light behind the interface fills reach.
    LightReach reach;
    Vec3f light_dir;
    float light_distance;
    const Vec3f* intensity;
    if (light.point) {
      light_dir = Normalized(light.position - point, light_distance);
      intensity = &light.intensity;
    } else {
      if (!light.source->Reach(point, reach)) continue;
      light_dir = reach.dir;
      light_distance = reach.distance;
      intensity = &reach.intensity;
    }
    const float lambert = light_dir.dot(N);
    // The highlight's cosine: the reflected light against the ray, asked
    // only where the highlight is.
    const auto cosine = [&] { return -Reflect(-light_dir, N).dot(dir); };
    // A light behind the surface adds +0 to both sums when its highlight
    // is +0 too, and that leaves them as they are (neither sum is ever -0),
    // lit or not: no need to ask about its shadow.
    const bool facing = lambert > 0.0f;
    float lit_highlight = 0.0f;
    if (!facing) {
      lit_highlight = HighlightOf(cosine(), e);
      if (lit_highlight == 0.0f && intensity->allFinite()) continue;
    }
    // The share of the light's shadow rays that reach it: 1 exactly when
    // none is blocked.
    float lit = 1.0f;
    if (light.point) {
      if (ShadowTest(OffsetOrigin(point, N, light_dir), light_dir,
                     light_distance)) {
        continue;
      }
    } else {
      const int32_t rays = light.source->shadow_rays();
      const int32_t open = OpenShadowRays(
          *light.source, reach, point, N,
          ShadingKey{pixel, depth, static_cast<uint32_t>(l)});
      if (open == 0) continue;
      lit = static_cast<float>(open) / static_cast<float>(rays);
    }
    if (facing) lit_highlight = HighlightOf(cosine(), e);
    const float lambert_term = facing ? lambert : 0.0f;
    const Vec3f& strength = *intensity;
    for (int c = 0; c < 3; ++c) {
      diffuse[c] = (lambert_term * strength[c]) * lit + diffuse[c];
      specular[c] = (lit_highlight * strength[c]) * lit + specular[c];
    }
  }

  const float ambient = settings.ambient_light;
  // Only shapes carry textures, so a textured hit is a shape's.
  Vec3f dc = material.diffuse_color;
  Vec2f st;
  if (material.texture != nullptr &&
      search_.GetShape(surface.index).TexCoords(surface, point, st)) {
    dc = material.texture->Sample(st).cwiseProduct(dc);
  }
  const Vec3f& sc = material.specular_color;
  const float a0 = material.albedo[0], a1 = material.albedo[1],
              a2 = material.albedo[2], a3 = material.albedo[3];
  Vec3f color;
  for (int c = 0; c < 3; ++c) {
    color[c] = ((((diffuse[c] * dc[c]) * a0 + dc[c] * ambient) +
                 (sc[c] * specular[c]) * a1) +
                reflect_color[c] * a2) +
               refract_color[c] * a3;
  }
  return color;
}

Vec3f Render::CastRay(const Vec3f& orig, const Vec3f& dir, uint64_t depth,
                      const PixelSample& pixel) const {
  if (depth == kMaxDepth) return settings.background_color;
  Vec3f point;
  Vec3f N;
  SurfaceHit surface;
  const Material* hit_material = NearestHitOf(orig, dir, point, N, surface);
  if (hit_material == nullptr) return settings.background_color;
  return Shade(dir, depth, pixel, *hit_material, point, N, surface);
}

Vec3f Render::CastCameraRay(const Vec3f& orig, const Vec3f& dir,
                            const PixelSample& pixel, CameraHit& first) const {
  Vec3f point;
  Vec3f N;
  SurfaceHit surface;
  const Material* hit_material = NearestHitOf(orig, dir, point, N, surface);
  first.hit = hit_material != nullptr;
  if (!first.hit) return settings.background_color;
  first.dist = surface.dist;
  first.normal = N;
  first.shape = surface.index;
  return Shade(dir, 0, pixel, *hit_material, point, N, surface);
}

namespace {

// A sample's channel cut to [0, 1] as ChannelByte cuts it: NaN and values
// from 1 on count as 1, values from 0 down as 0.
float ClampChannel(float c) {
  if (!(c < 1.0f)) return 1.0f;
  return c > 0.0f ? c : 0.0f;
}

}  // namespace

bool Render::RenderRow(int32_t row, FilmRowBuffer& out,
                       const std::atomic<bool>* stop) const {
  if (out.needs.centre || out.needs.coverage) {
    return TraceRow<true>(row, out, stop);
  }
  return TraceRow<false>(row, out, stop);
}

template <bool kPasses>
bool Render::TraceRow(int32_t row, FilmRowBuffer& out,
                      const std::atomic<bool>* stop) const {
  const int32_t width = settings.width;
  const int32_t samples = rays.samples_per_pixel();
  const float per_sample = static_cast<float>(samples);
  const Vec3f& origin = rays.origin();
  const bool centre = kPasses && out.needs.centre;
  const bool coverage = kPasses && out.needs.coverage;
  // The passes take what the camera rays meet from the rays the colour
  // traces: one sample per pixel is the centre ray itself, and every
  // sample's first hit is the coverage.
  const bool keep_hits = centre || coverage;
  float* color = out.color.data();
  Vec3f four[4];
  for (int32_t j = 0; j < width; ++j) {
    // A stopped render is thrown away: no more pixels.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    Vec3f c;
    int32_t hits = 0;
    if (samples == 1) {
      if (j % 4 == 0) rays.FourDirections(row, j, four);
      const Vec3f& dir = four[j % 4];
      if (keep_hits) {
        CameraHit first;
        c = CastCameraRay(origin, dir, {row, j, 0}, first);
        if (centre) KeepCentre(first, dir, out, j);
        hits = first.hit ? 1 : 0;
      } else {
        c = CastRay(origin, dir, 0, {row, j, 0});
      }
    } else {
      // Summed in sample order, so every thread count and band gives the
      // same bytes.
      Vec3f sum = Vec3f::Zero();
      for (int32_t s = 0; s < samples; ++s) {
        const Vec3f dir = rays.Direction(row, j, s);
        Vec3f v;
        if (coverage) {
          CameraHit first;
          v = CastCameraRay(origin, dir, {row, j, s}, first);
          if (first.hit) ++hits;
        } else {
          v = CastRay(origin, dir, 0, {row, j, s});
        }
        for (int k = 0; k < 3; ++k) sum[k] = sum[k] + ClampChannel(v[k]);
      }
      for (int k = 0; k < 3; ++k) c[k] = sum[k] / per_sample;
      if (centre) {
        // The pixel's centre is none of its samples: one ray more.
        const Vec3f dir = centre_rays_.Direction(row, j, 0);
        CameraHit first;
        first.hit = FirstHit(origin, dir, first.dist, first.normal,
                             first.shape);
        KeepCentre(first, dir, out, j);
      }
    }
    color[3 * j + 0] = c.x();
    color[3 * j + 1] = c.y();
    color[3 * j + 2] = c.z();
    if (coverage) {
      out.alpha[j] = static_cast<float>(hits) / static_cast<float>(samples);
    }
  }
  return true;
}

void Render::KeepCentre(const CameraHit& first, const Vec3f& dir,
                        FilmRowBuffer& out, int32_t j) {
  if (!first.hit) {
    out.depth[j] = std::numeric_limits<float>::infinity();
    out.normal[j] = Vec3f::Zero();
    out.shape[j] = kNoShape;
    return;
  }
  out.depth[j] = first.dist;
  out.normal[j] = first.normal.dot(dir) > 0.0f ? Vec3f(-first.normal)
                                               : first.normal;
  out.shape[j] = first.shape;
}

bool Render::RenderRow(int32_t row, uint8_t* out,
                       const std::atomic<bool>* stop) const {
  FilmRowBuffer buffer(settings.width, FilmNeeds{});
  if (!RenderRow(row, buffer, stop)) return false;
  ByteFilm(out, settings.width, row).SetRow(row, buffer.view());
  return true;
}

void RenderPixels(const RenderSettings& settings, const Search& search,
                  const RenderOptions& options, Film& film) {
  CheckSize(settings.width, settings.height);
  const int32_t begin = options.row_begin;
  const int32_t end = options.row_end < 0 ? settings.height : options.row_end;
  if (begin < 0 || begin > end || end > settings.height) {
    throw std::invalid_argument(
        "Cannot render rows " + std::to_string(begin) + " to " +
        std::to_string(end) + " of a picture " +
        std::to_string(settings.height) + " rows high");
  }
  const Render render(settings, search);
  const FilmNeeds needs = film.needs();
  ParallelOptions parallel;
  parallel.threads = options.threads;
  parallel.cancel = options.cancel;
  if (options.progress) {
    parallel.progress = [&options, begin, end](int64_t done) {
      options.progress(static_cast<int32_t>(done), end - begin);
    };
  }
  ParallelFor(
      end - begin,
      [&](int64_t i, const std::atomic<bool>& stop) {
        const int32_t row = begin + static_cast<int32_t>(i);
        FilmRowBuffer buffer(settings.width, needs);
        if (!render.RenderRow(row, buffer, &stop)) return;
        film.SetRow(row, buffer.view());
        if (options.row_done) options.row_done(row);
      },
      parallel);
}

void RenderPixels(LoadedScene scene, const RenderOptions& options,
                  Film& film) {
  CheckSize(scene.settings.width, scene.settings.height);
  CheckCamera(scene.settings.camera);
  CheckSamplesPerPixel(scene.settings.samples_per_pixel);
  const std::unique_ptr<Search> search =
      MakeSceneSearch(std::move(scene.shapes), scene.settings, options.search,
                      WorkerCount(options.threads));
  RenderPixels(scene.settings, *search, options, film);
}

void RenderPixels(const RenderSettings& settings, const Search& search,
                  const RenderOptions& options, uint8_t* out) {
  ByteFilm film(out, settings.width, options.row_begin);
  RenderPixels(settings, search, options, film);
}

void RenderPixels(LoadedScene scene, const RenderOptions& options,
                  uint8_t* out) {
  ByteFilm film(out, scene.settings.width, options.row_begin);
  RenderPixels(std::move(scene), options, film);
}

std::unique_ptr<Search> MakeSceneSearch(ShapeList shapes,
                                        const RenderSettings& settings,
                                        SearchKind kind, unsigned threads) {
  const CameraRays rays(settings.camera, settings.width, settings.height, 1);
  // The fixed rule (z made non-negative) is kept exactly wherever it is
  // already the camera's own.
  std::vector<Vec3f> facing;
  if (rays.back() != Vec3f(0.0f, 0.0f, 1.0f)) {
    facing = FacingNormals(shapes, rays.back());
  }
  std::unique_ptr<Search> search;
  if (kind == SearchKind::kPlain) {
    search = MakePlainSearch(std::move(shapes));
  } else {
    search = MakeTreeSearch(std::move(shapes), rays.origin(),
                            settings.show_checkerboard, threads);
  }
  if (facing.empty()) return search;
  return FacingSearch(std::move(search), std::move(facing));
}

namespace {

// Heap bytes a render may spend per row beside its pixels, rounded up
// generously.
constexpr int64_t kRowBookkeepingBytes = 256;

int64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pages) * page_size;
}

}  // namespace

void CheckRenderMemory(int32_t width, int32_t height,
                       int32_t bytes_per_pixel) {
  if (width < 0 || height < 0 ||
      int64_t{width} * 3 > std::numeric_limits<int32_t>::max()) {
    return;
  }
  // In double: rows of many bytes a pixel times 2^31 rows can pass 2^63.
  const double row_bytes = static_cast<double>(width) * bytes_per_pixel;
  const double needed_d = (row_bytes + kRowBookkeepingBytes) * height;
  const int64_t needed = needed_d < 0x1p62 ? static_cast<int64_t>(needed_d)
                                           : int64_t{1} << 62;
  const int64_t available = PhysicalMemoryBytes();
  if (needed > available) {
    throw OutOfMemory("Not enough memory to render a " + std::to_string(width) +
                      "x" + std::to_string(height) + " picture: it needs about " +
                      std::to_string(needed) + " bytes and the machine has " +
                      std::to_string(available));
  }
}

}  // namespace glimra
