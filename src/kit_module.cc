// glimrakit._core: the private extension of the glimrakit package. Bindings
// only; argument checks and defaults live in the Python package.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "glimra/camera.h"
#include "glimra/cancel.h"
#include "glimra/commands.h"
#include "glimra/file_io.h"
#include "glimra/film.h"
#include "glimra/frame_buffer.h"
#include "glimra/png.h"
#include "glimra/render.h"
#include "glimra/scene_check.h"
#include "glimra/scene_loader.h"
#include "glimra/scene_message.h"
#include "glimra/scene_template.h"
#include "scene.pb.h"

namespace py = pybind11;

namespace {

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
  } catch (const std::invalid_argument& error) {
    Raise(PyExc_ValueError, error.what());
  } catch (const std::exception& error) {
    Raise(PyExc_RuntimeError, error.what());
  }
}

// A scene message, parsed strictly, waiting for its render; name (the
// file's, or "scene" for a message) heads the errors of its values.
struct ParsedScene {
  glimra::Scene scene;
  std::string name = "scene";
};

// Scene text read elsewhere (the farm's client ships what it read), parsed
// exactly as parse_scene_file parses; errors name the file as name.
std::unique_ptr<ParsedScene> ParseSceneTextAs(const py::bytes& text_bytes,
                                              const py::bytes& name_bytes) {
  const std::string text = text_bytes;
  const std::string name = name_bytes;
  auto parsed = std::make_unique<ParsedScene>();
  py::gil_scoped_release unlocked;
  parsed->scene = glimra::ParseSceneText(text, name);
  parsed->name = name;
  return parsed;
}

// A message the package serialized; fields it leaves out read as their
// defaults.
std::unique_ptr<ParsedScene> ParseSceneBytes(const py::bytes& data,
                                             const py::bytes& name) {
  auto parsed = std::make_unique<ParsedScene>();
  parsed->name = name;
  const std::string_view bytes = data;
  if (!glimra::ParseSceneMessage(bytes, &parsed->scene)) {
    throw py::value_error("the scene message could not be read");
  }
  return parsed;
}

py::object AmbientLight(const glimra::Scene& scene) {
  if (!scene.has_ambient_light()) return py::none();
  return py::float_(scene.ambient_light());
}

// The level RenderScene's lenient parse would leave behind, None when the
// text does not set one.
py::object LenientAmbientLight(const py::bytes& text) {
  glimra::Scene scene;
  glimra::ParseSceneLenient(std::string(text), &scene);
  return AmbientLight(scene);
}

// What stops a render from Python: Ctrl-C (any signal whose handler
// raises), the cancel event, or an exception in the progress callback.
// Every call runs on the thread that called render, with the lock taken
// only for the call.
class PythonChecks {
 public:
  PythonChecks(py::object is_set, py::object progress)
      : is_set_(std::move(is_set)), progress_(std::move(progress)) {}

  bool Stop() {
    py::gil_scoped_acquire locked;
    if (error_) return true;
    if (PyErr_CheckSignals() != 0) {
      error_.emplace();
      return true;
    }
    if (is_set_.is_none()) return false;
    try {
      if (PyObject_IsTrue(is_set_().ptr()) == 1) cancelled_ = true;
    } catch (py::error_already_set& error) {
      error_.emplace(std::move(error));
    }
    return cancelled_ || error_;
  }

  void Progress(int32_t done, int32_t total) {
    if (progress_.is_none()) return;
    py::gil_scoped_acquire locked;
    if (error_) return;
    try {
      progress_(done, total);
    } catch (py::error_already_set& error) {
      error_.emplace(std::move(error));
    }
  }

  // With the lock held, after the render: raises what stopped it.
  void RaisePending() {
    if (error_) {
      py::error_already_set error = std::move(*error_);
      error_.reset();
      throw error;
    }
    if (cancelled_) {
      py::object type = py::module_::import("glimrakit._errors").attr("Cancelled");
      PyErr_SetString(type.ptr(), "the render was cancelled");
      throw py::error_already_set();
    }
  }

