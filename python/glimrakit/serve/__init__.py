"""glimra serve: a scene file in the browser, its picture re-rendered as the
text is edited.

    glimra serve scene.textproto

or from Python, on a thread of its own:

    from glimrakit.serve import Editor, serve_in_thread
    editor = Editor("scene.textproto")
    serve_in_thread(editor)
    print(editor.url)          # open it; editor.shutdown(); editor.close()
"""

from ._files import SceneFileError
from ._http import Editor, serve_in_thread

__all__ = ["Editor", "SceneFileError", "serve_in_thread"]
