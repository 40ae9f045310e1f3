// logger: not written yet.
