#define BUFFERS_PRIVATE
#include "or/mainloop/buffers_compress.h"

#include "common/compress.h"
#include "common/log.h"
#include "common/util.h"
#include "or/link/cell_st.h"
#include "or/mainloop/buffers.h"

#include <algorithm>

int write_to_buf_zlib(buf_t *buf, mox_zlib_state_t *state, const char *data, size_t data_len,
                      int done)
{
    /* A call that neither takes input nor makes output right after one that did the same is
     * stuck (say, finishing a stream that was cut short): give up instead of adding chunks. */
    int stalls = 0;
    for (;;) {
        if (!buf->tail || !CHUNK_REMAINING_CAPACITY(buf->tail))
            buf_add_chunk_with_capacity(buf, data_len / 4, 1);

        const size_t room = BUF_DATALEN_LIMIT - 1 - buf->datalen;
        if (room == 0) {
            log_warn(LD_GENERAL, "Compressed output would overflow a buffer; dropping it.");
            return -1;
        }
        char *next = CHUNK_WRITE_PTR(buf->tail);
        const size_t old_avail = std::min(CHUNK_REMAINING_CAPACITY(buf->tail), room);
        size_t avail = old_avail;
        const size_t old_data_len = data_len;
        const mox_zlib_output_t r = mox_zlib_process(state, &next, &avail, &data, &data_len, done);

        const size_t produced = old_avail - avail;
        buf->tail->datalen += produced;
        buf->datalen += produced;

        bool need_new_chunk = false;
        switch (r) {
        case MOX_ZLIB_ERR:
            return -1;
        case MOX_ZLIB_DONE:
            return 0;
        case MOX_ZLIB_OK:
            if (data_len == 0)
                return 0;
            break;
        case MOX_ZLIB_BUF_FULL:
            /* The stream stopped with room left: give it a fresh chunk. */
            if (avail)
                need_new_chunk = true;
            break;
        default:
            MOX_BUG(1);
            return -1;
        }

        if (produced == 0 && data_len == old_data_len) {
            if (++stalls > 1) {
                log_warn(LD_GENERAL, "Compression stream made no progress; giving up.");
                return -1;
            }
        } else {
            stalls = 0;
        }
        if (need_new_chunk)
            buf_add_chunk_with_capacity(buf, data_len / 4, 1);
    }
}
