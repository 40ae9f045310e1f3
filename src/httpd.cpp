// httpd: not written yet.