 private:
  py::object is_set_;
  py::object progress_;
  std::optional<py::error_already_set> error_;
  bool cancelled_ = false;
};

// Runs work(cancel) with the lock released; cancel answers true on Ctrl-C
// or once the event is set, which a read from a silent pipe or a write onto
// a FIFO without a reader asks every 10 ms.
template <typename Work>
void Interruptibly(py::object is_set, Work&& work) {
  PythonChecks checks(std::move(is_set), py::none());
  const glimra::CancelCheck cancel = [&checks] { return checks.Stop(); };
  try {
    py::gil_scoped_release unlocked;
    work(cancel);
  } catch (const glimra::RenderCancelled&) {
    checks.RaisePending();
    throw;
  }
}

std::unique_ptr<ParsedScene> ParseSceneFile(const py::bytes& path_bytes,
                                            py::object is_set) {
  const std::string path = path_bytes;
  auto parsed = std::make_unique<ParsedScene>();
  Interruptibly(std::move(is_set), [&](const glimra::CancelCheck& cancel) {
    const std::string text =
        glimra::ReadWholeFile(path, glimra::InputKind::kScene, cancel);
    parsed->scene = glimra::ParseSceneText(text, path);
  });
  parsed->name = path;
  return parsed;
}

using Pixels = py::array_t<uint8_t, py::array::c_style>;

// The scene's size, once every problem of its values (size, camera,
// samples, placement) has been raised, all at once, as one ValueError.
std::pair<int32_t, int32_t> CheckedSize(const ParsedScene& parsed) {
  const glimra::Scene& scene = parsed.scene;
  std::vector<std::string> problems = glimra::SizeProblems(scene);
  if (problems.empty()) problems = glimra::SceneProblems(scene);
  glimra::ThrowProblems(parsed.name, problems);
  return {scene.width(), scene.height()};
}

// What encode_png refuses, asked before the pixels are copied into the
// contiguous array it takes.
void CheckPngShape(int64_t height, int64_t width) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (height > kMax || width > kMax) {
    throw py::value_error("pixels of shape (" + std::to_string(height) + ", " +
                          std::to_string(width) +
                          ", 3) are too large for a PNG");
  }
  glimra::CheckPngSize(static_cast<int32_t>(width),
                       static_cast<int32_t>(height));
}

// Loads the scene and renders rows [row_begin, row_end) into the film that
// make_film builds for the loaded scene, the lock released meanwhile (the
// film must not touch Python objects). The package has checked the
// arguments.
template <typename MakeFilm>
void RenderBand(const ParsedScene& parsed, const py::bytes& base_dir,
                float ambient, unsigned threads, int32_t row_begin,
                int32_t row_end, bool plain, py::object is_set,
                py::object progress, const MakeFilm& make_film) {
  PythonChecks checks(std::move(is_set), std::move(progress));
  glimra::LoadOptions load;
  load.base_dir = base_dir;
  load.ambient_light = ambient;
  load.cancel = [&checks] { return checks.Stop(); };
  load.threads = threads;
  glimra::RenderOptions options;
  options.threads = threads;
  options.row_begin = row_begin;
  options.row_end = row_end;
  options.search = plain ? glimra::SearchKind::kPlain : glimra::SearchKind::kTree;
  options.cancel = load.cancel;
  options.progress = [&checks](int32_t done, int32_t total) {
    checks.Progress(done, total);
  };
  try {
    py::gil_scoped_release unlocked;
    glimra::LoadedScene loaded = glimra::LoadScene(parsed.scene, load);
    auto film = make_film(loaded);
    try {
      glimra::RenderPixels(std::move(loaded), options, *film);
    } catch (const std::system_error& error) {
      // Starting a worker is the render's only system call that can fail.
      throw std::runtime_error(
          "threads=" + std::to_string(threads) +
          ": the system could not start that many threads (" + error.what() +
          "); ask for fewer");
    }
  } catch (const glimra::RenderCancelled&) {
    checks.RaisePending();
    throw;
  }
  checks.RaisePending();  // a progress callback that failed at the end
}

