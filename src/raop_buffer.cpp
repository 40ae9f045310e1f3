// raop_buffer: not written yet.
