"""``simwire view``: a local web page with the simulator's live values,
charts, the track and events, and the WebSocket stream under it that any
program can read.

The web server needs the optional extra ``simwire[view]``; this package's
own modules that do not serve (``security``, ``hub``, ``messages``,
``session``) import without it.
"""