// What render refuses for a whole picture of this size, before it renders.
void CheckPicture(int32_t width, int32_t height) {
  glimra::Scene size;
  size.set_width(width);
  size.set_height(height);
  glimra::ThrowProblems("scene", glimra::SizeProblems(size));
  glimra::CheckRenderMemory(width, height);
}

// Renders rows [row_begin, row_end) of the scene into a new uint8 array.
Pixels RenderScene(const ParsedScene& parsed, const py::bytes& base_dir,
                   float ambient, unsigned threads, int32_t row_begin,
                   int32_t row_end, bool plain, py::object is_set,
                   py::object progress) {
  const int32_t width = CheckedSize(parsed).first;
  const int32_t rows = row_end - row_begin;
  glimra::CheckRenderMemory(width, rows);
  Pixels pixels({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width),
                 py::ssize_t{3}});
  uint8_t* out = pixels.mutable_data();
  RenderBand(parsed, base_dir, ambient, threads, row_begin, row_end, plain,
             std::move(is_set), std::move(progress),
             [&](const glimra::LoadedScene&) {
               return std::make_unique<glimra::ByteFilm>(out, width, row_begin);
             });
  return pixels;
}

// Renders rows [row_begin, row_end) of the scene once, keeping the passes
// named (each at most once, among color, depth, normal, object_id, alpha):
// a dict of new arrays by name.
py::dict RenderPasses(const ParsedScene& parsed, const py::bytes& base_dir,
                      float ambient, unsigned threads, int32_t row_begin,
                      int32_t row_end, bool plain, py::object is_set,
                      py::object progress,
                      const std::vector<std::string>& passes) {
  const int32_t width = CheckedSize(parsed).first;
  const int32_t rows = row_end - row_begin;
  const auto h = static_cast<py::ssize_t>(rows);
  const auto w = static_cast<py::ssize_t>(width);
  int32_t bytes_per_pixel = 0;
  for (const std::string& name : passes) {
    bytes_per_pixel += name == "color" || name == "normal" ? 12 : 4;
  }
  glimra::CheckRenderMemory(width, rows, bytes_per_pixel);

  py::dict arrays;
  glimra::PassArrays out;
  for (const std::string& name : passes) {
    if (name == "color" || name == "normal") {
      py::array_t<float> a({h, w, py::ssize_t{3}});
      (name == "color" ? out.color : out.normal) = a.mutable_data();
      arrays[name.c_str()] = a;
    } else if (name == "depth" || name == "alpha") {
      py::array_t<float> a({h, w});
      (name == "depth" ? out.depth : out.alpha) = a.mutable_data();
      arrays[name.c_str()] = a;
    } else if (name == "object_id") {
      py::array_t<int32_t> a({h, w});
      out.object_id = a.mutable_data();
      arrays[name.c_str()] = a;
    } else {
      throw py::value_error("unknown pass " + name);
    }
  }
  RenderBand(parsed, base_dir, ambient, threads, row_begin, row_end, plain,
             std::move(is_set), std::move(progress),
             [&](glimra::LoadedScene& loaded) {
               return std::make_unique<glimra::PassFilm>(
                   out, width, row_begin, std::move(loaded.object_ids));
             });
  return arrays;
}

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

void WriteFile(const py::bytes& path_bytes, const py::bytes& data,
               py::object is_set) {
  const std::string path = path_bytes;
  const std::string_view bytes = data;
  Interruptibly(std::move(is_set), [&](const glimra::CancelCheck& cancel) {
    glimra::WriteFileBytes(path, bytes.data(), bytes.size(), cancel);
  });
}

void GenerateExample(const py::bytes& path_bytes, py::object is_set) {
  const std::string path = path_bytes;
  Interruptibly(std::move(is_set), [&](const glimra::CancelCheck& cancel) {
    glimra::GenerateExample(path.c_str(), cancel);
  });
}

