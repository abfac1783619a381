// The Python module: bindings only.
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string>

#include "glimra/scene_loader.h"
#include "glimra/scene_template.h"

namespace py = pybind11;

namespace {

// A path argument: str (as UTF-8), bytes (as is) or None. Nothing else is
// taken, so pybind11 answers other types with its TypeError.
struct PathArg {
  std::optional<std::string> value;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<PathArg> {
  PYBIND11_TYPE_CASTER(PathArg, const_name("str"));

  bool load(handle src, bool) {
    if (src.is_none()) {
      value.value.reset();
      return true;
    }
    if (PyUnicode_Check(src.ptr())) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
      if (utf8 == nullptr) throw error_already_set();
      value.value.emplace(utf8, static_cast<size_t>(size));
      return true;
    }
    if (PyBytes_Check(src.ptr())) {
      value.value.emplace(PyBytes_AS_STRING(src.ptr()),
                          static_cast<size_t>(PyBytes_GET_SIZE(src.ptr())));
      return true;
    }
    return false;
  }
};
}  // namespace pybind11::detail

namespace {

// Hands the command a C string, or null for None. A NUL inside the path
// would silently cut it short and name another file, so it is refused.
template <void (*Command)(const char*)>
void Run(const PathArg& path) {
  if (!path.value) return Command(nullptr);
  if (path.value->find('\0') != std::string::npos) {
    throw py::value_error("the path contains a NUL character: " +
                          std::string(path.value->c_str()));
  }
  Command(path.value->c_str());
}

}  // namespace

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

  m.def("RenderScene", &Run<glimra::RenderScene>, R"pbdoc(
        Render scene described in text_proto file.
    )pbdoc");
  m.def("GenerateExample", &Run<glimra::GenerateExample>, R"pbdoc(
        Generates a textproto file of a Example scene and saves it to the specified file.
    )pbdoc");
  m.def("GenerateTemplate", &Run<glimra::GenerateTemplate>, R"pbdoc(
        Generates an empty Template with comments for a scene.
    )pbdoc");
  m.def("GenerateTemplateNoComment", &Run<glimra::GenerateTemplateNoComment>, R"pbdoc(
        Generates an empty Template WITHOUT comments for a scene.
    )pbdoc");

  m.attr("__version__") = "dev";
}
