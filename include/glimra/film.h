// The film: what a render leaves for each pixel, and the sinks that keep
// it. The row loop traces a row into floats (FilmRow) and hands it to a
// Film; turning colour into bytes, or keeping depth and normals, is the
// film's business, never the row loop's.
#pragma once

#include <cstdint>
#include <vector>

#include "glimra/object_ids.h"
#include "glimra/vec.h"

namespace glimra {

// What a film needs the row loop to find beside the colour.
struct FilmNeeds {
  // What the ray through each pixel's centre meets first.
  bool centre = false;
  // How many of each pixel's samples meet anything.
  bool coverage = false;
};

// The shape index a row reports where the centre ray meets the floor, and
// where it meets nothing.
constexpr uint32_t kFloorShape = 0xFFFFFFFEu;
constexpr uint32_t kNoShape = 0xFFFFFFFFu;

// One rendered row of `width` pixels, as the row loop leaves it.
struct FilmRow {
  int32_t width = 0;
  // Red, green, blue per pixel: the traced colour for one sample per
  // pixel; for several, the mean of the samples each cut to [0, 1].
  const float* color = nullptr;
  // With FilmNeeds::centre (else null): the centre ray's distance to what
  // it meets (inf for nothing), the unit shading normal there turned
  // towards the camera (0 for nothing), and the shape index in the list
  // the render searched (kFloorShape, kNoShape).
  const float* depth = nullptr;
  const Vec3f* normal = nullptr;
  const uint32_t* shape = nullptr;
  // With FilmNeeds::coverage: the fraction of the samples that meet a
  // shape or the floor.
  const float* alpha = nullptr;
};

// Where a worker traces a row: arrays for what the film needs, kept from
// row to row.
class FilmRowBuffer {
 public:
  FilmRowBuffer(int32_t width, FilmNeeds needs);
  FilmRow view() const;

  const int32_t width;
  const FilmNeeds needs;
  std::vector<float> color;
  std::vector<float> depth;
  std::vector<Vec3f> normal;
  std::vector<uint32_t> shape;
  std::vector<float> alpha;
};

class Film {
 public:
  virtual ~Film() = default;
  virtual FilmNeeds needs() const { return {}; }
  // Picture row `row`, on the worker that rendered it. Rows come in any
  // order, each once, from any thread.
  virtual void SetRow(int32_t row, const FilmRow& pixels) = 0;
};

// The 8-bit picture: ChannelByte of every channel, width * 3 bytes a row,
// the band's first row at out.
class ByteFilm : public Film {
 public:
  ByteFilm(uint8_t* out, int32_t width, int32_t first_row)
      : out_(out), width_(width), first_row_(first_row) {}
  void SetRow(int32_t row, const FilmRow& pixels) override;

 private:
  uint8_t* out_;
  int32_t width_;
  int32_t first_row_;
};

// Where a PassFilm keeps each pass, rows of the band from its first row on;
// null for a pass that is not wanted.
struct PassArrays {
  float* color = nullptr;        // width * 3 a row
  float* depth = nullptr;        // width a row
  float* normal = nullptr;       // width * 3 a row
  int32_t* object_id = nullptr;  // width a row (ObjectIds, kFloorObjectId,
                                 // kNoObjectId)
  float* alpha = nullptr;        // width a row
};

class PassFilm : public Film {
 public:
  PassFilm(const PassArrays& arrays, int32_t width, int32_t first_row,
           ObjectIds ids);
  FilmNeeds needs() const override;
  void SetRow(int32_t row, const FilmRow& pixels) override;

 private:
  PassArrays arrays_;
  int32_t width_;
  int32_t first_row_;
  ObjectIds ids_;
};

}  // namespace glimra
