/*
 * Supplies a ready-to-edit scene in protobuf text format, either with its explanations or as bare
 * settings. Both come from one raw string literal: the commented form is the literal unchanged,
 * and the bare form is filtered from it on request. A value edited in the literal therefore
 * changes both forms at once. The filter works line by line and knows nothing of the text format,
 * so the layout of the literal matters: a setting and its explanation must not share a line, and a
 * block that is switched off needs a # on every line, braces included.
 */
#include "glimra/scene_template.h"

#include <string>

namespace glimra {

namespace {

// The one source of both templates. Comments sit on lines of their own, so
// that dropping those lines leaves the same scene.
constexpr char kCommentedTemplate[] = R"(# proto-file: ./../proto/scene.proto
# proto-message: Scene
#
# A glimra scene. Fill in the values, then render it from Python with
#   import glimra; glimra.RenderScene("this_file.textproto")
# Lines that start with # are comments. Positions and sizes are in scene
# units: unless the camera block moves it, the camera sits at (0, 0, 0) and
# looks along -z, +x is right, +y is up, and the picture's height spans 60
# degrees. Colours are given as red, green and blue from 0 to 255. Entries
# of one kind (light, sphere, triangle, rectangle, obj, cylinder) may be
# repeated; fields may come in any order.

# Picture width in pixels, 1 or more. Required, no default.
width: 320
# Picture height in pixels, 1 or more. Required, no default.
height: 240
# Write the picture to a PNG file: true or false. Required; default true.
saveFile: true
# Path of the PNG file, relative to the folder the scene is rendered from.
# Default "RenderTest.png".
fname: "TemplateSceneImg.png"
# Accepted but not used: rendering always runs on every core.
# true or false; default true.
multiThread: true

# Where the picture is seen from. The block and each of its fields may be
# left out: the defaults are the values given here.
camera {
  # Where the camera stands, in scene units. Default (0, 0, 0).
  position { x: 0 y: 0 z: 0 }
  # The point seen at the centre of the picture, in scene units; any point
  # other than position. Default (0, 0, -1).
  look_at { x: 0 y: 0 z: -1 }
  # Which way is up in the picture: a direction of any length, not along
  # the view; it need not be at a right angle to it. Default (0, 1, 0).
  up { x: 0 y: 1 z: 0 }
  # Vertical field of view in degrees, more than 0 and less than 180.
  # Default 60.
  fov_degrees: 60
}
# Samples per pixel, 1 to 1024; more smooths the edges, at a cost in time
# in proportion. A square number k x k takes the centres of a k x k grid of
# cells inside each pixel (4 gives the picture of twice the width and
# height shrunk to this size); any other number a fixed even spread. The
# sample colours, each cut to 0 to 255, are averaged. Default 1.
samples_per_pixel: 1

# A light. A scene without any light gets one at (-20, 20, 20) with
# intensity 1.5.
light {
  # Where the light is, in scene units. Required.
  position { x: -4 y: 6 z: 2 }
  # Brightness factor, 0 or more; 1 is a plain light. Required.
  intensity: 1.4
  # Colour of the light, 0 to 255 per channel: each channel of the light it
  # gives is scaled by it. Default white (255, 255, 255).
  color { r: 255 g: 255 b: 255 }
  # Size: 0 is a point, with sharp shadows; a radius above 0, in scene
  # units, makes a round light whose shadows have soft edges, the softer the
  # bigger it is. Default 0.
  radius: 0
  # Shadow rays that each lit point sends to a light of radius above 0, 1
  # to 1024: more gives smoother shadow edges, at a cost in time in
  # proportion. Default 16.
  shadow_samples: 16
  # Remove the leading # signs below to make it a spotlight, which lights
  # only within a cone.
  #spot {
  #  # Which way the beam points: a direction of any length but 0.
  #  # Default (0, -1, 0), straight down.
  #  direction { x: 0.5 y: -1 z: -1 }
  #  # Full light within this many degrees of direction (the cone's half
  #  # angle), 0 to less than 180. Default 30.
  #  cone_degrees: 30
  #  # Then fading smoothly to none over this many more degrees, 0 to less
  #  # than 180. Default 10.
  #  fade_degrees: 10
  #}
}

# A sphere.
sphere {
  # Centre, in scene units. Required.
  position { x: -1.2 y: 0 z: -5 }
  # Radius in scene units, more than 0. Required.
  radius: 1
  # Preset material, one of: ivory, red_rubber, green_rubber, blue_rubber,
  # orange_rubber, pink_rubber, red_plastic, black_plastic, mirror, glass,
  # chessboard. Default ivory.
  material: glass
  # true: use custom_material instead of material (see the triangle).
  # Default false.
  custom_material_enabled: false
}

# A triangle, seen from both sides.
triangle {
  # First corner, in scene units. Required.
  p0 { x: 0.4 y: -1 z: -6 }
  # Second corner. Required.
  p1 { x: 2.4 y: -1 z: -6 }
  # Third corner. Required.
  p2 { x: 1.4 y: 1.2 z: -6.5 }
  # Preset material, as for the sphere; not used here, since
  # custom_material_enabled is true. Default ivory.
  material: ivory
  # true: use custom_material instead of material. Default false.
  custom_material_enabled: true
  # A material of your own, used only when custom_material_enabled is true.
  custom_material {
    # Diffuse colour, 0 to 255 per channel. Required.
    color { r: 40 g: 110 b: 220 }
    # Weights of the four shading terms, usually 0 to 1: a0 diffuse light,
    # a1 specular highlight, a2 reflection, a3 refraction. Required.
    albedo { a0: 0.8 a1: 0.3 a2: 0.1 a3: 0 }
    # Specular exponent, 1 or more: 10 gives a broad highlight, 1000 a
    # small sharp one. Required.
    specular_comp: 50
    # Refractive index, used when a3 is above 0: 1 for air, 1.5 for glass.
    # Required.
    refractive_index: 1
    # A picture on the surface: an 8-bit PNG or JPEG file, relative to the
    # scene file's folder, at most 16384 pixels a side. The colour at a hit
    # is the picture's there (smoothly blended, repeating past its edges)
    # times color / 255, so r: 255 g: 255 b: 255 shows it as it is. Where
    # it lands: a triangle's p0, p1, p2 at the picture's bottom left,
    # bottom right and top left; a four-cornered shape's p0 to p3 at its
    # bottom left, bottom right, top right and top left; a sphere's middle
    # facing +z with the top at +y; a cylinder's bottom row at base, going
    # round the axis; a mesh face's vt lines (faces without them show
    # color). Default: none. Remove the # to use it: the file must exist.
    #texture: "wood.png"
  }
}

# A four-cornered shape: the corners in order around its edge, in one
# plane, making a convex outline. Seen from both sides.
rectangle {
  # First corner, in scene units. Required.
  p0 { x: -3 y: -1 z: -9 }
  # Second corner. Required.
  p1 { x: -3 y: 2 z: -9 }
  # Third corner. Required.
  p2 { x: 3 y: 2 z: -9 }
  # Fourth corner. Required.
  p3 { x: 3 y: -1 z: -9 }
  # Preset material, as for the sphere. Default ivory.
  material: orange_rubber
  # true: use custom_material instead of material. Default false.
  custom_material_enabled: false
}

# A mesh read from an .obj file (its vertex and face lines; faces
# of three corners become triangles, of four corners four-cornered shapes).
# Remove the leading # signs to use it: the file must exist.
#obj {
#  # Path of the .obj file, relative to the folder the scene is rendered
#  # from. Required.
#  fname: "./../obj/duck.obj"
#  # Preset material of every face, as for the sphere. Default ivory.
#  material: pink_rubber
#  # Size factor for the whole mesh, applied first: any finite number
#  # other than 0 (a negative one mirrors it). Default 1.
#  scale: 1.5
#  # Turn in degrees about x, then y, then z (positive turns y towards z,
#  # z towards x, x towards y), after scale. Default (0, 0, 0).
#  rotation { x: 0 y: 30 z: 0 }
#  # Offset added to every vertex after scale and rotation, in scene
#  # units. Default (0, 0, 0). The duck's feet are at y = -4 in its own
#  # file: scaled by 1.5 they are at -6, and y: 5 stands it on the floor.
#  translation { x: 4 y: 5 z: 1.5 }
#  # true: use a custom_material block, as in the triangle. Default false.
#  custom_material_enabled: false
#  # true: shade the faces smoothly, with normals blended across each face
#  # from its corners (the file's vn lines, or the average around each
#  # vertex); outlines and shadows stay those of the flat faces. Default
#  # false.
#  smooth: true
#}

# A closed cylinder: a round side and two flat caps.
cylinder {
  # Centre of one cap, in scene units. Required.
  base { x: 3 y: -1 z: -7 }
  # Centre of the other cap; any point other than base. Required.
  top { x: 3 y: 0.5 z: -7 }
  # Radius in scene units, more than 0. Required.
  radius: 0.4
  # Preset material, as for the sphere. Default ivory.
  material: green_rubber
  # true: use custom_material instead of material (see the triangle).
  # Default false.
  custom_material_enabled: false
}

# Print "Completed WxH image in N ms" at the end: true or false.
# Default true.
show_elapsed_time: true
# Draw the checkerboard floor, the plane y = -1 from x = -20 to 20 and
# z = -30 to 30: true or false. Default false.
show_checkerboard: true
# Colour of rays that hit nothing, 0 to 255 per channel.
# Default (50, 180, 205).
background_color { r: 50 g: 180 b: 205 }
# Ambient light added to every surface, usually 0 to 1. Default: when
# absent, the level the last scene set stays (0.05 at start).
ambient_light: 0.05
)";

// Cuts text at each newline and copies the lines whose first character other than a space is not a
// #. Blank lines go too, so the bare template has no gaps between blocks; it starts with width:
// 320, height: 240 and saveFile: true, one to a line. Settings switched off by a leading #, such
// as spot, texture and the whole obj block, count as comments here, so the bare scene has a light,
// a sphere, a triangle, a rectangle and a cylinder but no mesh.
std::string WithoutComments(const std::string& text) {
  std::string out;
  size_t start = 0;
  // start is the index of the first character not yet looked at. Each turn moves it past one line,
  // by at least 1, so the loop ends; an empty text skips it and gives an empty result.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; taking the end of the text instead keeps that line. It
    // also keeps npos out of the step at the bottom of the loop, where npos + 1 would wrap to 0
    // and start the text over again.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Skips the indentation inside blocks, so a comment two spaces deep in camera is found like
    // one at the margin. Only spaces are skipped: with a tab before its #, a line would be kept.
    const size_t first = line.find_first_not_of(' ');
    // npos means an empty line or one of spaces only, and must be ruled out first because it is no
    // valid index into line. Just one character is tested, so a # further along, such as in a
    // quoted file name, leaves the line whole.
    if (first != std::string::npos && line[first] != '#') {
      // Copies from the start of the line, not from first, so fields stay indented under their
      // block.
      out += line;
      // The cut left the newline out, so it is put back; a last line that came without one gains
      // one.
      out += '\n';
    }
    // Steps over the newline. For the four characters a, newline, #, b the first turn has end 1
    // and goes on at 2; the second has end 4 and sets start to 5, past the size. A text that ends
    // in a newline leaves start equal to the size, so no extra empty line is seen.
    start = end + 1;
  }
  return out;
}

}  // namespace

// Each call returns a string of its own, so changing it affects neither the template nor later
// results. Both forms parse to the same scene, because protobuf text format itself ignores a #
// comment up to the end of its line.
std::string SceneTemplateText(bool with_comments) {
  // The arms differ in type, so the character array is converted to std::string. In the other arm
  // the temporary string made for the parameter lasts until the call is done, and the result owns
  // its characters.
  return with_comments ? kCommentedTemplate
                       : WithoutComments(kCommentedTemplate);
}

}  // namespace glimra
