"""Reading the files a user names or leaves in a known place (configuration,
registry stand-in, scenario, password, certificates, recordings) without
letting one hang or fill memory: only a regular file is read, it is opened
without waiting (a FIFO in its place never blocks the open) and checked
before the first byte, and a size cap bounds what is read.

A file that cannot be read so raises ``UnreadableFile``, an ``OSError``
whose text names the file and the reason.
"""

import errno
import os
import stat
from typing import BinaryIO, Optional

from ._error_root import Error

#: The caps of what is read whole, in bytes.
CONFIG_LIMIT = 1 << 20  # a configuration file, the registry stand-in
SCENARIO_LIMIT = 16 << 20
PASSWORD_LIMIT = 64 << 10
CERTIFICATE_LIMIT = 1 << 20

_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


class UnreadableFile(Error, OSError):
    """A file that is there but cannot be read as a regular file within its
    cap; ``reason`` says why in words ("it is a FIFO, not a regular file")."""

    def __init__(self, path: str, reason: str, code: int = errno.EINVAL) -> None:
        super().__init__(code, reason, path)
        self.path = path
        self.reason = reason

    def __str__(self) -> str:
        return "%s: %s" % (self.path, self.reason)


def kind_of(mode: int) -> str:
    """What a file that is not a regular one is, in words."""
    for test, name in _KINDS:
        if test(mode):
            return name
    return "no regular file"


def open_regular(path: str, limit: Optional[int] = None) -> BinaryIO:
    """Opens ``path`` for reading in binary mode when it is a regular file
    (of at most ``limit`` bytes, when given); ``UnreadableFile`` for
    anything else, ``FileNotFoundError`` when nothing is there."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
    flags |= getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        raise
    except IsADirectoryError:
        raise UnreadableFile(path, "it is a folder, not a regular file", errno.EISDIR)
    except OSError as error:
        raise UnreadableFile(path, (error.strerror or str(error)).lower(), error.errno or 0)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise UnreadableFile(path, "it is %s, not a regular file" % kind_of(info.st_mode))
        if limit is not None and info.st_size > limit:
            raise UnreadableFile(path, _too_large(info.st_size, limit), errno.EFBIG)
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_bytes(path: str, limit: int) -> bytes:
    """The whole of a regular file of at most ``limit`` bytes (a file that
    grows past the cap while it is read is refused too)."""
    with open_regular(path, limit) as file:
        try:
            data = file.read(limit + 1)
        except OSError as error:
            raise UnreadableFile(path, (error.strerror or str(error)).lower(), error.errno or 0)
    if len(data) > limit:
        raise UnreadableFile(path, _too_large(len(data), limit), errno.EFBIG)
    return data


def check_readable(path: str, limit: Optional[int] = None) -> None:
    """Raises as ``open_regular`` would, reading nothing: for a file that
    another library, or a reader of its own, opens by its name."""
    open_regular(path, limit).close()


def _too_large(size: int, limit: int) -> str:
    return "it is larger than the %s that such a file may have (%s)" % (
        _size(limit),
        "%d bytes" % size,
    )


def _size(count: int) -> str:
    if count % (1 << 20) == 0:
        return "%d MiB" % (count >> 20)
    if count % (1 << 10) == 0:
        return "%d KiB" % (count >> 10)
    return "%d bytes" % count
