#!/usr/bin/env python3
"""Writes obj/duck.obj, the duck mesh that the example scenes use.

The duck is built from lofted parts (body, wings, neck, head, eyes, bill,
tail) in its own frame: feet on y = 0, facing +x, its left side towards +z.
Ring bands become four-corner faces and the closed ends fans of triangles,
so the file mixes both kinds.

Placement: the example scene loads the mesh with the translation (1, 3, 1)
and looks from the origin along -z, with the checkerboard floor at y = -1
and a mirror sphere at (0, 0.5, -4). So the vertices are written already
moved to WORLD_SPOT minus that translation: the duck then stands on the
floor in front of the sphere, to its right, turned a little towards the
camera.

Plain Python, no packages; the output is the same on every run.
Usage: python3 tools/make_duck.py [output path]
"""

import math
import os
import sys

SCALE = 0.85                  # duck units to scene units
YAW_DEGREES = 160.0           # turn about +y: head to the left, towards us
WORLD_SPOT = (1.75, -1.0, -2.9)  # where the feet touch the floor
EXAMPLE_TRANSLATION = (1.0, 3.0, 1.0)


class Mesh:
    def __init__(self):
        self.vertices = []
        self.faces = []

    def add_vertex(self, p):
        self.vertices.append(p)
        return len(self.vertices)  # obj indices start at 1

    def loft(self, rings, front_tip=None, back_tip=None):
        """Joins rings of equal length with quads; a tip closes an end with
        a triangle fan. Every face of the part is wound to face away from
        the part's centre, so that its normal points out."""
        start = len(self.vertices)
        faces = []
        first = [[self.add_vertex(p) for p in ring] for ring in rings]
        n = len(rings[0])
        for a, b in zip(first, first[1:]):
            for i in range(n):
                j = (i + 1) % n
                faces.append((a[i], a[j], b[j], b[i]))
        for tip_point, ring in ((front_tip, first[0]), (back_tip, first[-1])):
            if tip_point is None:
                continue
            tip = self.add_vertex(tip_point)
            for i in range(n):
                faces.append((tip, ring[i], ring[(i + 1) % n]))
        part = self.vertices[start:]
        center = [sum(p[k] for p in part) / len(part) for k in range(3)]
        for face in faces:
            self.faces.append(face if self.faces_away(face, center)
                              else tuple(reversed(face)))

    def faces_away(self, face, center):
        p0, p1, p2 = (self.vertices[i - 1] for i in face[:3])
        u = [p1[k] - p0[k] for k in range(3)]
        v = [p2[k] - p0[k] for k in range(3)]
        normal = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                  u[0] * v[1] - u[1] * v[0])
        mid = [sum(self.vertices[i - 1][k] for i in face) / len(face)
               for k in range(3)]
        return sum(normal[k] * (mid[k] - center[k]) for k in range(3)) >= 0


def ring_yz(x, y, z, ry, rz, count):
    """A ring around an axis parallel to x."""
    return [(x, y + ry * math.sin(2 * math.pi * k / count),
             z + rz * math.cos(2 * math.pi * k / count))
            for k in range(count)]


def ring_xz(x, y, z, rx, rz, count):
    """A ring around an axis parallel to y."""
    return [(x + rx * math.cos(2 * math.pi * k / count), y,
             z - rz * math.sin(2 * math.pi * k / count))
            for k in range(count)]


def ellipsoid_along_y(mesh, center, radii, rings, segments, shape=None):
    """An ellipsoid with its poles on the y axis; shape(p, t) may move each
    point, t running from -1 (bottom) to 1 (top)."""
    cx, cy, cz = center
    rx, ry, rz = radii
    ring_list = []
    for i in range(1, rings):
        phi = -math.pi / 2 + math.pi * i / rings
        y = cy + ry * math.sin(phi)
        ring = ring_xz(cx, y, cz, rx * math.cos(phi), rz * math.cos(phi),
                       segments)
        if shape:
            ring = [shape(p, math.sin(phi)) for p in ring]
        ring_list.append(ring)
    bottom = (cx, cy - ry, cz)
    top = (cx, cy + ry, cz)
    if shape:
        bottom, top = shape(bottom, -1.0), shape(top, 1.0)
    mesh.loft(ring_list, front_tip=bottom, back_tip=top)


def ellipsoid_along_x(mesh, center, radii, rings, segments, shape=None):
    """An ellipsoid with its poles on the x axis; shape(p, t) may move each
    point, t running from -1 (rear) to 1 (front)."""
    cx, cy, cz = center
    rx, ry, rz = radii
    ring_list = []
    for i in range(1, rings):
        phi = -math.pi / 2 + math.pi * i / rings
        x = cx + rx * math.sin(phi)
        ring = ring_yz(x, cy, cz, ry * math.cos(phi), rz * math.cos(phi),
                       segments)
        if shape:
            ring = [shape(p, math.sin(phi)) for p in ring]
        ring_list.append(ring)
    rear = (cx - rx, cy, cz)
    front = (cx + rx, cy, cz)
    if shape:
        rear, front = shape(rear, -1.0), shape(front, 1.0)
    mesh.loft(ring_list, front_tip=rear, back_tip=front)


