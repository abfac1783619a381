#include "glimra/render.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <thread>

#include "glimra/out_of_memory.h"
#include "glimra/thread_pool.h"

namespace glimra {

namespace {
constexpr float kFarAway = 1000.0f;
constexpr float kSurfaceOffset = 0.001f;
constexpr uint64_t kMaxDepth = 5;
}  // namespace

Render::Render(int32_t width_in, int32_t height_in, const Vec3f& camera_in,
               std::vector<Light> lights_in)
    : frame_buffer(width_in, height_in),
      background_color(50.0f / 255.0f, 180.0f / 255.0f, 205.0f / 255.0f),
      fov(1.0471976f),
      camera(camera_in),
      lights(std::move(lights_in)),
      width(frame_buffer.width),
      height(frame_buffer.height) {
  if (lights.empty()) lights.push_back({Vec3f(-20.0f, 20.0f, 20.0f), 1.5f});
}

namespace {

// Calls finished threads made; each thread adds its own count as it ends.
std::atomic<uint64_t> finished_queries{0};
struct QueryCounter {
  uint64_t count = 0;
  ~QueryCounter() { finished_queries += count; }
};
thread_local QueryCounter query_counter;

// Where the ray meets the floor: the part of y = -1 with |x| < 20 and
// -30 < z < 30, not for rays (nearly) parallel to it.
bool CheckerboardHit(const Vec3f& orig, const Vec3f& dir, float& d,
                     Vec3f& pt) {
  if (!(std::fabs(static_cast<double>(dir.y())) > 0.001)) return false;
  d = -(orig.y() + 1.0f) / dir.y();
  pt = orig + dir * d;
  return d > 0.0f && std::fabs(pt.x()) < 20.0f && pt.z() < 30.0f &&
         pt.z() > -30.0f;
}

}  // namespace

uint64_t SceneQueryCount() {
  return finished_queries.load() + query_counter.count;
}

void Render::BuildBvh() { bvh.Build(shapes, camera, show_checkerboard); }

bool Render::SceneIntersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit,
                            Vec3f& N, Material& material) const {
  if (shapes.empty() && !show_checkerboard) return false;
  ++query_counter.count;
  float shapes_dist = std::numeric_limits<float>::max();
  float checker_dist = std::numeric_limits<float>::max();
  float floor_dist = 0.0f;
  Vec3f floor_pt;
  const bool floor =
      show_checkerboard && CheckerboardHit(orig, dir, floor_dist, floor_pt);

  bool searched = false;
  if (!use_plain_search && bvh.BuiltFor(shapes)) {
    // A shape beyond a floor closer than 1000 cannot be the answer; one
    // exactly as far as the floor still is. Without such a floor the
    // nearest shape at any distance fills the outputs, as below.
    const float limit = floor && floor_dist < kFarAway
                            ? floor_dist
                            : std::numeric_limits<float>::max();
    float d;
    uint32_t i;
    switch (bvh.Nearest(shapes, orig, dir, limit, d, i)) {
      case Bvh::Answer::kHit:
        shapes_dist = d;
        hit = orig + dir * d;
        N = bvh.Normal(shapes, i, hit);
        material = bvh.ShapeMaterial(shapes, i);
        searched = true;
        break;
      case Bvh::Answer::kMiss:
        searched = true;
        break;
      case Bvh::Answer::kCannotAnswer:
        break;
    }
  }
  if (!searched) {
    for (const auto& shape : shapes) {
      float d;
      if (shape->RayIntersect(orig, dir, d) && d < shapes_dist) {
        shapes_dist = d;
        hit = orig + dir * d;
        N = shape->GetNormal(hit);
        material = shape->material;
      }
    }
  }

  if (floor && floor_dist < shapes_dist) {
    checker_dist = floor_dist;
    hit = floor_pt;
    N = Vec3f(0.0f, 1.0f, 0.0f);
    material = Presets()[Scene::chessboard];
    // The x offset of 1000 keeps the borders on even x; z truncates
    // toward zero, which gives the double-depth row around z = 0.
    const int i =
        static_cast<int>(static_cast<double>(floor_pt.x()) * 0.5 + 1000.0);
    const int k = static_cast<int>(static_cast<double>(floor_pt.z()) * 0.5);
    material.diffuse_color = (i + k) % 2 != 0 ? Vec3f(0.3f, 0.3f, 0.3f)
                                              : Vec3f(0.3f, 0.2f, 0.1f);
  }
  if (shapes_dist > checker_dist) return checker_dist < kFarAway;
  return shapes_dist < kFarAway;
}

