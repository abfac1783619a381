"""xyz(): a position in one token, for scenes built in Python."""

from ._scene import Scene


def xyz(x: float, y: float, z: float) -> Scene.Pos:
    """Scene.Pos(x=x, y=y, z=z): glimrakit.Scene(sphere=[{"position":
    glimrakit.xyz(0, 0, -5), "radius": 1}], width=320, height=240)."""
    return Scene.Pos(x=x, y=y, z=z)
