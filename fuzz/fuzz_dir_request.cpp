/* Feeds arbitrary bytes, in arbitrary pieces, to a directory server connection as a DirPort
 * client would send them, and drains whatever it answers. */
#include "fuzz_doc_setup.h"

#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv_http.h"
#include "or/directory/dirserv_spool.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Plays one client session against a directory server connection built by hand. The first input
// byte sets the piece size, and the rest enters inbuf piece by piece until the connection leaves
// the command-wait state or is marked for close. The output is then emptied in rounds, so that a
// spooled answer can refill it, and the connection is released according to its close mark.
bool initialized = false;

void init_once()
{
    if (initialized)
        return;
    initialized = true;
    fuzz_doc_setup();
    update_approx_time(time(nullptr));
    common_digests_t digests{};
    // The clock has to be updated before this, since approx_time() dates the consensus.
    dirserv_set_cached_consensus_networkstatus("network-status-version 3\n", "ns", &digests,
                                               approx_time());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    if (size < 1)
        return 0;
    // Ranges from 1 to 64, so feeding always advances: a first byte of 130 gives 3.
    const size_t step = 1 + data[0] % 64;
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->purpose = DIR_PURPOSE_SERVER;
    conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
    if (mox_addr_parse(&conn->addr, "127.0.0.1") < 0)
        abort();
    conn->address = mox_strdup("127.0.0.1");
    const char *in = (const char *)data + 1;
    const size_t len = size - 1;
    for (size_t fed = 0; fed < len && conn->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT &&
                         !conn->marked_for_close;) {
        const size_t n = len - fed < step ? len - fed : step;
        if (write_to_buf(in + fed, n, conn->inbuf) < 0)
            abort();
        fed += n;
        const int r = connection_dir_process_inbuf(conn);
        if (r != 0 && r != -1)
            abort();
        // A refusal must also mark the connection, or the loop would go on feeding it.
        if (r == -1 && !conn->marked_for_close)
            abort();
    }
    /* Whatever was answered must drain and end. */
    for (int round = 0; round < 10000; ++round) {
        const size_t n = buf_datalen(conn->outbuf);
        if (n) {
            std::string piece(n, '\0');
            if (fetch_from_buf(piece.data(), n, conn->outbuf) < 0)
                abort();
            // The bytes were taken straight out of outbuf, so the count of bytes to flush is reset
            // by hand.
            conn->outbuf_flushlen = 0;
        }
        if (conn->state != DIR_CONN_STATE_SERVER_WRITING || conn->dir_spool_src == DIR_SPOOL_NONE)
            break;
        if (connection_dirserv_flushed_some(conn) < 0)
            break;
    }
    // Aborts if a spool is still active, whether the rounds ran out or a refill failed.
    if (conn->state == DIR_CONN_STATE_SERVER_WRITING && conn->dir_spool_src != DIR_SPOOL_NONE)
        abort();
    cached_dir_decref(conn->cached_dir);
    // Cleared so that freeing the connection cannot drop the same reference twice.
    conn->cached_dir = nullptr;
    if (conn->marked_for_close)
        close_closeable_connections();
    else
        connection_free(TO_CONN(conn));
    return 0;
}
