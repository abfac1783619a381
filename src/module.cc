// The Python module: bindings only.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>

#include "glimra/cancel.h"
#include "glimra/scene_loader.h"

namespace py = pybind11;

namespace {

// Asked by a running render: a signal whose Python handler raised (Ctrl-C
// raises KeyboardInterrupt) stops it, and that exception stays set.
bool SignalRaised() { return PyErr_CheckSignals() != 0; }

void RenderSceneInterruptibly(const char* path) {
  glimra::RenderScene(path, SignalRaised);
}

bool IsUtf8(const char* text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text, std::strlen(text), nullptr);
  if (decoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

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
  } catch (const glimra::RenderCancelled& cancelled) {
    // The exception that the signal handler raised is already set.
    if (!PyErr_Occurred()) Raise(PyExc_KeyboardInterrupt, cancelled.what());
  } catch (const std::bad_alloc& error) {
    Raise(PyExc_MemoryError, error.what());
  } catch (const std::exception& error) {
    if (IsUtf8(error.what())) throw;  // pybind11's own translation
    Raise(PyExc_RuntimeError, error.what());
  }
}

}  // namespace

PYBIND11_MODULE(glimra, m) {
  py::register_exception_translator(&TranslateException);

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

  m.def("RenderScene", &RenderSceneInterruptibly, R"pbdoc(
        Render scene described in text_proto file.
    )pbdoc");
  m.def("GenerateExample", &glimra::GenerateExample, R"pbdoc(
        Generates a textproto file of a Example scene and saves it to the specified file.
    )pbdoc");
  m.def("GenerateTemplate", &RenderSceneInterruptibly, R"pbdoc(
        Generates an empty Template with comments for a scene.
    )pbdoc");
  m.def("GenerateTemplateNoComment", &RenderSceneInterruptibly, R"pbdoc(
        Generates an empty Template WITHOUT comments for a scene.
    )pbdoc");

  m.attr("__version__") = "dev";
}
