// From a loaded scene to pixels: the render settings, the Render that
// shades rays against a search over the shapes, and RenderPixels, which
// turns rows of the picture over to the workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "glimra/camera.h"
#include "glimra/cancel.h"
#include "glimra/film.h"
#include "glimra/light.h"
#include "glimra/light_samples.h"
#include "glimra/light_source.h"
#include "glimra/material.h"
#include "glimra/object_ids.h"
#include "glimra/search.h"
#include "glimra/shapes.h"
#include "glimra/vec.h"

namespace glimra {

// Everything besides the shapes that decides the picture.
struct RenderSettings {
  int32_t width = 0;
  int32_t height = 0;
  Vec3f background_color = Vec3f(50.0f / 255.0f, 180.0f / 255.0f,
                                 205.0f / 255.0f);
  bool show_checkerboard = false;
  // Empty: one light at (-20, 20, 20) of intensity 1.5.
  std::vector<Light> lights;
  // How much of its own colour a surface shows without any light.
  float ambient_light = 0.05f;
  // Where camera rays start and which way they go.
  Camera camera;
  // Camera rays per pixel, 1 to 1024 (see SamplePattern). Each sample's
  // colour is cut to [0, 1] per channel as the byte conversion cuts it,
  // the samples are averaged in single precision, and the average is
  // turned into bytes once. 1 is one ray through the pixel's centre.
  int32_t samples_per_pixel = 1;
};

// A scene ready to render: what LoadScene makes of a scene message.
struct LoadedScene {
  RenderSettings settings;
  ShapeList shapes;
  // The scene-order object of every shape (the object_id pass).
  ObjectIds object_ids;
};

// The highlight a light leaves: pow(s > 0 ? s : 0, e), bit for bit, with
// no call to pow where the answer is sure to be +0 (s not above 0 and
// e > 0, or s^e far below the smallest float).
float Highlight(float s, float e);

class Render {
 public:
  // The search answers for the shapes; it must outlive the Render. Throws
  // std::invalid_argument for a negative size, std::runtime_error for a
  // bad camera, sample count or light (CheckLights).
  Render(RenderSettings settings, const Search& search);
  Render(const Render&) = delete;
  Render& operator=(const Render&) = delete;

  // Nearest hit closer than 1000 among the shapes and, when shown, the
  // checkerboard floor; of shapes at the same distance the earlier one in
  // the list. Use hit, N and material only after a true result.
  bool SceneIntersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit,
                      Vec3f& N, Material& material) const;

  // Whether the hit SceneIntersect finds along the ray lies closer than
  // light_distance, measured as (hit - orig).norm(): the shadow test. The
  // same answer, found sooner: any hit clearly closer ends the search, and
  // shapes clearly beyond the light are not searched.
  bool Shadowed(const Vec3f& orig, const Vec3f& dir,
                float light_distance) const;

  // Colour seen along a ray: Whitted shading with shadows, reflection and
  // refraction up to depth 5. Not clamped. pixel names the camera sample
  // the ray belongs to; it picks the shadow rays of sized lights.
  Vec3f CastRay(const Vec3f& orig, const Vec3f& dir, uint64_t depth,
                const PixelSample& pixel = {}) const;

  // What the ray first meets, as SceneIntersect finds it: its distance
  // along dir (of unit length), the shading normal there, and the shape's
  // index in the search (kFloorShape for the floor). False, setting
  // nothing, when the ray meets nothing.
  bool FirstHit(const Vec3f& orig, const Vec3f& dir, float& dist, Vec3f& N,
                uint32_t& shape) const;

  // Traces picture row `row` into out: its colours, and what out.needs
  // asks for besides. Returns false, leaving the row unfinished, when stop
  // became true on the way.
  bool RenderRow(int32_t row, FilmRowBuffer& out,
                 const std::atomic<bool>* stop = nullptr) const;

  // The same, as the width * 3 bytes of the 8-bit picture (ByteFilm).
  bool RenderRow(int32_t row, uint8_t* out,
                 const std::atomic<bool>* stop = nullptr) const;

  // A light of the scene as the shading asks it. A plain point light (no
  // radius, no beam), the commonest, is shaded from its position and
  // intensity here without a call through the interface.
  struct ShadingLight {
    std::unique_ptr<LightSource> source;
    bool point = false;
    Vec3f position;
    Vec3f intensity;  // per channel
  };

  // The settings, with the default light filled in when there was none.
  const RenderSettings settings;
  // The camera rays of the picture.
  const CameraRays rays;

