#pragma once

#include <sndfile.h>

// libsndfile's virtual I/O over an open file descriptor: what libsndfile
// reads, writes and seeks goes to fd (short writes resumed, EINTR retried),
// and the errno of the first call that failed is kept, since libsndfile
// keeps only a text of its own; the caller can then say why, and can sync
// the descriptor itself. Used by the one thread that writes the file.
struct DescriptorIo {
    int fd = -1;
    int error = 0; // errno of the first failed call; 0 while none failed

    // Keeps code as the error unless one came before.
    void fail(int code);
    // The calls to hand to sf_open_virtual, with this object as user data.
    static SF_VIRTUAL_IO calls();
};
