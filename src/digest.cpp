// digest: not written yet.
