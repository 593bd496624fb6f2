"""The ``simwire`` command-line tool (``python -m simwire``): ``doctor``,
``watch``, ``record``, ``events``, and the ``standin`` and ``demo`` aliases.
One module per subcommand; ``main`` parses the command line and runs one."""

from .main import main

__all__ = ["main"]
