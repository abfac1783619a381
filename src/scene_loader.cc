#include "glimra/scene_loader.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <map>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimra/camera.h"
#include "glimra/cylinder.h"
#include "glimra/obj_loader.h"
#include "glimra/placement.h"
#include "glimra/quick_text_parse.h"
#include "glimra/scene_check.h"
#include "glimra/scene_template.h"
#include "glimra/texture.h"
#include "glimra/suggest.h"

namespace glimra {

namespace {

Vec3f ToVec(const Scene::Pos& p) { return Vec3f(p.x(), p.y(), p.z()); }

// Keeps the first error the parser reports.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (found) return;
    found = true;
    this->line = line;
    this->column = column;
    this->message = message;
  }

  bool found = false;
  int line = 0;
  int column = 0;
  std::string message;
};

// Moves a 0-based line and column past one character as the tokenizer
// counts them (a tab advances to the next multiple of 8).
void Advance(unsigned char c, int& line, int& column) {
  if (c == '\n') {
    ++line;
    column = 0;
  } else if (c == '\t') {
    column += 8 - column % 8;
  } else {
    ++column;
  }
}

// Where the text ends, counted as Advance does.
void EndOf(const std::string& text, int& line, int& column) {
  line = 0;
  column = 0;
  for (char c : text) Advance(static_cast<unsigned char>(c), line, column);
}

// The text between the first pair of double quotes after "after", or "".
std::string Quoted(const std::string& text, const std::string& after) {
  const size_t at = text.find(after);
  if (at == std::string::npos) return "";
  const size_t open = text.find('"', at + after.size());
  if (open == std::string::npos) return "";
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// The message without its closing full stop, then "; did you mean ...?".
std::string DidYouMean(const std::string& message, const std::string& name) {
  std::string out = message;
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out + "; did you mean \"" + name + "\"?";
}

// The parser's message, with the closest known name when a field or a
// preset name is unknown, and for presets the list of them.
std::string WithSuggestion(const std::string& message) {
  const auto* pool = Scene::descriptor()->file()->pool();
  const std::string type = Quoted(message, "Message type");
  if (!type.empty()) {
    const auto* descriptor = pool->FindMessageTypeByName(type);
    const std::string field = Quoted(message, "has no field named");
    if (descriptor == nullptr || field.empty()) return message;
    std::vector<std::string> known;
    for (int i = 0; i < descriptor->field_count(); ++i) {
      known.push_back(descriptor->field(i)->name());
    }
    const std::string closest = ClosestName(field, known);
    if (closest.empty()) return message;
    return DidYouMean(message, closest);
  }
  const std::string value = Quoted(message, "Unknown enumeration value of");
  if (value.empty()) return message;
  const auto* presets = Scene::MaterialType_descriptor();
  std::vector<std::string> known;
  for (int i = 0; i < presets->value_count(); ++i) {
    known.push_back(presets->value(i)->name());
  }
  const std::string closest = ClosestName(value, known);
  const std::string out =
      closest.empty() ? message : DidYouMean(message, closest);
  return out + " The presets are: " + JoinNames(known) + ".";
}

// Where the first byte that is not part of valid UTF-8 lies, counted as
// EndOf counts; false when the text is valid UTF-8.
bool FirstInvalidUtf8(const std::string& text, int& line, int& column,
                      unsigned char& byte) {
  line = 0;
  column = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    uint32_t low = 0;
    if (c >= 0xF0 && c <= 0xF4) {
      length = 4, low = 0x10000;
    } else if (c >= 0xE0) {
      length = c <= 0xEF ? 3 : 0, low = 0x800;
    } else if (c >= 0xC2) {
      length = 2, low = 0x80;
    } else if (c >= 0x80) {
      length = 0;
    }
    bool valid = length != 0 && i + length <= n;
    uint32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && length > 1) {
      valid = code >= low && code <= 0x10FFFF &&
              !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (!valid) {
      byte = c;
      return true;
    }
    Advance(c, line, column);
    i += length;
  }
  return false;
}

void Say(const LoadOptions& options, const char* line) {
  if (options.status) options.status(line);
}

// The first problem alone, as the load has always reported it.
void ThrowFirst(const std::vector<std::string>& problems) {
  if (!problems.empty()) throw std::runtime_error(problems.front());
}

