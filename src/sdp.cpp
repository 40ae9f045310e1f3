// sdp: not written yet.