def body_shape(p, t):
    """Egg-shaped body: fuller in front, the rear drawn up into the tail
    root, the belly flattened where it rests on the ground."""
    x, y, z = p
    cy = 0.42
    fullness = 1.0 + 0.12 * t
    y = cy + (y - cy) * fullness
    z = z * fullness
    if t < 0:
        y += 0.22 * t * t
        # Narrow and flatten the rear so it ends in a ridge, not a ball.
        z *= 1.0 - 0.35 * t * t
    return (x, max(y, 0.0), z)


def build_duck():
    mesh = Mesh()
    # Body: 0.62 half length, feet (flattened belly) on y = 0.
    ellipsoid_along_x(mesh, (0.0, 0.42, 0.0), (0.62, 0.42, 0.40), 30, 40,
                      body_shape)
    # Wings: flat ellipsoids on both flanks, tilted up towards the rear.
    for side in (1.0, -1.0):
        def wing(p, t, side=side):
            x, y, z = p
            return (x, y - 0.12 * (x + 0.05), z)
        ellipsoid_along_x(mesh, (-0.08, 0.55, side * 0.36),
                          (0.40, 0.17, 0.07), 14, 24, wing)
    # Neck: a tapered tube from the body's front into the head.
    neck = []
    for i in range(7):
        t = i / 6
        x = 0.33 + 0.12 * t
        y = 0.62 + 0.34 * t
        r = 0.19 - 0.04 * t
        neck.append(ring_xz(x, y, 0.0, r, r, 24))
    mesh.loft(neck)
    # Head: a sphere a little longer than high.
    head_center = (0.48, 1.02, 0.0)
    ellipsoid_along_y(mesh, head_center, (0.27, 0.24, 0.23), 20, 32)
    # Eyes: small beads on both sides of the head.
    for side in (1.0, -1.0):
        d = (0.55, 0.35, side * 0.76)
        n = math.sqrt(sum(c * c for c in d))
        eye = tuple(head_center[k] + 0.235 * d[k] / n for k in range(3))
        ellipsoid_along_y(mesh, eye, (0.04, 0.04, 0.04), 8, 12)
    # Bill: broad and flat, drooping slightly, rounded at the tip.
    bill = []
    for i in range(11):
        t = i / 10
        x = 0.64 + 0.30 * t
        y = 0.95 - 0.05 * t * t
        half_width = 0.13 - 0.02 * t
        half_height = 0.08 - 0.04 * t
        bill.append(ring_yz(x, y, 0.0, half_height, half_width, 24))
    mesh.loft(bill, front_tip=(0.62, 0.95, 0.0), back_tip=(0.96, 0.895, 0.0))
    # Tail: a short flat wedge pointing up and back from the rump.
    tail = []
    for i in range(7):
        t = i / 6
        x = -0.44 - 0.24 * t
        y = 0.60 + 0.18 * t
        tail.append(ring_yz(x, y, 0.0, 0.11 * (1 - 0.6 * t),
                            0.20 * (1 - 0.5 * t), 20))
    mesh.loft(tail, front_tip=(-0.71, 0.80, 0.0), back_tip=(-0.40, 0.58, 0.0))
    return mesh


def place(p):
    """Duck frame to the coordinates written in the file."""
    x, y, z = (c * SCALE for c in p)
    a = math.radians(YAW_DEGREES)
    x, z = x * math.cos(a) + z * math.sin(a), -x * math.sin(a) + z * math.cos(a)
    return tuple(v + WORLD_SPOT[k] - EXAMPLE_TRANSLATION[k]
                 for k, v in enumerate((x, y, z)))


def number(v):
    text = "%.5f" % v
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def write_obj(mesh, path):
    triangles = sum(1 for f in mesh.faces if len(f) == 3)
    quads = len(mesh.faces) - triangles
    lines = [
        "# duck.obj: made by tools/make_duck.py; do not edit by hand.",
        "# %d vertices, %d faces (%d triangles, %d quads)."
        % (len(mesh.vertices), len(mesh.faces), triangles, quads),
        "# Load it with the translation (1, 3, 1) to stand it on the floor.",
    ]
    for p in mesh.vertices:
        lines.append("v " + " ".join(number(c) for c in place(p)))
    for f in mesh.faces:
        lines.append("f " + " ".join(str(i) for i in f))
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "obj", "duck.obj")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    write_obj(build_duck(), path)


if __name__ == "__main__":
    main()
