// rsapem: not written yet.
