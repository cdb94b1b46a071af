"""Commands started as a terminal's shell starts a foreground job.

A shell that starts the tests in the background (`scripts/test &`, a CI runner's shell without
job control) leaves SIGINT ignored, and a child inherits that: a Ctrl+C sent to it would then
be dropped before any of our code could see it. A test of what Ctrl+C does starts its child
with SIGINT at its default, as a terminal's shell does.
"""


def foreground(command):
    """`command` (a sequence of arguments) started with SIGINT at its default."""
    return ["/usr/bin/env", "--default-signal=INT", *command]
