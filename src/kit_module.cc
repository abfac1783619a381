// glimrakit._core: the private extension of the glimrakit package. Bindings
// only; argument checks and defaults live in the Python package.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "glimra/frame_buffer.h"
#include "glimra/png.h"
#include "glimra/scene_loader.h"
#include "glimra/scene_template.h"

namespace py = pybind11;

namespace {

// Paths arrive as the bytes the system sees; the package has checked them.
std::string Bytes(const py::bytes& value) { return std::string(value); }

// Messages name files, and file names need not be UTF-8: bytes that do not
// decode show as \xNN, so the error keeps its type and still names the file.
void Raise(PyObject* type, const char* message) {
  PyObject* text = PyUnicode_DecodeUTF8(message, std::strlen(message),
                                        "backslashreplace");
  if (text == nullptr) return;  // the decoding failure is what is raised
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void TranslateException(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::bad_alloc& error) {
    Raise(PyExc_MemoryError, error.what());
  } catch (const std::exception& error) {
    Raise(PyExc_RuntimeError, error.what());
  }
}

using Pixels = py::array_t<uint8_t, py::array::c_style>;

// The package hands a C-contiguous (height, width, 3) uint8 array.
py::bytes EncodePng(const Pixels& pixels) {
  if (pixels.ndim() != 3 || pixels.shape(2) != 3) {
    throw py::value_error("pixels must have shape (height, width, 3)");
  }
  const auto height = static_cast<int32_t>(pixels.shape(0));
  const auto width = static_cast<int32_t>(pixels.shape(1));
  if (height != pixels.shape(0) || width != pixels.shape(1)) {
    throw py::value_error("pixels is too large for a PNG");
  }
  std::string png;
  {
    py::gil_scoped_release unlocked;
    png = glimra::EncodePng(pixels.data(), width, height);
  }
  return py::bytes(png);
}

void WriteFile(const py::bytes& path, const py::bytes& data) {
  const std::string p = Bytes(path);
  const std::string_view bytes = data;
  py::gil_scoped_release unlocked;
  glimra::WriteFileBytes(p, bytes.data(), bytes.size());
}

void GenerateExample(const py::bytes& path) {
  const std::string p = Bytes(path);
  glimra::GenerateExample(p.c_str());
}

void GenerateTemplate(const py::bytes& path, bool with_comments) {
  const std::string p = Bytes(path);
  if (with_comments) {
    glimra::GenerateTemplate(p.c_str());
  } else {
    glimra::GenerateTemplateNoComment(p.c_str());
  }
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  py::register_exception_translator(&TranslateException);
  m.doc() = "The compiled part of glimrakit; use the glimrakit package.";

  m.def("encode_png", &EncodePng, py::arg("pixels"),
        "The PNG file bytes for a (height, width, 3) uint8 array.");
  m.def("write_file", &WriteFile, py::arg("path"), py::arg("data"),
        "Writes data to path through a temporary file and a rename.");
  m.def("generate_example", &GenerateExample, py::arg("path"),
        "Writes the example scene to path and prints \"Done\".");
  m.def("generate_template", &GenerateTemplate, py::arg("path"),
        py::arg("with_comments"),
        "Writes a scene template to path and prints \"Done\".");
}
