// rsakey: not written yet.
