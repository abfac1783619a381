// The tree search alone on a mesh, side by side with the peers' ray
// program: the default camera's 640x480 rays and one shadow ray per hit
// toward the default light, asked as the render asks them, with rows
// handed out one at a time to the threads. Prints its figures in that
// program's lines, so the two compare line by line.
//
//   glimra_tree_rays MESH.obj [--threads N] [--iters K]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glimra/bvh.h"
#include "glimra/camera.h"
#include "glimra/intersect.h"
#include "glimra/material.h"
#include "glimra/obj_loader.h"
#include "glimra/render.h"
#include "glimra/search.h"
#include "glimra/vec.h"

namespace {

using Clock = std::chrono::steady_clock;
using glimra::Vec3f;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const Vec3f kLight(-20.0f, 20.0f, 20.0f);

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double CpuMs() {  // the whole process, every thread
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: glimra_tree_rays MESH.obj [--threads N] [--iters K]\n");
  std::exit(2);
}

// The render's shadow question for a point light (Render::Shadowed, with
// no floor), from the same origin off the surface as the shading takes.
bool Shadowed(const glimra::Render& render, const Vec3f& point,
              const Vec3f& normal) {
  float light_distance;
  const Vec3f dir = glimra::Normalized(kLight - point, light_distance);
  const Vec3f orig = dir.dot(normal) < 0.0f
                         ? Vec3f(point - normal * glimra::kSurfaceOffset)
                         : Vec3f(point + normal * glimra::kSurfaceOffset);
  return render.Shadowed(orig, dir, light_distance);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  int iters = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--iters" && i + 1 < argc) {
      iters = std::atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = a;
    } else {
      Usage();
    }
  }
  if (path.empty()) Usage();
  threads = std::max(threads, 1);
  iters = std::max(iters, 1);

  try {
    const auto t0 = Clock::now();
    glimra::ObjMesh mesh;
    glimra::LoadObj(mesh, path, Vec3f::Zero(), glimra::Material());
    // Triangles first, then the rectangles, as the scene loader lists them.
    glimra::ShapeList shapes;
    shapes.reserve(mesh.triangles.size() + mesh.rectangles.size());
    for (const auto& t : mesh.triangles) {
      shapes.push_back(std::make_unique<glimra::Triangle>(t));
    }
    for (const auto& r : mesh.rectangles) {
      shapes.push_back(std::make_unique<glimra::Rectangle>(r));
    }
    const size_t triangles = mesh.triangles.size();
    const size_t rectangles = mesh.rectangles.size();
    const auto t1 = Clock::now();

    const glimra::Camera camera;  // at the origin, looking down -z
    glimra::TreeSearch search(std::move(shapes), camera.position, false,
                              static_cast<unsigned>(threads));
    const auto t2 = Clock::now();
    const glimra::CameraRays rays(camera, kWidth, kHeight, 1);
    glimra::RenderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.camera = camera;
    const glimra::Render render(settings, search);

    std::vector<double> trace_ms, trace_cpu_ms;
    uint64_t hits = 0, shadowed = 0;
    for (int it = 0; it < iters; ++it) {
      std::atomic<int> next_row{0};
      std::atomic<uint64_t> hit_count{0}, shadow_count{0};
      auto worker = [&] {
        uint64_t my_hits = 0, my_shadowed = 0;
        for (;;) {
          const int i = next_row.fetch_add(1, std::memory_order_relaxed);
          if (i >= kHeight) break;
          // Four directions at a time, as the render makes camera rays.
          Vec3f dirs[4];
          for (int j = 0; j < kWidth; ++j) {
            if (j % 4 == 0) rays.FourDirections(i, j, dirs);
            const Vec3f& dir = dirs[j % 4];
            float d;
            uint32_t index;
            if (!search.Nearest(rays.origin(), dir, glimra::kFarAway, d,
                                index)) {
              continue;
            }
            ++my_hits;
            const Vec3f point = rays.origin() + dir * d;
            my_shadowed += Shadowed(render, point, search.Normal(index, point));
          }
        }
        hit_count += my_hits;
        shadow_count += my_shadowed;
      };
      const double c0 = CpuMs();
      const auto s0 = Clock::now();
      std::vector<std::thread> pool;
      for (int k = 0; k < threads; ++k) pool.emplace_back(worker);
      for (auto& th : pool) th.join();
      const auto s1 = Clock::now();
      trace_cpu_ms.push_back(CpuMs() - c0);
      trace_ms.push_back(Ms(s1 - s0));
      hits = hit_count.load();
      shadowed = shadow_count.load();
    }

    const double median = Median(trace_ms);
    const double cpu_median = Median(trace_cpu_ms);
    const uint64_t primary = uint64_t{kWidth} * kHeight;
    const uint64_t total = primary + hits;  // one shadow ray per hit
    const glimra::TreeStats& stats = search.stats();
    std::printf(
        "mesh %s: %zu triangle faces + %zu quad faces; tree: %zu nodes, "
        "%zu wide nodes, %zu packs, depth %d\n",
        path.c_str(), triangles, rectangles, stats.nodes, stats.wide_nodes,
        stats.packs, stats.depth);
    std::printf("picture %dx%d, threads %d, iterations %d\n", kWidth, kHeight,
                threads, iters);
    std::printf("load_ms %.2f\n", Ms(t1 - t0));
    std::printf("build_ms %.2f\n", Ms(t2 - t1));
    std::printf("trace_ms_median %.2f\n", median);
    std::printf("trace_ms_min %.2f\n",
                *std::min_element(trace_ms.begin(), trace_ms.end()));
    std::printf("trace_cpu_ms_median %.2f\n", cpu_median);
    std::printf("primary_rays %llu hits %llu shadow_rays %llu shadowed %llu\n",
                static_cast<unsigned long long>(primary),
                static_cast<unsigned long long>(hits),
                static_cast<unsigned long long>(hits),
                static_cast<unsigned long long>(shadowed));
    std::printf("mrays_per_s %.2f\n", total / (median * 1e-3) / 1e6);
    std::printf("mrays_per_cpu_s %.2f\n", total / (cpu_median * 1e-3) / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glimra_tree_rays: %s\n", e.what());
    return 1;
  }
  return 0;
}
