"""The installed package's version, for ``simwire.__version__``."""

import sys

if sys.version_info >= (3, 8):
    from importlib import metadata as _metadata
else:  # 3.7 has no importlib.metadata; the build writes the version beside us
    _metadata = None

DISTRIBUTION = "simwire"
# A source tree that was never built or installed has no version to report.
UNKNOWN = "0+unknown"


def package_version() -> str:
    """The version in the package's metadata; on 3.7 the one the build wrote
    into ``simwire._version``."""
    if _metadata is not None:
        try:
            return _metadata.version(DISTRIBUTION)
        except _metadata.PackageNotFoundError:
            pass
    try:
        from ._version import __version__ as written  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        return UNKNOWN
    return str(written)