// Each texture file is read once per load, however many shapes use it.
class Textures {
 public:
  Textures(const LoadOptions& options) : options_(options) {}

  // The entry's material, with its texture when it names one.
  template <typename Entry>
  Material MaterialOf(const Entry& entry) {
    Material m = ShapeMaterial(entry);
    if (entry.custom_material_enabled() &&
        entry.custom_material().has_texture()) {
      m.texture = Get(entry.custom_material().texture());
    }
    return m;
  }

 private:
  std::shared_ptr<const Texture> Get(const std::string& fname) {
    const std::string path = MeshPath(fname, options_.base_dir);
    auto found = read_.find(path);
    if (found != read_.end()) return found->second;
    auto texture =
        std::make_shared<const Texture>(LoadTexture(path, options_.cancel));
    read_.emplace(path, texture);
    return texture;
  }

  const LoadOptions& options_;
  std::map<std::string, std::shared_ptr<const Texture>> read_;
};

template <typename Entry>
bool Textured(const Entry& entry) {
  return entry.custom_material_enabled() &&
         entry.custom_material().has_texture();
}

}  // namespace

SceneSyntaxError::SceneSyntaxError(const std::string& name, int line_in,
                                   int column_in, const std::string& message)
    : std::invalid_argument(name + ":" + std::to_string(line_in) + ":" +
                         std::to_string(column_in) + ": " + message),
      line(line_in),
      column(column_in) {}

Scene ParseSceneText(const std::string& text, const std::string& name) {
  int line, column;
  unsigned char byte;
  if (FirstInvalidUtf8(text, line, column, byte)) {
    static const char kHex[] = "0123456789abcdef";
    throw SceneSyntaxError(name, line + 1, column + 1,
                           std::string("the text is not valid UTF-8 (byte 0x") +
                               kHex[byte >> 4] + kHex[byte & 15] + ")");
  }
  Scene quick;
  if (QuickParseText(text, quick)) return quick;
  Scene scene;
  FirstError error;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&error);
  // Fields the schema marks required read as their defaults when left out;
  // only the picture's size must be given.
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text, &scene) || error.found) {
    throw SceneSyntaxError(
        name, error.line + 1, error.column + 1,
        error.found ? WithSuggestion(error.message) : "does not parse");
  }
  std::vector<std::string> missing;
  if (!scene.has_width()) missing.push_back("width");
  if (!scene.has_height()) missing.push_back("height");
  if (!missing.empty()) {
    EndOf(text, line, column);
    throw SceneSyntaxError(name, line + 1, column + 1,
                           "required fields missing: " + JoinNames(missing));
  }
  return scene;
}

bool ParseSceneLenient(const std::string& text, Scene* scene,
                       bool log_errors) {
  // Most scene files need nothing of protobuf's parser but its answer, at
  // several times the cost; the quick parse gives up on anything else.
  Scene quick;
  if (QuickParseText(text, quick)) {
    scene->Swap(&quick);
    return true;
  }
  if (log_errors) {
    return google::protobuf::TextFormat::ParseFromString(text, scene);
  }
  FirstError quiet;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&quiet);
  return parser.ParseFromString(text, scene);
}

void PrepareSceneParsing() {
  const std::string text = SceneTemplateText(/*with_comments=*/false);
  Scene quick;
  QuickParseText(text, quick);
  // And protobuf's parser, for the scenes the quick parse leaves to it.
  Scene scene;
  google::protobuf::TextFormat::ParseFromString(text, &scene);
}

std::string MeshPath(const std::string& fname, const std::string& base_dir) {
  if (base_dir.empty() || fname.empty() || fname[0] == '/') return fname;
  if (base_dir.back() == '/') return base_dir + fname;
  return base_dir + "/" + fname;
}

