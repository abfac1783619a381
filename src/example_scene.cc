// The example scene that GenerateExample writes: a few spheres, a
// rectangle and a triangle over the checkerboard, two lights.
#include "glimra/commands.h"

namespace glimra {

namespace {

void SetPos(Scene::Pos* pos, float x, float y, float z) {
  pos->set_x(x);
  pos->set_y(y);
  pos->set_z(z);
}

void AddSphere(Scene& scene, float x, float y, float z, float radius,
               Scene::MaterialType material) {
  // The scene owns the new entry; s only points into it.
  auto* s = scene.add_sphere();
  SetPos(s->mutable_position(), x, y, z);
  s->set_radius(radius);
  s->set_material(material);
}

}  // namespace

// Everything but the ambient level is fixed, so equal levels give equal scenes. The caller gets
// its own copy to print or change.
Scene ExampleScene(float ambient_light) {
  Scene scene;
  scene.set_width(600);
  scene.set_height(300);
  scene.set_savefile(true);
  scene.set_fname("GeneratedSceneImg.png");
  scene.set_show_checkerboard(true);
  scene.set_ambient_light(ambient_light);
  // 0.1, 0.2 and 0.3 of full intensity, truncated to channel values.
  auto* bg = scene.mutable_background_color();
  // 0.1 * 255 is 25.5 and becomes 25; 0.3 * 255 is 76.5 and becomes 76.
  bg->set_r(25);
  bg->set_g(51);
  bg->set_b(76);

  auto* light = scene.add_light();
  SetPos(light->mutable_position(), 0.0f, 5.0f, 1.0f);
  light->set_intensity(1.25f);
  light = scene.add_light();
  SetPos(light->mutable_position(), 4.0f, 6.0f, -7.0f);
  light->set_intensity(0.8f);

  AddSphere(scene, -5.0f, 0.0f, -6.0f, 1.0f, Scene::red_plastic);
  // The centre is raised to 0.5 because the radius is 1.5: the lowest point is then at y = -1,
  // level with the radius 1 spheres centred at y = 0.
  AddSphere(scene, 0.0f, 0.5f, -4.0f, 1.5f, Scene::mirror);
  // Built by hand because AddSphere can only set one of the named materials.
  auto* custom = scene.add_sphere();
  SetPos(custom->mutable_position(), -3.0f, 0.0f, -5.0f);
  custom->set_radius(1.0f);
  custom->set_custom_material_enabled(true);
  auto* material = custom->mutable_custom_material();
  auto* color = material->mutable_color();
  color->set_r(180);
  color->set_g(10);
  color->set_b(220);
  auto* albedo = material->mutable_albedo();
  albedo->set_a0(0.9f);
  albedo->set_a1(0.1f);
  albedo->set_a2(0.0f);
  albedo->set_a3(0.0f);
  material->set_specular_comp(10.0f);
  material->set_refractive_index(1.0f);

  auto* r = scene.add_rectangle();
  // The corners go round the outline in order and share z = -4, so they lie in one plane. The top
  // edge slopes from y = 2 down to y = 1.5.
  SetPos(r->mutable_p0(), 3.0f, 0.0f, -4.0f);
  SetPos(r->mutable_p1(), 3.0f, 2.0f, -4.0f);
  SetPos(r->mutable_p2(), 4.0f, 1.5f, -4.0f);
  SetPos(r->mutable_p3(), 4.0f, 0.0f, -4.0f);
  r->set_material(Scene::orange_rubber);

  auto* t = scene.add_triangle();
  // The triangle stands on its tip: one corner at y = 2 below an edge at y = 4, all at z = -8.
  SetPos(t->mutable_p0(), 4.0f, 2.0f, -8.0f);
  SetPos(t->mutable_p1(), 3.0f, 4.0f, -8.0f);
  SetPos(t->mutable_p2(), 5.0f, 4.0f, -8.0f);
  t->set_material(Scene::green_rubber);
  return scene;
}

}  // namespace glimra
