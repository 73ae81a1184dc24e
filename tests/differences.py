"""How two byte strings differ, as every check of the built programs and
packages says it: the first offset where they part, and the bytes of both
sides there."""


def escape(data):
    return repr(bytes(data))[2:-1]


def first_difference(expected, actual):
    """The first offset where the two differ, or the shorter one's length."""
    for i, (a, b) in enumerate(zip(expected, actual)):
        if a != b:
            return i
    return min(len(expected), len(actual))


def diff_bytes(what, expected, actual):
    """Lines telling how two byte strings differ: both in full when they are
    short, else their sizes, the first offset where they differ and some
    bytes of each from just before it."""
    at = first_difference(expected, actual)
    if len(expected) <= 400 and len(actual) <= 400:
        return ["%s differs at byte %d" % (what, at),
                "  expected: b'%s'" % escape(expected),
                "  actual:   b'%s'" % escape(actual)]
    start = max(0, at - 4)
    end = at + 12
    return ["%s: expected %d bytes, got %d; first difference at offset %d"
            % (what, len(expected), len(actual), at),
            "  expected[%d:]: b'%s'" % (start, escape(expected[start:end])),
            "  actual[%d:]:   b'%s'" % (start, escape(actual[start:end]))]


if __name__ == "__main__":
    # differences.py WHAT EXPECTED ACTUAL: how the file ACTUAL differs from
    # the file EXPECTED, for a check that is no Python program.
    import sys
    what, expected, actual = sys.argv[1:]
    with open(expected, "rb") as a, open(actual, "rb") as b:
        print("\n".join(diff_bytes(what, a.read(), b.read())))
