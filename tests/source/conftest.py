import os
import sys

# The namespace helpers and the reference pictures of the wheel's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "wheel"))