LoadedScene LoadScene(const Scene& scene, const LoadOptions& options) {
  LoadedScene loaded;
  RenderSettings& settings = loaded.settings;

  Say(options, "Loading scene config");
  settings.width = scene.width();
  settings.height = scene.height();
  settings.show_checkerboard = scene.show_checkerboard();
  settings.ambient_light = options.ambient_light;
  if (scene.has_background_color()) {
    const auto& c = scene.background_color();
    settings.background_color =
        Vec3f(static_cast<float>(c.r()) / 255.0f,
              static_cast<float>(c.g()) / 255.0f,
              static_cast<float>(c.b()) / 255.0f);
  }
  // Bad camera, sample, placement and cylinder values stop the load here,
  // before any file is read; a bad light stops it once the lights are
  // announced, as it always has.
  ThrowFirst(ViewAndShapeProblems(scene));
  settings.camera = CameraFromScene(scene);
  settings.samples_per_pixel = scene.samples_per_pixel();
  std::vector<MeshPlacement> placements;
  for (int i = 0; i < scene.obj_size(); ++i) {
    placements.push_back(PlacementFromObj(scene.obj(i), i));
  }
  Textures textures(options);

  Say(options, "Loading lights");
  ThrowFirst(LightProblems(scene));
  for (const auto& light : scene.light()) {
    settings.lights.push_back(LightFromScene(light));
  }

  ShapeList& shapes = loaded.shapes;
  Say(options, "Loading spheres");
  for (const auto& s : scene.sphere()) {
    shapes.push_back(std::make_unique<Sphere>(
        ToVec(s.position()), textures.MaterialOf(s), s.radius()));
  }

  Say(options, "Loading triangles");
  for (const auto& t : scene.triangle()) {
    shapes.push_back(std::make_unique<Triangle>(
        ToVec(t.p0()), ToVec(t.p1()), ToVec(t.p2()), textures.MaterialOf(t)));
  }

  Say(options, "Loading rectangles");
  for (const auto& r : scene.rectangle()) {
    shapes.push_back(std::make_unique<Rectangle>(
        ToVec(r.p0()), ToVec(r.p1()), ToVec(r.p2()), ToVec(r.p3()),
        textures.MaterialOf(r)));
  }

  // Spheres, triangles and rectangles are one object each, numbered as
  // they sit in the list; each mesh after them is one object.
  ObjectIds& ids = loaded.object_ids;
  ids.AddEach(0, static_cast<uint32_t>(shapes.size()), 0);
  const int32_t first_mesh_id = static_cast<int32_t>(shapes.size());

  Say(options, "Loading .obj files");
  for (int i = 0; i < scene.obj_size(); ++i) {
    const auto& o = scene.obj(i);
    ObjMesh mesh;
    ObjSurfaceOptions surface;
    surface.smooth = o.smooth();
    surface.tex_coords = Textured(o);
    surface.threads = options.threads;
    const Material material = textures.MaterialOf(o);
    LoadObj(mesh, MeshPath(o.fname(), options.base_dir), placements[i],
            material, surface, options.cancel);
    const auto first_face = static_cast<uint32_t>(shapes.size());
    shapes.reserve(shapes.size() + mesh.triangles.size() +
                   mesh.rectangles.size());
    const bool faces = surface.smooth || surface.tex_coords;
    for (size_t k = 0; k < mesh.triangles.size(); ++k) {
      if (faces) {
        shapes.push_back(std::make_unique<MeshTriangle>(
            mesh.triangles[k], mesh.triangle_surfaces[k]));
      } else {
        shapes.push_back(std::make_unique<Triangle>(mesh.triangles[k]));
      }
    }
    for (size_t k = 0; k < mesh.rectangles.size(); ++k) {
      if (faces) {
        shapes.push_back(std::make_unique<MeshRectangle>(
            mesh.rectangles[k], mesh.rectangle_surfaces[k]));
      } else {
        shapes.push_back(std::make_unique<Rectangle>(mesh.rectangles[k]));
      }
    }
    ids.AddOne(first_face, static_cast<uint32_t>(shapes.size()) - first_face,
               first_mesh_id + i);
  }

  // Later kinds follow the meshes, so the shapes of earlier scenes keep
  // their places in the list; each is one object.
  const auto first_cylinder = static_cast<uint32_t>(shapes.size());
  for (const auto& c : scene.cylinder()) {
    shapes.push_back(std::make_unique<Cylinder>(
        ToVec(c.base()), ToVec(c.top()), c.radius(), textures.MaterialOf(c)));
  }
  ids.AddEach(first_cylinder,
              static_cast<uint32_t>(shapes.size()) - first_cylinder,
              first_mesh_id + scene.obj_size());
  return loaded;
}

}  // namespace glimra
