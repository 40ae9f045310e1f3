// http_request: not written yet.
