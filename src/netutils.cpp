// netutils: not written yet.
