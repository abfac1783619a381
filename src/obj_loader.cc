#include "glimra/obj_loader.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "glimra/file_io.h"

namespace glimra {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(const char*& pos, const char* end) {
  while (pos < end && IsSpace(*pos)) ++pos;
}

// The text a formatted float extraction collects: sign, digits, one decimal
// point, then an exponent mark (only after a digit) with its own sign and
// digits. Returns the end of that text.
const char* ScanFloatText(const char* pos, const char* end) {
  if (pos < end && (*pos == '+' || *pos == '-')) ++pos;
  bool mantissa = false, dot = false;
  while (pos < end) {
    if (IsDigit(*pos)) {
      mantissa = true;
      ++pos;
    } else if (*pos == '.' && !dot) {
      dot = true;
      ++pos;
    } else {
      break;
    }
  }
  if (pos < end && mantissa && (*pos == 'e' || *pos == 'E')) {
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
  const char* last = ScanFloatText(pos, end);
  pos = last;
  if (first == last) return false;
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
  const std::string data = ReadWholeFile(file_name, InputKind::kMesh, cancel);
  CancelPoller poller(cancel);

  BigVector<Vec3f> vertices;
  BigVector<std::array<int32_t, 3>> tri_faces;
  BigVector<std::array<int32_t, 4>> quad_faces;
  std::vector<size_t> tri_lines, quad_lines;
  std::vector<int64_t> refs;

  const char* pos = data.data();
  const char* const data_end = pos + data.size();
  size_t line_number = 0;
  while (pos < data_end) {
    const char* line_end =
        static_cast<const char*>(std::memchr(pos, '\n', data_end - pos));
    if (line_end == nullptr) line_end = data_end;
    const char* line = pos;
    pos = line_end + 1;
    ++line_number;
    // A large mesh takes seconds: let a stop through between lines.
    if ((line_number & 0xffff) == 0) poller.Poll();
    if (line_end - line < 2) continue;  // empty, or a lone tag letter
    if (line[1] != ' ') continue;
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
      vertices.emplace_back(xyz[0], xyz[1], xyz[2]);
    } else if (line[0] == 'f') {
      const char* p = line + 1;
      refs.clear();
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
          index += static_cast<int64_t>(vertices.size());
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
        // Texture and normal indices after a slash are not used.
        if (p < line_end && *p == '/') {
          while (p < line_end && !IsSpace(*p)) ++p;
        }
      }
      auto idx = [&](size_t i) { return static_cast<int32_t>(refs[i]); };
      if (refs.size() == 4) {
        quad_faces.push_back({idx(0), idx(1), idx(2), idx(3)});
        quad_lines.push_back(line_number);
      } else if (refs.size() >= 3) {
        // A polygon of more corners becomes a fan around its first corner.
        for (size_t i = 1; i + 1 < refs.size(); ++i) {
          tri_faces.push_back({idx(0), idx(i), idx(i + 1)});
          tri_lines.push_back(line_number);
        }
      }
    }
  }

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

  mesh.triangles.reserve(mesh.triangles.size() + tri_faces.size());
  for (const auto& f : tri_faces) {
    mesh.triangles.emplace_back(vertices[f[0]] + translation,
                                vertices[f[1]] + translation,
                                vertices[f[2]] + translation, material);
  }
  mesh.rectangles.reserve(mesh.rectangles.size() + quad_faces.size());
  for (const auto& f : quad_faces) {
    mesh.rectangles.emplace_back(
        vertices[f[0]] + translation, vertices[f[1]] + translation,
        vertices[f[2]] + translation, vertices[f[3]] + translation, material);
  }
  mesh.vertices = std::move(vertices);
  mesh.tri_faces = std::move(tri_faces);
  mesh.quad_faces = std::move(quad_faces);
}

}  // namespace glimra
