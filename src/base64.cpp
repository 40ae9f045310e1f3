// base64: not written yet.
