// raop_rtp: not written yet.
