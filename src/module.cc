// The Python module: bindings only.
#include <pybind11/pybind11.h>

#include "glimra/scene_loader.h"
#include "glimra/scene_template.h"

namespace py = pybind11;

PYBIND11_MODULE(glimra, m) {
  m.doc() = R"pbdoc(
        Pybind11 glimra plugin
        -----------------------
        .. currentmodule:: glimra
        .. autosummary::
           :toctree: _generate
           RenderScene
           GenerateExample
           GenerateTemplate
           GenerateTemplateNoComment
    )pbdoc";

  m.def("RenderScene", &glimra::RenderScene, R"pbdoc(
        Render scene described in text_proto file.
    )pbdoc");
  m.def("GenerateExample", &glimra::GenerateExample, R"pbdoc(
        Generates a textproto file of a Example scene and saves it to the specified file.
    )pbdoc");
  m.def("GenerateTemplate", &glimra::GenerateTemplate, R"pbdoc(
        Generates an empty Template with comments for a scene.
    )pbdoc");
  m.def("GenerateTemplateNoComment", &glimra::GenerateTemplateNoComment, R"pbdoc(
        Generates an empty Template WITHOUT comments for a scene.
    )pbdoc");

  m.attr("__version__") = "dev";
}
