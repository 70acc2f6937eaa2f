/* Serves one file's bytes for every GET, as a minimal libevent HTTP server would: the figure the
 * directory-serving benchmark compares the cache against. Usage: mox_evhttp_baseline PORT FILE */
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

static std::string body;

static void answer(struct evhttp_request *req, void *)
{
    struct evbuffer *out = evhttp_request_get_output_buffer(req);
    evbuffer_add_reference(out, body.data(), body.size(), nullptr, nullptr);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Encoding", "deflate");
    evhttp_send_reply(req, 200, "OK", nullptr);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[2], std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    struct event_base *base = event_base_new();
    struct evhttp *http = evhttp_new(base);
    evhttp_set_gencb(http, answer, nullptr);
    if (evhttp_bind_socket(http, "127.0.0.1", (unsigned short)atoi(argv[1])) < 0) {
        fprintf(stderr, "cannot bind\n");
        return 1;
    }
    event_base_dispatch(base);
    evhttp_free(http);
    event_base_free(base);
    return 0;
}
