// http_response: not written yet.