void GenerateTemplate(const py::bytes& path_bytes, bool with_comments,
                      py::object is_set) {
  const std::string path = path_bytes;
  Interruptibly(std::move(is_set), [&](const glimra::CancelCheck& cancel) {
    glimra::GenerateTemplate(path.c_str(), with_comments, cancel);
  });
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  // Local: the other module of the package, loaded later, must not take
  // over the errors of this one.
  py::register_local_exception_translator(&TranslateException);
  // The first render should not wait for the parser's tables.
  glimra::PrepareSceneParsing();
  m.doc() = "The compiled part of glimrakit; use the glimrakit package.";

  py::class_<ParsedScene>(m, "ParsedScene")
      .def_property_readonly("width",
                             [](const ParsedScene& p) { return p.scene.width(); })
      .def_property_readonly("height",
                             [](const ParsedScene& p) { return p.scene.height(); })
      .def_property_readonly("ambient_light",
                             [](const ParsedScene& p) { return AmbientLight(p.scene); })
      .def_property_readonly("fname", [](const ParsedScene& p) {
        return py::bytes(glimra::SceneFileName(p.scene));
      })
      .def_property_readonly("serialized", [](const ParsedScene& p) {
        return py::bytes(glimra::SerializeScene(p.scene));
      });
  m.def("parse_scene_file", &ParseSceneFile, py::arg("path"),
        py::arg("cancel") = py::none(),
        "Reads and strictly parses a scene file; cancel is an is_set callable.");
  m.def("parse_scene_text", &ParseSceneTextAs, py::arg("text"), py::arg("name"),
        "Strictly parses scene text; errors name the file as name.");
  m.def("parse_scene_bytes", &ParseSceneBytes, py::arg("data"),
        py::arg("name") = py::bytes("scene"),
        "Reads a serialized scene message; errors of its values name it as "
        "name.");
  m.attr("max_samples_per_pixel") = glimra::kMaxSamplesPerPixel;
  m.def("lenient_ambient_light", &LenientAmbientLight, py::arg("text"),
        "The ambient level that RenderScene's parse of the text sets, or None.");
  m.def("render", &RenderScene, py::arg("scene"), py::arg("base_dir"),
        py::arg("ambient"), py::arg("threads"), py::arg("row_begin"),
        py::arg("row_end"), py::arg("plain"), py::arg("cancel"),
        py::arg("progress"),
        "Renders a band of rows of a parsed scene into a new uint8 array.");
  m.def("render_passes", &RenderPasses, py::arg("scene"), py::arg("base_dir"),
        py::arg("ambient"), py::arg("threads"), py::arg("row_begin"),
        py::arg("row_end"), py::arg("plain"), py::arg("cancel"),
        py::arg("progress"), py::arg("passes"),
        "Renders a band of rows of a parsed scene once into a dict of float "
        "and int32 arrays, one per pass named.");
  m.def("check_png_shape", &CheckPngShape, py::arg("height"), py::arg("width"),
        "Raises what encode_png would refuse for pixels of this shape.");
  m.def("encode_png", &EncodePng, py::arg("pixels"),
        "The PNG file bytes for a (height, width, 3) uint8 array.");
  m.def("write_file", &WriteFile, py::arg("path"), py::arg("data"),
        py::arg("cancel") = py::none(),
        "Writes data to path through a temporary file and a rename.");
  m.def("generate_example", &GenerateExample, py::arg("path"),
        py::arg("cancel") = py::none(),
        "Writes the example scene to path and prints \"Done\".");
  m.def("generate_template", &GenerateTemplate, py::arg("path"),
        py::arg("with_comments"), py::arg("cancel") = py::none(),
        "Writes a scene template to path and prints \"Done\".");
  m.def("check_picture", &CheckPicture, py::arg("width"), py::arg("height"),
        "Raises what render would raise, before rendering, for this size.");
  m.def("template_text", &glimra::SceneTemplateText, py::arg("with_comments"),
        "The scene template's text, as generate_template writes it.");
}