namespace {

// How often a waiting render asks whether to stop: well inside the half
// second in which an interrupt should take effect, and rare enough to cost
// nothing.
constexpr std::chrono::milliseconds kCancelPoll(10);

// Waits for every row, asking cancel_requested every kCancelPoll and once
// at the end; returns true as soon as it answers true.
bool WaitUnlessCancelled(std::vector<std::future<void>>& rows,
                         const CancelCheck& cancel_requested) {
  using Clock = std::chrono::steady_clock;
  auto next_check = Clock::now() + kCancelPoll;
  for (auto& row : rows) {
    for (;;) {
      const bool done =
          row.wait_until(next_check) == std::future_status::ready;
      if (Clock::now() >= next_check) {
        if (cancel_requested()) return true;
        next_check = Clock::now() + kCancelPoll;
      }
      if (done) break;
    }
  }
  return cancel_requested();
}

// Heap bytes the driver spends on one row beside its pixels: the queued
// task with its shared state and the kept future, rounded up generously.
constexpr int64_t kRowTaskBytes = 256;

int64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pages) * page_size;
}

// Start of a secondary ray: off the surface to the side the ray leaves on.
Vec3f OffsetOrigin(const Vec3f& point, const Vec3f& N, const Vec3f& dir) {
  if (dir.dot(N) < 0.0f) return point - N * kSurfaceOffset;
  return point + N * kSurfaceOffset;
}
}  // namespace

Vec3f Render::CastRay(const Vec3f& orig, const Vec3f& dir,
                      uint64_t depth) const {
  Vec3f point = Vec3f::Zero();
  Vec3f N = Vec3f::Zero();
  Material material;
  if (depth == kMaxDepth || !SceneIntersect(orig, dir, point, N, material)) {
    return background_color;
  }

  const Vec3f reflect_dir = Reflect(dir, N).normalized();
  const Vec3f refract_dir =
      Refract(dir, N, material.refractive_index, 1.0f).normalized();
  const Vec3f reflect_orig = OffsetOrigin(point, N, reflect_dir);
  const Vec3f refract_orig = OffsetOrigin(point, N, refract_dir);

  Vec3f reflect_color = Vec3f::Zero();
  if (material.albedo[2] != 0.0f) {
    reflect_color = CastRay(reflect_orig, reflect_dir, depth + 1);
  }
  Vec3f refract_color = Vec3f::Zero();
  if (material.albedo[3] != 0.0f) {
    refract_color = CastRay(refract_orig, refract_dir, depth + 1);
  }

  float diffuse = 0.0f;
  float specular = 0.0f;
  for (const Light& light : lights) {
    const Vec3f light_dir = (light.position - point).normalized();
    const float light_distance = (light.position - point).norm();
    const Vec3f shadow_orig = OffsetOrigin(point, N, light_dir);
    Vec3f shadow_pt, shadow_N;
    Material shadow_material;
    if (SceneIntersect(shadow_orig, light_dir, shadow_pt, shadow_N,
                       shadow_material) &&
        (shadow_pt - shadow_orig).norm() < light_distance) {
      continue;
    }
    const float lambert = light_dir.dot(N);
    diffuse = (lambert > 0.0f ? lambert : 0.0f) * light.intensity + diffuse;
    const Vec3f r = Reflect(-light_dir, N);
    const float s = -r.dot(dir);
    specular = std::pow(s > 0.0f ? s : 0.0f, material.specular_exponent) *
                   light.intensity +
               specular;
  }

  const Vec3f& dc = material.diffuse_color;
  const Vec3f& sc = material.specular_color;
  const float a0 = material.albedo[0], a1 = material.albedo[1],
              a2 = material.albedo[2], a3 = material.albedo[3];
  Vec3f color;
  for (int c = 0; c < 3; ++c) {
    color[c] = ((((diffuse * dc[c]) * a0 + dc[c] * AmbientLight) +
                 (sc[c] * specular) * a1) +
                reflect_color[c] * a2) +
               refract_color[c] * a3;
  }
  return color;
}

