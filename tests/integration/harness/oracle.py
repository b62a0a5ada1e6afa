"""Counting the comparisons of a suite with its oracle, per engine.

A suite that compares the service's answers with an oracle's records each
comparison with tally(cls, equal); when the class is done, one line on standard
error says how many requests were compared and how many answered the same:

    prometheus: 90 requests compared with the oracle, 90 equal
"""

import sys


def tally(cls, equal):
    """Counts one comparison for the test class cls (its `engine` names it)."""
    counts = cls.__dict__.get("_oracle_counts")
    if counts is None:
        counts = [0, 0]
        setattr(cls, "_oracle_counts", counts)
        cls.addClassCleanup(lambda: print(
            f"\n{cls.engine}: {counts[0]} requests compared with the oracle, "
            f"{counts[1]} equal", file=sys.stderr))
    counts[0] += 1
    counts[1] += bool(equal)
