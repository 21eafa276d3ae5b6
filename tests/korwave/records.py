"""Reading the error records of the checkers in tests."""


def places(records, *lists):
    """(list number, index, message, class name, code) of every record, where the
    list number says which of `lists` holds the record's instruction; each
    record's neighbours are checked against that list."""
    out = []
    for r in records:
        for n, items in enumerate(lists):
            hits = [i for i, x in enumerate(items) if x is r[2]]
            if hits:
                i = hits[0]
                assert r[1] is (items[i - 1] if i > 0 else None)
                assert r[3] is (items[i + 1] if i < len(items) - 1 else None)
                out.append((n, i, r[0], r[4].__name__, r[5]))
                break
        else:
            raise AssertionError(f"record of an item in no list: {r}")
    return out
