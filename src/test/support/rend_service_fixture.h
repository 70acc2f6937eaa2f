/* Onion-service records built by hand for the tests of the service's introduction points and
 * uploads: a service with a pooled key, points on chosen relays and their circuits. Not part of
 * the daemon. */
#ifndef MOX_TEST_SUPPORT_REND_SERVICE_FIXTURE_H
#define MOX_TEST_SUPPORT_REND_SERVICE_FIXTURE_H

#include "or/or.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_st.h"
#include "support/test_network.h"

/* A service with doc_pooled_key(key_index) as its key, its ids derived, empty point lists and
 * 3 points wanted. Free with rend_test_service_free. */
rend_service_t *rend_test_service_new(int key_index);
/* Frees the service with its points, descriptor, clients and key. */
void rend_test_service_free(rend_service_t *service);
/* A point on the relay of identity id_digest (at 127.0.0.1, a pooled onion key), never published,
 * with a fresh key; appended to the service's points in use. Borrowed. */
rend_intro_point_t *rend_test_add_point(rend_service_t *service, const char *id_digest);
/* An open circuit of purpose (14 or 15) for the point, carrying the service's query and the
 * point's key. Owned by the circuit list. */
origin_circuit_t *rend_test_intro_circuit(const rend_service_t *service,
                                          const rend_intro_point_t *intro, uint8_t purpose);
/* A client with the name and a cookie filled with fill, with a fresh key when stealth. */
rend_authorized_client_t *rend_test_client_new(const char *name, char fill, bool stealth);

/* A network of eight relays and one hand-built service (key 5), freed after each test with
 * every circuit and connection. */
class RendServiceTest : public DirTest
{
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    rend_service_t *service = nullptr;
};

#endif
