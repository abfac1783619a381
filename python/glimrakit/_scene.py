"""The scene message classes, built at import from the schema's descriptor set.

The descriptor set is written by protoc when the package is built; building
the classes from it (rather than importing generated Python code) keeps them
working with whichever protobuf runtime is installed.
"""

import os
from typing import Any, List

from google.protobuf import (descriptor_pb2, descriptor_pool, message_factory,
                             symbol_database)


def _schema() -> Any:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scene.desc")
    with open(path, "rb") as f:
        return descriptor_pb2.FileDescriptorSet.FromString(f.read())


def _pool(files: Any) -> Any:
    # The default pool lets pickle rebuild nested messages (it looks them up
    # there by name). When another copy of the schema already sits in it,
    # the classes get a pool of their own instead.
    default = descriptor_pool.Default()
    try:
        default.FindMessageTypeByName("glimra.Scene")
    except KeyError:
        try:
            for file_proto in files.file:
                default.Add(file_proto)
            return default
        except Exception:
            pass
    pool = descriptor_pool.DescriptorPool()
    for file_proto in files.file:
        pool.Add(file_proto)
    return pool


# The runtime keeps message classes only while something refers to them;
# these references keep the names and registrations below alive.
_CLASSES: List[Any] = []


def _message_class(descriptor: Any, qualname: str, register: bool) -> Any:
    cls = message_factory.GetMessageClass(descriptor)
    # Pickle and repr name a class by module and qualified name: these are
    # glimrakit.Scene, glimrakit.Scene.Pos and so on.
    cls.__module__ = "glimrakit"
    cls.__qualname__ = qualname
    _CLASSES.append(cls)
    if register:
        symbol_database.Default().RegisterMessage(cls)
    for nested in descriptor.nested_types:
        _message_class(nested, qualname + "." + nested.name, register)
    return cls


_FILES = _schema()
_POOL = _pool(_FILES)
DESCRIPTOR = _POOL.FindFileByName(_FILES.file[-1].name)
Scene = _message_class(DESCRIPTOR.message_types_by_name["Scene"], "Scene",
                       _POOL is descriptor_pool.Default())

__all__ = ["DESCRIPTOR", "Scene"]
