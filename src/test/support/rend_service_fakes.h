/* Stand-ins for the service list, the introduction points and the circuit launcher, for tests of
 * a service's answers to its clients: the service and point they find are the ones a test put
 * here, and launched circuits are bare records that never build. */
#ifndef MOX_TEST_SUPPORT_REND_SERVICE_FAKES_H
#define MOX_TEST_SUPPORT_REND_SERVICE_FAKES_H

#include <cstring>

#include "common/util.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/circuit_st.h"
#include "or/rend/rendservice_intro.h"
#include "or/rend/rendservice_st.h"

struct rend_service_fakes_t {
    rend_service_t *service = nullptr;   /* found by its pk_digest; the test owns it */
    rend_intro_point_t *point = nullptr; /* found for every circuit; the test owns it */
    int launch_calls = 0;
    int launch_flags = 0;
    extend_info_t *launched_to = nullptr; /* owned copy; freed by rend_service_fakes_reset */
    origin_circuit_t *launched = nullptr; /* owned by the circuit list */
    bool launch_fails = false;
};
inline rend_service_fakes_t rend_fakes;

inline rend_service_t *rend_fake_get_service(const char *digest)
{
    rend_service_t *s = rend_fakes.service;
    return s && !memcmp(digest, s->pk_digest, DIGEST_LEN) ? s : nullptr;
}
inline rend_intro_point_t *rend_fake_find_point(origin_circuit_t *)
{
    return rend_fakes.point;
}
inline origin_circuit_t *rend_fake_launch(uint8_t purpose, const extend_info_t *ei, int flags)
{
    ++rend_fakes.launch_calls;
    rend_fakes.launch_flags = flags;
    extend_info_free(rend_fakes.launched_to);
    rend_fakes.launched_to = extend_info_dup(ei);
    if (rend_fakes.launch_fails)
        return nullptr;
    rend_fakes.launched = origin_circuit_init(purpose, flags);
    rend_fakes.launched->build_state->chosen_exit = extend_info_dup(ei);
    return rend_fakes.launched;
}
inline const rend_service_answer_ops_t rend_fake_ops = {rend_fake_get_service,
                                                        rend_fake_find_point, rend_fake_launch};

/* Installs the fakes with a clean record (null restores the real look-ups at the end). */
inline void rend_service_fakes_reset(bool install)
{
    extend_info_free(rend_fakes.launched_to);
    rend_fakes = {};
    rend_service_set_answer_ops_for_testing(install ? &rend_fake_ops : nullptr);
}

/* A port mapping of virt to real_ipv4:real_port; caller frees with mox_free. */
inline rend_service_port_config_t *rend_fake_port(uint16_t virt, uint32_t real_ipv4,
                                                  uint16_t real_port)
{
    auto *p = static_cast<rend_service_port_config_t *>(
        mox_malloc_zero(sizeof(rend_service_port_config_t)));
    p->virtual_port = virt;
    p->real_port = real_port;
    mox_addr_from_ipv4h(&p->real_addr, real_ipv4);
    return p;
}

#endif
