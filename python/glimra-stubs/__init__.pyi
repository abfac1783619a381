"""Type stubs of the glimra extension module.

Every function takes one path, as str or bytes (None raises RuntimeError),
prints its status lines on file descriptor 1 and returns None.
"""

from typing import Union

__version__: str

def RenderScene(path: Union[str, bytes]) -> None:
    """Render scene described in text_proto file."""

def GenerateExample(path: Union[str, bytes]) -> None:
    """Generates a textproto file of a Example scene and saves it to the specified file."""

def GenerateTemplate(path: Union[str, bytes]) -> None:
    """Generates an empty Template with comments for a scene."""

def GenerateTemplateNoComment(path: Union[str, bytes]) -> None:
    """Generates an empty Template WITHOUT comments for a scene."""