 private:
  // SceneIntersect without copying the material: the hit's material, or
  // nullptr when nothing is hit.
  const Material* NearestHit(const Vec3f& orig, const Vec3f& dir, Vec3f& hit,
                             Vec3f& N) const;
  // Shadowed, inlined where the shading asks it; the second form is given
  // the origin's slack (OriginSlack), shared by rays from one origin.
  bool ShadowTest(const Vec3f& orig, const Vec3f& dir,
                  float light_distance) const;
  bool ShadowTest(const Vec3f& orig, const Vec3f& dir, float light_distance,
                  double slack) const;
  // Shadowed for NaN or absurd distances: SceneIntersect's own answer.
  bool ShadowedPlainly(const Vec3f& orig, const Vec3f& dir,
                       float light_distance) const;
  // RenderRow, for a film that asks for passes or one that does not.
  template <bool kPasses>
  bool TraceRow(int32_t row, FilmRowBuffer& out,
                const std::atomic<bool>* stop) const;
  // What a camera ray met first, as FirstHit tells it.
  struct CameraHit {
    bool hit = false;
    float dist = 0.0f;
    Vec3f normal = Vec3f::Zero();
    uint32_t shape = kNoShape;
  };
  // CastRay at depth 0, also telling what the ray met first.
  Vec3f CastCameraRay(const Vec3f& orig, const Vec3f& dir,
                      const PixelSample& pixel, CameraHit& first) const;
  // CastRay's colour for the hit NearestHitOf found along dir.
  Vec3f Shade(const Vec3f& dir, uint64_t depth, const PixelSample& pixel,
              const Material& material, const Vec3f& point, const Vec3f& N,
              const SurfaceHit& surface) const;
  // How many of a sized light's shadow rays from point (normal N) reach
  // it: none blocked by the scene.
  int32_t OpenShadowRays(const LightSource& source, const LightReach& reach,
                         const Vec3f& point, const Vec3f& N,
                         const ShadingKey& key) const;
  // Pixel j's centre passes from what its centre ray (direction dir) met:
  // the normal turned towards the camera.
  static void KeepCentre(const CameraHit& first, const Vec3f& dir,
                         FilmRowBuffer& out, int32_t j);
  // NearestHit, also telling the hit's distance and shape (kFloorShape) as
  // a surface-hit record: a shape's hit is described where its shading
  // needs it (a texture, or a shading normal of its own).
  const Material* NearestHitOf(const Vec3f& orig, const Vec3f& dir,
                               Vec3f& hit, Vec3f& N,
                               SurfaceHit& surface) const;
  // The centre of every pixel's footprint, for the passes of a render of
  // several samples per pixel.
  const CameraRays centre_rays_;

  const Search& search_;
  // settings.lights, as the shading asks them.
  std::vector<ShadingLight> lights_;
  // Neither shapes nor the floor: every ray sees the background.
  const bool empty_;
  // The checkerboard's two squares: [1] where (ix + kz) is odd.
  Material floor_materials_[2];
};

enum class SearchKind { kTree, kPlain };

struct RenderOptions {
  // Workers; 0 = one per hardware thread.
  unsigned threads = 0;
  // The band of rows [row_begin, row_end) to render; -1 = the height.
  int32_t row_begin = 0;
  int32_t row_end = -1;
  SearchKind search = SearchKind::kTree;
  // Asked on the calling thread about every 10 ms and once at the end;
  // true stops the render (see ParallelFor).
  CancelCheck cancel;
  // Rows of the band finished so far and the rows in the band, on the
  // calling thread: about every 0.1 s while it changes, and once at the end.
  std::function<void(int32_t done, int32_t total)> progress;
  // Called on the worker that finished picture row `row`; not for rows a
  // stop cut short.
  std::function<void(int32_t row)> row_done;
};

// Renders the band into film, row by row; each row goes to film.SetRow
// before options.row_done hears of it. Throws RenderCancelled when cancel answered true, the
// failure of the lowest failed row otherwise (after every row has ended),
// std::invalid_argument for a negative size or a band outside the picture,
// OutOfMemory when the search cannot be built. Prints nothing and reads no
// process-wide state.
void RenderPixels(LoadedScene scene, const RenderOptions& options,
                  Film& film);

// The same over a search built already (options.search is not used); build
// it with MakeSceneSearch.
void RenderPixels(const RenderSettings& settings, const Search& search,
                  const RenderOptions& options, Film& film);

// Both into the 8-bit picture at out: (row_end - row_begin) rows of
// width * 3 bytes, top row first (ByteFilm).
void RenderPixels(LoadedScene scene, const RenderOptions& options,
                  uint8_t* out);
void RenderPixels(const RenderSettings& settings, const Search& search,
                  const RenderOptions& options, uint8_t* out);

// The search RenderPixels renders the shapes through: the plain list or the
// tree (built for rays from the camera's position, using up to threads
// workers), and for a camera that does not look along -z, flat shapes
// shaded facing it (FacingSearch).
std::unique_ptr<Search> MakeSceneSearch(ShapeList shapes,
                                        const RenderSettings& settings,
                                        SearchKind kind, unsigned threads);

// Refuses, with OutOfMemory, a render of width x height whose picture
// (bytes_per_pixel a pixel: 3 for 8-bit colour) and per-row bookkeeping
// together need more memory than the machine has: such a render could only
// end with the system killing the process. Sizes that the frame buffer
// refuses anyway (negative, or rows too wide) pass.
void CheckRenderMemory(int32_t width, int32_t height,
                       int32_t bytes_per_pixel = 3);

// Colour channel to byte: truncation below 255, 255 from there on (NaN
// included), 0 for negative values.
inline unsigned char ChannelByte(float c) {
  const float v = c * 255.0f;
  if (!(v < 255.0f)) return 255;
  if (v <= 0.0f) return 0;
  return static_cast<unsigned char>(static_cast<int>(v));
}

}  // namespace glimra
