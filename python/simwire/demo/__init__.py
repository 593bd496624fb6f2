"""``python -m simwire.demo``: simwire at work in a minute.

Connects to a simulator when one is reachable, else starts the stand-in
simulator in the background and says so; subscribes to a few events, defines
a data set, asks for it every second and shows the values and the events live
until Ctrl-C (or ``--seconds N``), then stops cleanly with a summary line.
"""
