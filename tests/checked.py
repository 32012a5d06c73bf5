"""Running a command from a test: its output captured, and shown when it fails."""

import subprocess

# Enough of a failed build's output to show its error, not the whole log.
SHOWN = 3000


def _tail(stream):
    if isinstance(stream, bytes):
        stream = stream.decode(errors="replace")
    return stream[-SHOWN:]


def run(*argv, check=True, text=True, **kwargs):
    """Runs argv; with check, a failure raises with the end of its output."""
    done = subprocess.run(argv, capture_output=True, text=text, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited {done.returncode}:\n"
                             f"{_tail(done.stdout)}{_tail(done.stderr)}")
    return done
