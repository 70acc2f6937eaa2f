/* Feeds arbitrary bytes to a client directory connection as a server's whole answer (status line,
 * headers, a plain, deflated, gzipped or mislabelled body) and lets the purpose's handler take
 * it; the first byte picks the purpose and resource. */
#include "fuzz_doc_setup.h"

#define DIRCLIENT_PRIVATE
#include "common/util.h"
#include "common/util_time.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/dirclient.h"
#include "or/directory/directory.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

struct target {
    int purpose;
    const char *resource;
};

constexpr target kTargets[] = {
    {DIR_PURPOSE_FETCH_CONSENSUS, "ns"},
    {DIR_PURPOSE_FETCH_CONSENSUS, "microdesc"},
    {DIR_PURPOSE_FETCH_CERTIFICATE, "fp/0000000000000000000000000000000000000000"},
    {DIR_PURPOSE_FETCH_SERVERDESC, "d/0000000000000000000000000000000000000000"},
    {DIR_PURPOSE_FETCH_SERVERDESC, "all"},
    {DIR_PURPOSE_FETCH_EXTRAINFO, "d/0000000000000000000000000000000000000000"},
    {DIR_PURPOSE_FETCH_MICRODESC, "d/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    {DIR_PURPOSE_UPLOAD_SERVERDESC, nullptr},
};

bool initialized = false;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!initialized) {
        initialized = true;
        /* The failure counts read the download schedules. */
        fuzz_doc_setup(true);
        update_approx_time(time(nullptr));
    }
    if (size < 1)
        return 0;
    const target &t = kTargets[data[0] % (sizeof(kTargets) / sizeof(kTargets[0]))];
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->address = mox_strdup("127.0.0.1");
    conn->port = 9030;
    conn->purpose = (unsigned)t.purpose;
    conn->state = DIR_CONN_STATE_CLIENT_READING;
    conn->requested_resource = t.resource ? mox_strdup(t.resource) : nullptr;
    if (write_to_buf((const char *)data + 1, size - 1, conn->inbuf) < 0)
        abort();
    if (dirclient_handle_response(conn) < 0)
        dirclient_request_failed(conn);
    connection_free_(TO_CONN(conn));
    return 0;
}
