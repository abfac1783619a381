class Cancelled(Exception):
    """A render stopped because its cancel event was set."""


# Pickled (say, by a task farm) and shown under the package's own name.
Cancelled.__module__ = "glimrakit"
