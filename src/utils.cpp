// utils: not written yet.
