/* The relay side of onion services: this relay as an introduction point (checking a service's
 * ESTABLISH_INTRO and forwarding a client's INTRODUCE1 as INTRODUCE2) and as a rendezvous point
 * (keeping a client's cookie and joining the service's circuit to it). The relay never decrypts
 * an introduction. Main thread only. */
#ifndef MOX_OR_REND_RENDMID_H
#define MOX_OR_REND_RENDMID_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/or.h"

/* Each handler takes the last-hop relay circuit a message arrived on and the message body (a
 * body of 0 bytes may have a null pointer). 0 when the message was handled; -1 when it was
 * refused, the circuit then being marked for close (a refused INTRODUCE1 is answered with a
 * negative INTRODUCE_ACK instead, unless that send fails). */
MOX_MUST_CHECK int rend_mid_establish_intro(or_circuit_t *circ, const uint8_t *request,
                                            size_t request_len);
MOX_MUST_CHECK int rend_mid_introduce(or_circuit_t *circ, const uint8_t *request,
                                      size_t request_len);
MOX_MUST_CHECK int rend_mid_establish_rendezvous(or_circuit_t *circ, const uint8_t *request,
                                                 size_t request_len);
MOX_MUST_CHECK int rend_mid_rendezvous(or_circuit_t *circ, const uint8_t *request,
                                       size_t request_len);

#endif
