// The example scene: built as render-side objects, then turned back into a
// scene message shape by shape and printed in text format.
#include <google/protobuf/text_format.h>

#include <iostream>
#include <stdexcept>

#include "glimra/scene_loader.h"

namespace glimra {

namespace {

void SetPos(Scene::Pos* pos, const Vec3f& v) {
  pos->set_x(v.x());
  pos->set_y(v.y());
  pos->set_z(v.z());
}

// Material fields of a shape entry: a preset by name, or the whole custom
// material.
template <typename Entry>
void SetMaterial(Entry* entry, const Shape& shape) {
  if (shape.has_custom_material) {
    entry->set_custom_material_enabled(true);
    entry->set_allocated_custom_material(MaterialToProto(shape.material));
  } else {
    entry->set_material(MaterialTypeOf(shape.material));
  }
}

void BuildExample(SceneLoader& loader) {
  loader.width = 600;
  loader.height = 300;
  loader.show_checkerboard = true;
  loader.background_color = Vec3f(0.1f, 0.2f, 0.3f);
  loader.lights.push_back({Vec3f(0.0f, 5.0f, 1.0f), 1.25f});
  loader.lights.push_back({Vec3f(4.0f, 6.0f, -7.0f), 0.8f});

  const auto& presets = Presets();
  Sphere sphere1(Vec3f(-5.0f, 0.0f, -6.0f), presets[Scene::red_plastic], 1.0f);
  Sphere sphere2(Vec3f(0.0f, 0.5f, -4.0f), presets[Scene::mirror], 1.5f);
  Sphere sphere3(Vec3f(-3.0f, 0.0f, -5.0f),
                 Material(Vec3f(180.0f, 10.0f, 220.0f),
                          Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f),
                 1.0f);
  sphere3.has_custom_material = true;
  Rectangle rectangle(Vec3f(3.0f, 0.0f, -4.0f), Vec3f(3.0f, 2.0f, -4.0f),
                      Vec3f(4.0f, 1.5f, -4.0f), Vec3f(4.0f, 0.0f, -4.0f),
                      presets[Scene::orange_rubber]);
  Triangle triangle(Vec3f(4.0f, 2.0f, -8.0f), Vec3f(3.0f, 4.0f, -8.0f),
                    Vec3f(5.0f, 4.0f, -8.0f), presets[Scene::green_rubber]);
  loader.shapes.push_back(std::make_unique<Sphere>(sphere1));
  loader.shapes.push_back(std::make_unique<Sphere>(sphere2));
  loader.shapes.push_back(std::make_unique<Sphere>(sphere3));
  loader.shapes.push_back(std::make_unique<Rectangle>(rectangle));
  loader.shapes.push_back(std::make_unique<Triangle>(triangle));
}

void FillOutput(SceneLoader& loader) {
  Scene& out = loader.output;
  out.set_width(loader.width);
  out.set_height(loader.height);
  out.set_savefile(true);
  out.set_fname("GeneratedSceneImg.png");
  out.set_show_checkerboard(loader.show_checkerboard);
  out.set_ambient_light(AmbientLight);
  auto* bg = out.mutable_background_color();
  bg->set_r(static_cast<int32_t>(loader.background_color.x() * 255.0f));
  bg->set_g(static_cast<int32_t>(loader.background_color.y() * 255.0f));
  bg->set_b(static_cast<int32_t>(loader.background_color.z() * 255.0f));
  for (const Light& light : loader.lights) {
    auto* entry = out.add_light();
    SetPos(entry->mutable_position(), light.position);
    entry->set_intensity(light.intensity);
  }
  for (const auto& shape : loader.shapes) {
    switch (shape->GetType()) {
      case 0: {
        const auto& s = static_cast<const Sphere&>(*shape);
        auto* entry = out.add_sphere();
        SetPos(entry->mutable_position(), s.position);
        entry->set_radius(s.radius);
        SetMaterial(entry, s);
        break;
      }
      case 1: {
        const auto& t = static_cast<const Triangle&>(*shape);
        auto* entry = out.add_triangle();
        SetPos(entry->mutable_p0(), t.p0);
        SetPos(entry->mutable_p1(), t.p1);
        SetPos(entry->mutable_p2(), t.p2);
        SetMaterial(entry, t);
        break;
      }
      case 2: {
        const auto& r = static_cast<const Rectangle&>(*shape);
        auto* entry = out.add_rectangle();
        SetPos(entry->mutable_p0(), r.p0);
        SetPos(entry->mutable_p1(), r.p1);
        SetPos(entry->mutable_p2(), r.p2);
        SetPos(entry->mutable_p3(), r.p3);
        SetMaterial(entry, r);
        break;
      }
    }
  }
}

constexpr char kHeader[] =
    "# proto-file: ./../proto/scene.proto \n"
    "# proto-message: Scene\n";

constexpr char kExampleBlock[] =
    "\n#Example obj file usage - uncomment to use\n"
    "#obj{\n"
    "#  fname: \"./../obj/duck.obj\"\n"
    "#  translation{\n"
    "#    x: 1\n"
    "#    y: 3\n"
    "#    z: 1\n"
    "#  }\n"
    "#  material: pink_rubber\n"
    "#}\n";

}  // namespace

void GenerateExample(const char* path_arg) {
  if (path_arg == nullptr) {
    throw std::runtime_error("GenerateExample: the path is None; pass a file path");
  }
  const std::string path = path_arg;
  SceneLoader loader;
  BuildExample(loader);
  FillOutput(loader);

  std::string text = kHeader;
  std::string printed;
  if (!google::protobuf::TextFormat::PrintToString(loader.output, &printed)) {
    std::cerr << "Failed to parse scene" << std::endl;
  }
  text += printed;
  text += kExampleBlock;
  WriteFileBytes(path, text.data(), text.size());
  std::cout << "Done\n";
}

}  // namespace glimra
