"""Commands run where some of the system's files are hidden: in a mount
namespace of their own, folders covered by empty ones and files read as
/dev/null (as root, or as root of a user namespace otherwise)."""
import os
import shlex

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def hiding_command(folders, files, argv):
    """argv in a namespace where the folders that exist are empty and the
    files read as /dev/null."""
    mounts = ["mount -t tmpfs -o size=1m tmpfs %s" % shlex.quote(d)
              for d in folders if os.path.isdir(d)]
    mounts += ["mount --bind /dev/null %s" % shlex.quote(f) for f in files]
    script = "set -e; %s exec %s" % ("".join(m + "; " for m in mounts),
                                     " ".join(map(shlex.quote, argv)))
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    return unshare + ["sh", "-c", script]
