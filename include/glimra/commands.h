// The routines behind the module's functions. They print the status lines,
// and they alone keep state from one call to the next: the ambient level
// that the last scene setting ambient_light left behind.
#pragma once

#include "glimra/cancel.h"
#include "scene.pb.h"

namespace glimra {

// Reads, renders and saves the scene file at path, printing the status
// lines and the progress bar. path may be null (Python's None): that is an
// error. A scene that sets ambient_light sets the carried level (as soon as
// it is parsed); the render uses the carried level. cancel is asked while
// the files are read and written and while the rows render; a stopped
// command saves nothing.
void RenderScene(const char* path, const CancelCheck& cancel = {});

// Writes the commented example scene to path and prints "Done". Its
// ambient_light is the carried level.
void GenerateExample(const char* path);

// Write the scene template, with or without its comments, to path and
// print "Done".
void GenerateTemplate(const char* path);
void GenerateTemplateNoComment(const char* path);

// The same three with cancel asked while the file is written (a FIFO
// without a reader waits for one); a true answer writes nothing.
void GenerateExample(const char* path, const CancelCheck& cancel);
void GenerateTemplate(const char* path, bool with_comments,
                      const CancelCheck& cancel);

// The example scene as a message; ambient_light as given.
Scene ExampleScene(float ambient_light);

// The carried ambient level: 0.05 until a scene sets ambient_light.
float CarriedAmbientLight();
void SetCarriedAmbientLight(float level);

}  // namespace glimra
