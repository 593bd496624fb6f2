"""Helpers shared by the Python tests, one module per kind of test: ``wire``
(a receive on a Sim that cannot hang), ``standin_client`` (a Sim against the
stand-in), ``client`` (the high-level client), ``cli`` (the simwire command as
a child process), ``process`` (a child Python whose lines can be awaited),
``chaos`` (the hostile peer) and ``paths`` (where the source tree is)."""
