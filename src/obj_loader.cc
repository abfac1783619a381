#include "glimra/obj_loader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "glimra/file_io.h"
#include "glimra/parallel.h"

namespace glimra {

namespace {

// ' ', and '\t' '\n' '\v' '\f' '\r', which follow each other.
bool IsSpace(char c) {
  return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(const char*& pos, const char* end) {
  while (pos < end && IsSpace(*pos)) ++pos;
}

// A plain decimal's digits, the point left out, as an integer; exact
// while that integer is at most 2^24 with at most ten digits after the
// point and no exponent (as mesh files write coordinates: "-2.250240").
// The integer and the power of ten are then exact floats, so one division
// rounds the value correctly, as from_chars would.
struct ShortDecimal {
  uint32_t digits = 0;
  int after_point = 0;
  bool exact = true;
  float Value(bool negative) const {
    static constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                             1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    const float v = static_cast<float>(digits) / kPowersOfTen[after_point];
    return negative ? -v : v;
  }
};

// The text a formatted float extraction collects: sign, digits, one decimal
// point, then an exponent mark (only after a digit) with its own sign and
// digits. Returns the end of that text, with its digits gathered in
// decimal.
const char* ScanFloatText(const char* pos, const char* end, ShortDecimal& decimal) {
  if (pos < end && (*pos == '+' || *pos == '-')) ++pos;
  bool mantissa = false, dot = false;
  while (pos < end) {
    if (IsDigit(*pos)) {
      mantissa = true;
      // Wraps only after exact is false for good.
      decimal.digits = decimal.digits * 10 + static_cast<uint32_t>(*pos - '0');
      decimal.exact &= decimal.digits <= (1u << 24);
      decimal.after_point += dot;
      ++pos;
    } else if (*pos == '.' && !dot) {
      dot = true;
      ++pos;
    } else {
      break;
    }
  }
  decimal.exact &= mantissa && decimal.after_point <= 10;
  if (pos < end && mantissa && (*pos == 'e' || *pos == 'E')) {
    decimal.exact = false;
    ++pos;
    if (pos < end && (*pos == '+' || *pos == '-')) ++pos;
    while (pos < end && IsDigit(*pos)) ++pos;
  }
  return pos;
}

// strtof on the collected text, judged as the stream judges it: all of the
// text must convert, and an overflow to infinity is a failure.
bool SlowConvert(const char* first, const char* last, float& value) {
  std::string text(first, last);
  char* stop = nullptr;
  const float v = std::strtof(text.c_str(), &stop);
  if (stop == text.c_str() || *stop != '\0') return false;
  if (std::isinf(v)) return false;
  value = v;
  return true;
}

}  // namespace

bool ReadStreamFloat(const char*& pos, const char* end, float& value) {
  SkipSpace(pos, end);
  const char* first = pos;
  ShortDecimal decimal;
  const char* last = ScanFloatText(pos, end, decimal);
  pos = last;
  if (first == last) return false;
  if (decimal.exact) {
    value = decimal.Value(*first == '-');
    return true;
  }
  const char* num = first;
  if (*num == '+') ++num;  // from_chars takes no plus sign
  auto result = std::from_chars(num, last, value, std::chars_format::general);
  if (result.ec == std::errc() && result.ptr == last) return true;
  return SlowConvert(first, last, value);
}

bool ReadStreamInt(const char*& pos, const char* end, int64_t& value) {
  SkipSpace(pos, end);
  const char* p = pos;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  // Saturate far beyond any 32-bit value: callers only test the range.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t v = 0;
  while (p < end && IsDigit(*p)) {
    if (v < kCap) v = v * 10 + (*p - '0');
    ++p;
  }
  pos = p;
  if (p == digits) return false;
  value = negative ? -v : v;
  return true;
}

namespace {

struct PendingFace {
  size_t line;
  std::vector<int64_t> indices;  // 0-based, negatives already resolved
};

[[noreturn]] void LineError(const std::string& file_name, size_t line,
                            const std::string& what) {
  throw std::runtime_error(file_name + ":" + std::to_string(line) + ": " +
                           what);
}

}  // namespace

void LoadObj(ObjMesh& mesh, const std::string& file_name,
             const Vec3f& translation, const Material& material,
             const CancelCheck& cancel) {
  MeshPlacement placement;
  placement.translation = translation;
  LoadObj(mesh, file_name, placement, material, cancel);
}

void LoadObj(ObjMesh& mesh, const std::string& file_name,
             const MeshPlacement& placement, const Material& material,
             const CancelCheck& cancel) {
  LoadObj(mesh, file_name, placement, material, ObjSurfaceOptions{}, cancel);
}

namespace {

// A corner's texture or normal index: 1-based, or negative counting back
// from the last line of its kind read so far; -1 when the corner names
// none. Returns false for 0 and indices before the first line.
bool ResolveIndex(int64_t index, size_t read_so_far, int64_t& resolved) {
  if (index == 0) return false;
  resolved = index < 0 ? index + static_cast<int64_t>(read_so_far) : index - 1;
  return resolved >= 0 && resolved <= std::numeric_limits<int32_t>::max();
}

// Angle-weighted vertex normals of the placed mesh: every face adds its
// unit normal, times its angle at the corner, to each of its vertices.
std::vector<Vec3f> VertexNormals(
    const std::vector<Vec3f>& placed,
    const BigVector<std::array<int32_t, 3>>& tri_faces,
    const BigVector<std::array<int32_t, 4>>& quad_faces) {
  std::vector<Eigen::Vector3d> sum(placed.size(), Eigen::Vector3d::Zero());
  auto add = [&](const int32_t* corner, int count) {
    Eigen::Vector3d p[4];
    for (int k = 0; k < count; ++k) p[k] = placed[corner[k]].cast<double>();
    const Eigen::Vector3d n =
        count == 3 ? (p[1] - p[0]).cross(p[2] - p[0])
                   : (p[2] - p[0]).cross(p[3] - p[1]);
    const double length = n.norm();
    if (!(length > 0.0) || !std::isfinite(length)) return;
    for (int k = 0; k < count; ++k) {
      const Eigen::Vector3d a = p[(k + 1) % count] - p[k];
      const Eigen::Vector3d b = p[(k + count - 1) % count] - p[k];
      const double la = a.norm(), lb = b.norm();
      if (!(la > 0.0) || !(lb > 0.0)) continue;
      const double c = std::max(-1.0, std::min(1.0, a.dot(b) / (la * lb)));
      sum[corner[k]] += n * (std::acos(c) / length);
    }
  };
  for (const auto& f : tri_faces) add(f.data(), 3);
  for (const auto& f : quad_faces) add(f.data(), 4);
  std::vector<Vec3f> normals(placed.size());
  for (size_t i = 0; i < sum.size(); ++i) {
    const double length = sum[i].norm();
    normals[i] = Vec3f::Zero();
    if (length > 0.0 && std::isfinite(length)) {
      normals[i] = (sum[i] / length).cast<float>();
    }
  }
  return normals;
}

}  // namespace

namespace {

// What the lines of one run of a file hold, in file order: vertices, faces
// with the lines they come from, and what surface reading asks for.
struct ObjLines {
  BigVector<Vec3f> vertices;
  BigVector<std::array<int32_t, 3>> tri_faces;
  BigVector<std::array<int32_t, 4>> quad_faces;
  std::vector<size_t> tri_lines, quad_lines;
  BigVector<Vec2f> file_st;
  BigVector<Vec3f> file_normals;
  BigVector<std::array<int32_t, 3>> tri_st, tri_vn;
  BigVector<std::array<int32_t, 4>> quad_st, quad_vn;
};

// The lines of each kind before a run of the file, which its relative
// indices count back from, and the run's first line number less one.
struct LinesBefore {
  size_t lines = 0;
  size_t vertices = 0, st = 0, normals = 0;
};

// Steps through the lines of [pos, end): line(line, line_end) for each,
// its number in `number`. Lines end at '\n'; the last one may not.
template <typename Line>
void EachLine(const char* pos, const char* end, size_t& number, Line line) {
  while (pos < end) {
    const char* line_end =
        static_cast<const char*>(std::memchr(pos, '\n', end - pos));
    if (line_end == nullptr) line_end = end;
    const char* first = pos;
    pos = line_end + 1;
    ++number;
    if (!line(first, line_end)) return;
  }
}

// Which of the counted kinds a line is: 'v' a vertex, 't' a texture
// coordinate, 'n' a normal (those two only when the surface is read), 0
// none. The same tests the reading makes.
char LineKind(const char* line, const char* line_end, bool want_surface) {
  if (line_end - line < 2) return 0;
  if (want_surface && line[0] == 'v' && (line[1] == 't' || line[1] == 'n') &&
      line_end - line > 2 && line[2] == ' ') {
    return line[1];
  }
  return line[0] == 'v' && line[1] == ' ' ? 'v' : 0;
}

// Reads the lines of [pos, end) into out. stop() is asked every 65536
// lines; true ends the reading there.
template <typename Stop>
void ReadLines(const char* pos, const char* end, const LinesBefore& before,
               bool want_surface, const std::string& file_name, Stop stop,
               ObjLines& out) {
  std::vector<int64_t> refs, refs_st, refs_vn;
  size_t line_number = before.lines;
  EachLine(pos, end, line_number, [&](const char* line, const char* line_end) {
    // A large mesh takes seconds: let a stop through between lines.
    if ((line_number & 0xffff) == 0 && stop()) return false;
    if (line_end - line < 2) return true;  // empty, or a lone tag letter
    if (want_surface && line[0] == 'v' && (line[1] == 't' || line[1] == 'n') &&
        line_end - line > 2 && line[2] == ' ') {
      const bool normal = line[1] == 'n';
      const char* p = line + 2;
      float xyz[3] = {0.0f, 0.0f, 0.0f};
      // vt takes u and an optional v (0 when left out).
      const int needed = normal ? 3 : 1;
      for (int k = 0; k < (normal ? 3 : 2); ++k) {
        SkipSpace(p, line_end);
        const char* token = p;
        if (ReadStreamFloat(p, line_end, xyz[k])) continue;
        if (p == token && k >= needed) break;
        LineError(file_name, line_number,
                  normal ? "a normal line needs three numbers"
                         : "a texture coordinate line needs a number");
      }
      if (normal) {
        out.file_normals.emplace_back(xyz[0], xyz[1], xyz[2]);
      } else {
        out.file_st.emplace_back(xyz[0], xyz[1]);
      }
      return true;
    }
    if (line[1] != ' ') return true;
    if (line[0] == 'v') {
      const char* p = line + 1;
      float xyz[3];
      for (float& c : xyz) {
        SkipSpace(p, line_end);
        const char* token = p;
        if (ReadStreamFloat(p, line_end, c)) continue;
        if (p == token) {
          LineError(file_name, line_number,
                    "a vertex line needs three numbers");
        }
        // Text that starts like a number but does not read as a float.
        LineError(file_name, line_number,
                  "vertex coordinate \"" + std::string(token, p) +
                      "\" is not a number in the single-precision range");
      }
      out.vertices.emplace_back(xyz[0], xyz[1], xyz[2]);
    } else if (line[0] == 'f') {
      const char* p = line + 1;
      refs.clear();
      refs_st.clear();
      refs_vn.clear();
      int64_t index;
      for (;;) {
        SkipSpace(p, line_end);
        const char* token = p;
        if (!ReadStreamInt(p, line_end, index)) break;
        if (index == 0) {
          LineError(file_name, line_number, "face index 0 is not valid");
        }
        if (index < 0) {
          // Relative: -1 is the last vertex read so far.
          index += static_cast<int64_t>(before.vertices + out.vertices.size());
          if (index < 0) {
            LineError(file_name, line_number,
                      "relative face index " + std::string(token, p) +
                          " reaches before the first vertex");
          }
        } else {
          index -= 1;
          // No file has that many vertices; the rest is range-tested below.
          if (index > std::numeric_limits<int32_t>::max()) {
            LineError(file_name, line_number,
                      "face index " + std::string(token, p) +
                          " is outside the vertices of the file");
          }
        }
        refs.push_back(index);
        int64_t st = -1, vn = -1;
        // v/vt, v/vt/vn or v//vn: the texture and normal indices are read
        // when asked for, skipped otherwise.
        // Whatever follows a '/' up to the next space is the corner's
        // surface: read when asked for, and skipped alike either way.
        const bool has_surface = p < line_end && *p == '/';
        if (want_surface && has_surface) {
          auto read = [&](BigVector<Vec2f>* sts, BigVector<Vec3f>* normals,
                          int64_t& resolved) {
            const char* start = p;
            int64_t i;
            if (p >= line_end || *p == '/' || IsSpace(*p) ||
                !ReadStreamInt(p, line_end, i)) {
              p = start;
              return;
            }
            const size_t read_so_far = sts ? before.st + sts->size()
                                           : before.normals + normals->size();
            if (!ResolveIndex(i, read_so_far, resolved)) {
              LineError(file_name, line_number,
                        std::string(sts ? "texture coordinate" : "normal") +
                            " index " + std::string(start, p) +
                            " is not valid");
            }
          };
          ++p;
          read(&out.file_st, nullptr, st);
          if (p < line_end && *p == '/') {
            ++p;
            read(nullptr, &out.file_normals, vn);
          }
        }
        if (has_surface) {
          while (p < line_end && !IsSpace(*p)) ++p;
        }
        if (want_surface) {
          refs_st.push_back(st);
          refs_vn.push_back(vn);
        }
      }
      auto idx = [&](size_t i) { return static_cast<int32_t>(refs[i]); };
      auto st = [&](size_t i) { return static_cast<int32_t>(refs_st[i]); };
      auto vn = [&](size_t i) { return static_cast<int32_t>(refs_vn[i]); };
      if (refs.size() == 4) {
        out.quad_faces.push_back({idx(0), idx(1), idx(2), idx(3)});
        out.quad_lines.push_back(line_number);
        if (want_surface) {
          out.quad_st.push_back({st(0), st(1), st(2), st(3)});
          out.quad_vn.push_back({vn(0), vn(1), vn(2), vn(3)});
        }
      } else if (refs.size() >= 3) {
        // A polygon of more corners becomes a fan around its first corner.
        for (size_t i = 1; i + 1 < refs.size(); ++i) {
          out.tri_faces.push_back({idx(0), idx(i), idx(i + 1)});
          out.tri_lines.push_back(line_number);
          if (want_surface) {
            out.tri_st.push_back({st(0), st(i), st(i + 1)});
            out.tri_vn.push_back({vn(0), vn(i), vn(i + 1)});
          }
        }
      }
    }
    return true;
  });
}

// Appends from's lists to to's.
template <typename T, typename A>
void Append(std::vector<T, A>& to, const std::vector<T, A>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Files from this size up are read in runs side by side on the workers.
constexpr size_t kParallelBytes = size_t{1} << 19;
constexpr size_t kRunBytes = size_t{1} << 18;

// Reads every line of data. A large file is cut into runs at line ends;
// counting each run's lines of each kind first gives every run what it
// needs to read alone, and the runs are joined in file order. A run that
// fails leaves the call with its error, the first run's first.
ObjLines ReadAllLines(const std::string& data, bool want_surface,
                      const std::string& file_name, unsigned threads,
                      const CancelCheck& cancel) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  ObjLines all;
  if (WorkerCount(threads) <= 1 || data.size() < kParallelBytes) {
    CancelPoller poller(cancel);
    ReadLines(begin, end, LinesBefore{}, want_surface, file_name,
              [&poller] {
                poller.Poll();
                return false;
              },
              all);
    return all;
  }

  const size_t runs = std::min<size_t>(data.size() / kRunBytes, 64);
  std::vector<const char*> cut{begin};
  for (size_t k = 1; k < runs; ++k) {
    const char* at = begin + data.size() / runs * k;
    if (at <= cut.back()) continue;
    const char* nl =
        static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (nl == nullptr || nl + 1 >= end) break;
    if (nl + 1 > cut.back()) cut.push_back(nl + 1);
  }
  cut.push_back(end);
  const size_t count = cut.size() - 1;

  ParallelOptions options;
  options.threads = threads;
  options.cancel = cancel;
  std::vector<LinesBefore> in_run(count);
  ParallelFor(
      static_cast<int64_t>(count),
      [&](int64_t k, const std::atomic<bool>&) {
        LinesBefore& n = in_run[k];
        EachLine(cut[k], cut[k + 1], n.lines,
                 [&](const char* line, const char* line_end) {
                   switch (LineKind(line, line_end, want_surface)) {
                     case 'v': ++n.vertices; break;
                     case 't': ++n.st; break;
                     case 'n': ++n.normals; break;
                   }
                   return true;
                 });
      },
      options);
  std::vector<LinesBefore> before(count);
  for (size_t k = 1; k < count; ++k) {
    before[k].lines = before[k - 1].lines + in_run[k - 1].lines;
    before[k].vertices = before[k - 1].vertices + in_run[k - 1].vertices;
    before[k].st = before[k - 1].st + in_run[k - 1].st;
    before[k].normals = before[k - 1].normals + in_run[k - 1].normals;
  }

  std::vector<ObjLines> read(count);
  ParallelFor(
      static_cast<int64_t>(count),
      [&](int64_t k, const std::atomic<bool>& stop) {
        ReadLines(cut[k], cut[k + 1], before[k], want_surface, file_name,
                  [&stop] { return stop.load(std::memory_order_relaxed); },
                  read[k]);
      },
      options);

  size_t vertices = 0, tris = 0, quads = 0;
  for (const ObjLines& r : read) {
    vertices += r.vertices.size();
    tris += r.tri_faces.size();
    quads += r.quad_faces.size();
  }
  all.vertices.reserve(vertices);
  all.tri_faces.reserve(tris);
  all.tri_lines.reserve(tris);
  all.quad_faces.reserve(quads);
  all.quad_lines.reserve(quads);
  for (const ObjLines& r : read) {
    Append(all.vertices, r.vertices);
    Append(all.tri_faces, r.tri_faces);
    Append(all.quad_faces, r.quad_faces);
    Append(all.tri_lines, r.tri_lines);
    Append(all.quad_lines, r.quad_lines);
    Append(all.file_st, r.file_st);
    Append(all.file_normals, r.file_normals);
    Append(all.tri_st, r.tri_st);
    Append(all.tri_vn, r.tri_vn);
    Append(all.quad_st, r.quad_st);
    Append(all.quad_vn, r.quad_vn);
  }
  return all;
}

}  // namespace

void LoadObj(ObjMesh& mesh, const std::string& file_name,
             const MeshPlacement& placement, const Material& material,
             const ObjSurfaceOptions& surface, const CancelCheck& cancel) {
  const VertexMap place(placement);
  const bool want_surface = surface.smooth || surface.tex_coords;
  const std::string data = ReadWholeFile(file_name, InputKind::kMesh, cancel);
  ObjLines lines = ReadAllLines(data, want_surface, file_name,
                                surface.threads, cancel);
  BigVector<Vec3f>& vertices = lines.vertices;
  const BigVector<std::array<int32_t, 3>>& tri_faces = lines.tri_faces;
  const BigVector<std::array<int32_t, 4>>& quad_faces = lines.quad_faces;
  const std::vector<size_t>& tri_lines = lines.tri_lines;
  const std::vector<size_t>& quad_lines = lines.quad_lines;
  const BigVector<Vec2f>& file_st = lines.file_st;
  const BigVector<Vec3f>& file_normals = lines.file_normals;
  const BigVector<std::array<int32_t, 3>>& tri_st = lines.tri_st;
  const BigVector<std::array<int32_t, 3>>& tri_vn = lines.tri_vn;
  const BigVector<std::array<int32_t, 4>>& quad_st = lines.quad_st;
  const BigVector<std::array<int32_t, 4>>& quad_vn = lines.quad_vn;

  // Faces may name vertices further down the file, so the range is tested
  // once everything is read.
  const int64_t count = static_cast<int64_t>(vertices.size());
  auto check = [&](const int32_t* begin, const int32_t* end, size_t line) {
    for (const int32_t* i = begin; i != end; ++i) {
      if (*i >= count) {
        LineError(file_name, line,
                  "face index " + std::to_string(int64_t{*i} + 1) +
                      " is outside the " + std::to_string(count) +
                      " vertices of the file");
      }
    }
  };
  for (size_t f = 0; f < tri_faces.size(); ++f) {
    check(tri_faces[f].data(), tri_faces[f].data() + 3, tri_lines[f]);
  }
  for (size_t f = 0; f < quad_faces.size(); ++f) {
    check(quad_faces[f].data(), quad_faces[f].data() + 4, quad_lines[f]);
  }
  if (want_surface) {
    auto check_refs = [&](const int32_t* begin, const int32_t* end,
                          size_t line, size_t lines, const char* what) {
      for (const int32_t* i = begin; i != end; ++i) {
        if (*i >= static_cast<int64_t>(lines)) {
          LineError(file_name, line,
                    std::string(what) + " index " +
                        std::to_string(int64_t{*i} + 1) + " is outside the " +
                        std::to_string(lines) + " " + what +
                        " lines of the file");
        }
      }
    };
    for (size_t f = 0; f < tri_faces.size(); ++f) {
      check_refs(tri_st[f].data(), tri_st[f].data() + 3, tri_lines[f],
                 file_st.size(), "texture coordinate");
      check_refs(tri_vn[f].data(), tri_vn[f].data() + 3, tri_lines[f],
                 file_normals.size(), "normal");
    }
    for (size_t f = 0; f < quad_faces.size(); ++f) {
      check_refs(quad_st[f].data(), quad_st[f].data() + 4, quad_lines[f],
                 file_st.size(), "texture coordinate");
      check_refs(quad_vn[f].data(), quad_vn[f].data() + 4, quad_lines[f],
                 file_normals.size(), "normal");
    }
  }

  mesh.triangles.reserve(mesh.triangles.size() + tri_faces.size());
  for (const auto& f : tri_faces) {
    mesh.triangles.emplace_back(place(vertices[f[0]]), place(vertices[f[1]]),
                                place(vertices[f[2]]), material);
  }
  mesh.rectangles.reserve(mesh.rectangles.size() + quad_faces.size());
  for (const auto& f : quad_faces) {
    mesh.rectangles.emplace_back(
        place(vertices[f[0]]), place(vertices[f[1]]), place(vertices[f[2]]),
        place(vertices[f[3]]), material);
  }
  if (want_surface) {
    // The file's normals where every corner of a face names one, the
    // vertex normals of the placed mesh for the others.
    std::vector<Vec3f> vertex_normals;
    auto faces_need_vertex_normals = [&] {
      if (!surface.smooth) return false;
      for (const auto& f : tri_vn) {
        for (int32_t i : f) if (i < 0) return true;
      }
      for (const auto& f : quad_vn) {
        for (int32_t i : f) if (i < 0) return true;
      }
      return false;
    };
    if (faces_need_vertex_normals()) {
      std::vector<Vec3f> placed(vertices.size());
      for (size_t i = 0; i < vertices.size(); ++i) placed[i] = place(vertices[i]);
      vertex_normals = VertexNormals(placed, tri_faces, quad_faces);
    }
    auto make = [&](const int32_t* corner, const int32_t* st,
                    const int32_t* vn, int count, const Vec3f& flat) {
      FaceSurface out;
      bool all_st = true, all_vn = true;
      for (int k = 0; k < count; ++k) {
        all_st = all_st && st[k] >= 0;
        all_vn = all_vn && vn[k] >= 0;
      }
      if (surface.tex_coords && all_st) {
        out.tex_coords = true;
        for (int k = 0; k < count; ++k) out.st[k] = file_st[st[k]];
      }
      if (surface.smooth) {
        out.smooth = true;
        for (int k = 0; k < count; ++k) {
          Vec3f n = all_vn ? place.TurnNormal(file_normals[vn[k]])
                           : vertex_normals[corner[k]];
          // A corner without a usable normal takes the face's own (any
          // will do for a face that cannot be hit at all).
          auto usable = [](const Vec3f& v) {
            return v.squaredNorm() > 0.0f && v.allFinite();
          };
          if (!usable(n)) n = usable(flat) ? flat : Vec3f(0.0f, 0.0f, 1.0f);
          out.normals[k] = n;
        }
      }
      return out;
    };
    mesh.triangle_surfaces.reserve(tri_faces.size());
    for (size_t f = 0; f < tri_faces.size(); ++f) {
      const Triangle& t = mesh.triangles[mesh.triangles.size() -
                                         tri_faces.size() + f];
      Vec3f flat = (t.p1 - t.p0).cross(t.p2 - t.p0);
      flat.normalize();
      mesh.triangle_surfaces.push_back(make(tri_faces[f].data(),
                                            tri_st[f].data(), tri_vn[f].data(),
                                            3, flat));
    }
    mesh.rectangle_surfaces.reserve(quad_faces.size());
    for (size_t f = 0; f < quad_faces.size(); ++f) {
      const Rectangle& r = mesh.rectangles[mesh.rectangles.size() -
                                           quad_faces.size() + f];
      Vec3f flat = (r.p1 - r.p0).cross(r.p2 - r.p0);
      flat.normalize();
      mesh.rectangle_surfaces.push_back(make(quad_faces[f].data(),
                                             quad_st[f].data(),
                                             quad_vn[f].data(), 4, flat));
    }
  }
  mesh.vertices = std::move(vertices);
  mesh.tri_faces = std::move(lines.tri_faces);
  mesh.quad_faces = std::move(lines.quad_faces);
}

}  // namespace glimra