void Render::RenderRows(const int32_t& start_row, const int32_t& row_count) {
  const double t = std::tan(static_cast<double>(fov) * 0.5);
  const float dir_z = static_cast<float>(-height / (t + t));
  const float half_height = static_cast<float>(height) * 0.5f;
  const float half_width = static_cast<float>(width) * 0.5f;
  for (int32_t i = start_row; i < start_row + row_count; ++i) {
    const float dir_y = half_height - (static_cast<float>(i) + 0.5f);
    unsigned char* row =
        frame_buffer.image.data() + static_cast<size_t>(i) * frame_buffer.image.cols();
    for (int32_t j = 0; j < width; ++j) {
      // A stopped render is thrown away: no more pixels, no progress bar.
      if (cancelled.load(std::memory_order_relaxed)) return;
      const float dir_x = (static_cast<float>(j) + 0.5f) - half_width;
      const Vec3f dir = Vec3f(dir_x, dir_y, dir_z).normalized();
      const Vec3f c = CastRay(camera, dir, 0);
      row[3 * j + 0] = ChannelByte(c.x());
      row[3 * j + 1] = ChannelByte(c.y());
      row[3 * j + 2] = ChannelByte(c.z());
    }
  }
  if (start_row % 20 == 0) {
    std::lock_guard<std::mutex> lock(mutex);
    const float f = static_cast<float>(start_row) / static_cast<float>(height);
    const int p = static_cast<int>(f * 30.0f);
    std::string bar = "[";
    for (int k = 0; k < 30; ++k) bar += k < p ? '=' : (k == p ? '>' : ' ');
    std::cout << bar << "] "
              << static_cast<int>(static_cast<double>(f) * 100.0) << " %\r";
    std::cout.flush();
  }
}

void Render::RenderSceneMultiThread(ShapeList shapes_in,
                                    const CancelCheck& cancel_requested) {
  for (auto& shape : shapes_in) shapes.push_back(std::move(shape));
  cancelled.store(false);
  if (!use_plain_search && !bvh.BuiltFor(shapes)) BuildBvh();
  std::vector<std::future<void>> rows;
  // Every task reads this by reference until the pool's destructor has
  // waited for it, so it must be declared before the pool: locals die in
  // reverse order, and the pool's destructor runs after it otherwise.
  const int32_t rows_per_task = 1;
  bool stopped = false;
  {
    ThreadPool pool;
    unsigned long thread_count = std::thread::hardware_concurrency();
    if (thread_count == 0) thread_count = 1;  // unknown: still render
    rows.reserve(static_cast<size_t>(height));
    for (int32_t row = 0; row < height; ++row) {
      rows.push_back(pool.submit([row, &rows_per_task, this] {
        if (cancelled.load(std::memory_order_relaxed)) return;  // dropped
        RenderRows(row, rows_per_task);
      }));
    }
    pool.start(thread_count);
    if (cancel_requested) {
      try {
        stopped = WaitUnlessCancelled(rows, cancel_requested);
      } catch (...) {
        cancelled.store(true);
        throw;  // the pool's destructor joins the workers first
      }
      if (stopped) cancelled.store(true);
    }
  }  // the pool's destructor waits for every row
  if (stopped) throw RenderCancelled();
  for (auto& row : rows) row.get();  // the first failure leaves here
}

void CheckRenderMemory(int32_t width, int32_t height) {
  const int64_t row_bytes = int64_t{width} * 3;
  if (width < 0 || height < 0 ||
      row_bytes > std::numeric_limits<int32_t>::max()) {
    return;
  }
  // At most 2^31 rows of at most 2^31 + 256 bytes: no overflow.
  const int64_t needed = (row_bytes + kRowTaskBytes) * height;
  const int64_t available = PhysicalMemoryBytes();
  if (needed > available) {
    throw OutOfMemory("Not enough memory to render a " + std::to_string(width) +
                      "x" + std::to_string(height) + " picture: it needs about " +
                      std::to_string(needed) + " bytes and the machine has " +
                      std::to_string(available));
  }
}

void Render::SaveImage(std::string file_name) const {
  frame_buffer.WritePng(std::move(file_name));
}

}  // namespace glimra
