/*
 * Builds onion-service records directly in memory, without the daemon's own set-up, and frees them
 * again. A service owns its points and clients; circuits made for a point go to the circuit list
 * and hold their own copies of what they need. RendServiceTest joins this to the test network and
 * frees the service first, then the circuits and connections, then the network's state.
 */
#include "support/rend_service_fixture.h"

#include <cstring>

#include "common/address.h"
#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/rend/rendcommon.h"
#include "or/mainloop/connection.h"
#include "support/doc_writer.h"

rend_service_t *rend_test_service_new(int key_index)
{
    // Zeroed memory leaves clients and desc null until a test sets them; rend_test_service_free
    // skips a null client list.
    auto *s = static_cast<rend_service_t *>(mox_malloc_zero(sizeof(rend_service_t)));
    // The pooled key is shared with other users, so the service takes its own hold on it and gives
    // that back when freed.
    s->private_key = crypto_pk_dup_key(doc_pooled_key(key_index));
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failure here
    // ends the process.
    if (rend_get_service_id(s->private_key, s->service_id) < 0 ||
        crypto_pk_get_digest(s->private_key, s->pk_digest) < 0)
        abort();
    s->intro_nodes = smartlist_new();
    s->expiring_nodes = smartlist_new();
    s->n_intro_points_wanted = 3;
    s->auth_type = REND_NO_AUTH;
    return s;
}

void rend_test_service_free(rend_service_t *s)
{
    if (!s)
        return;
    // Both lists own their points. A test that moves a point to expiring_nodes must take it out of
    // intro_nodes, or it is freed twice.
    for (smartlist_t *l : {s->intro_nodes, s->expiring_nodes}) {
        SMARTLIST_FOREACH(l, rend_intro_point_t *, ip, rend_intro_point_free_(ip));
        smartlist_free(l);
    }
    if (s->clients) {
        SMARTLIST_FOREACH(s->clients, rend_authorized_client_t *, c,
                          rend_authorized_client_free_(c));
        smartlist_free(s->clients);
    }
    rend_service_descriptor_free(s->desc);
    crypto_pk_free(s->private_key);
    mox_free(s);
}

rend_intro_point_t *rend_test_add_point(rend_service_t *service, const char *id_digest)
{
    auto *ip = static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t)));
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001);
    ip->extend_info =
        extend_info_new("point", id_digest, doc_pooled_key(1), nullptr, &addr, 9001);
    // The point's own key is generated anew for each point, unlike the pooled onion key above, so
    // two points never share it.
    ip->intro_key = crypto_pk_new();
    if (crypto_pk_generate_key(ip->intro_key) < 0)
        abort();
    ip->time_published = -1;
    ip->time_to_expire = -1;
    ip->max_introductions = 20000;
    smartlist_add(service->intro_nodes, ip);
    return ip;
}

origin_circuit_t *rend_test_intro_circuit(const rend_service_t *service,
                                          const rend_intro_point_t *intro, uint8_t purpose)
{
    origin_circuit_t *circ = origin_circuit_new();
    circ->purpose = purpose;
    circ->state = CIRCUIT_STATE_OPEN;
    // The build state is allocated only if the new circuit has none, and an exit already in it is
    // freed before being replaced.
    if (!circ->build_state)
        circ->build_state =
            static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
    extend_info_free(circ->build_state->chosen_exit);
    // The exit is copied and the key below gets its own hold, so the circuit stays usable after
    // the point is freed, as happens in TearDown.
    circ->build_state->chosen_exit = extend_info_dup(intro->extend_info);
    circ->rend_data = rend_data_service_create(service->service_id, service->pk_digest, nullptr,
                                               service->auth_type);
    circ->intro_key = crypto_pk_dup_key(intro->intro_key);
    return circ;
}

rend_authorized_client_t *rend_test_client_new(const char *name, char fill, bool stealth)
{
    auto *c = static_cast<rend_authorized_client_t *>(
        mox_malloc_zero(sizeof(rend_authorized_client_t)));
    c->client_name = mox_strdup(name);
    memset(c->descriptor_cookie, fill, sizeof(c->descriptor_cookie));
    if (stealth) {
        c->client_key = crypto_pk_new();
        if (crypto_pk_generate_key(c->client_key) < 0)
            abort();
    }
    return c;
}

void RendServiceTest::SetUpTestSuite()
{
    // Set before the base class runs, so that its suite set-up already finds eight relays asked
    // for.
    n_relays = 8;
    DirTest::SetUpTestSuite();
}

void RendServiceTest::SetUp()
{
    DirTest::SetUp();
    service = rend_test_service_new(5);
}

void RendServiceTest::TearDown()
{
    rend_test_service_free(service);
    service = nullptr;
    circuit_free_all();
    connection_free_all();
    DirTest::TearDown();
}
