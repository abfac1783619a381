#include "torus_mesh.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace glimra_bench {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kMajor = 2.2;  // radius of the big circle
constexpr double kMinor = 0.9;  // radius of the tube
constexpr double kTilt = 1.0;   // radians about x, so the hole shows
}  // namespace

TorusGrid GridFor(int64_t target_triangles) {
  // Cells roughly square on the surface: around / across = major / minor.
  const double cells = static_cast<double>(target_triangles) / 2.0;
  const double ratio = kMajor / kMinor;
  TorusGrid grid;
  grid.across = static_cast<int32_t>(std::lround(std::sqrt(cells / ratio)));
  if (grid.across < 3) grid.across = 3;
  grid.around = static_cast<int32_t>(std::lround(cells / grid.across));
  if (grid.around < 3) grid.around = 3;
  return grid;
}

std::string TorusHeader(const TorusGrid& grid, bool texture_coords) {
  return std::string(texture_coords ? "# rippled torus with texture "
                                      "coordinates, "
                                    : "# rippled torus, ") +
         std::to_string(grid.Triangles()) + " triangles";
}

void WriteTorusObj(const std::string& path, const TorusGrid& grid,
                   bool texture_coords) {
  std::string text;
  text.reserve(static_cast<size_t>(grid.Triangles()) *
               (texture_coords ? 80 : 40));
  text += TorusHeader(grid, texture_coords) + "\n";
  char buffer[64];
  auto put = [&](double value) {
    // Shortest text that reads back to the same float.
    auto r = std::to_chars(buffer, buffer + sizeof buffer,
                           static_cast<float>(value));
    text.append(buffer, r.ptr);
  };
  const double ct = std::cos(kTilt), st = std::sin(kTilt);
  for (int32_t i = 0; i < grid.around; ++i) {
    const double a = 2.0 * kPi * i / grid.around;
    for (int32_t j = 0; j < grid.across; ++j) {
      const double b = 2.0 * kPi * j / grid.across;
      // Ripples along both circles keep the surface from being a plain
      // body of revolution.
      const double minor =
          kMinor * (1.0 + 0.08 * std::sin(7.0 * a) * std::cos(3.0 * b));
      const double ring = kMajor + minor * std::cos(b);
      const double x = ring * std::cos(a);
      const double y = ring * std::sin(a);
      const double z = minor * std::sin(b);
      text += "v ";
      put(x);
      text += ' ';
      put(y * ct - z * st);
      text += ' ';
      put(y * st + z * ct);
      text += '\n';
    }
  }
  // Texture coordinates on a grid one wider each way than the vertices',
  // so the faces along the seams run on to 8 and 2 instead of back to 0.
  if (texture_coords) {
    for (int32_t i = 0; i <= grid.around; ++i) {
      for (int32_t j = 0; j <= grid.across; ++j) {
        text += "vt ";
        put(8.0 * i / grid.around);
        text += ' ';
        put(2.0 * j / grid.across);
        text += '\n';
      }
    }
  }
  auto vertex = [&](int32_t i, int32_t j) {
    return int64_t{i % grid.around} * grid.across + j % grid.across + 1;
  };
  auto corner = [&](int32_t i, int32_t j) {
    std::string c = std::to_string(vertex(i, j));
    if (texture_coords) {
      c += '/' + std::to_string(int64_t{i} * (grid.across + 1) + j + 1);
    }
    return c;
  };
  for (int32_t i = 0; i < grid.around; ++i) {
    for (int32_t j = 0; j < grid.across; ++j) {
      const std::string a = corner(i, j), b = corner(i + 1, j),
                        c = corner(i + 1, j + 1), d = corner(i, j + 1);
      text += "f " + a + ' ' + b + ' ' + c + '\n';
      text += "f " + a + ' ' + c + ' ' + d + '\n';
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("Cannot write mesh " + path + ": " +
                             std::strerror(errno));
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) ==
                  text.size();
  if (std::fclose(file) != 0 || !ok) {
    throw std::runtime_error("Cannot write mesh " + path + ": " +
                             std::strerror(errno));
  }
}

}  // namespace glimra_bench
