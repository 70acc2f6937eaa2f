/* Appending to a buffer through a compression or decompression stream. */
#ifndef MOX_OR_MAINLOOP_BUFFERS_COMPRESS_H
#define MOX_OR_MAINLOOP_BUFFERS_COMPRESS_H

#include "common/util.h"

#include <cstddef>

struct buf_t;
struct mox_zlib_state_t;

/* Runs data_len bytes of data through state (borrowed) and appends what comes out to buf; with
 * done, the stream is ended. 0, or -1 when the stream fails or buf would reach its size limit
 * (output made before that stays in buf). */
MOX_MUST_CHECK int write_to_buf_zlib(buf_t *buf, mox_zlib_state_t *state, const char *data,
                                     size_t data_len, int done);

#endif
