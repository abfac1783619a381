// The Python module: bindings only.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "glimra/cancel.h"
#include "glimra/commands.h"
#include "glimra/scene_loader.h"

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

// Asked by a running render: a signal whose Python handler raised (Ctrl-C
// raises KeyboardInterrupt) stops it, and that exception stays set.
bool SignalRaised() { return PyErr_CheckSignals() != 0; }

void RenderSceneInterruptibly(const char* path) {
  glimra::RenderScene(path, SignalRaised);
}

// Messages name files, and file names need not be UTF-8: bytes that do not
// decode show as \xNN, so the error still names the file.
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
  } catch (const py::value_error& error) {
    Raise(PyExc_ValueError, error.what());
  } catch (const py::error_already_set&) {
    throw;  // a Python error already: pybind11 restores it
  } catch (const py::builtin_exception&) {
    throw;  // pybind11's own errors
  } catch (const std::domain_error& error) {
    Raise(PyExc_ValueError, error.what());
  } catch (const std::invalid_argument& error) {
    Raise(PyExc_ValueError, error.what());
  } catch (const std::length_error& error) {
    Raise(PyExc_ValueError, error.what());
  } catch (const std::out_of_range& error) {
    Raise(PyExc_IndexError, error.what());
  } catch (const std::range_error& error) {
    Raise(PyExc_ValueError, error.what());
  } catch (const std::overflow_error& error) {
    Raise(PyExc_OverflowError, error.what());
  } catch (const std::exception& error) {
    // The types pybind11 itself would pick, whatever the message's bytes.
    Raise(PyExc_RuntimeError, error.what());
  }
}

}  // namespace

PYBIND11_MODULE(glimra, m) {
  // Local: the other module of the package, loaded later, must not take
  // over the errors of this one.
  py::register_local_exception_translator(&TranslateException);
  // The first render should not wait for the parser's tables.
  glimra::PrepareSceneParsing();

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

  m.def("RenderScene", &Run<RenderSceneInterruptibly>, R"pbdoc(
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
