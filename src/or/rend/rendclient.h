/* The client side of onion services: descriptor fetches, introduction and authorization. */
#ifndef MOX_OR_REND_RENDCLIENT_H
#define MOX_OR_REND_RENDCLIENT_H

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendauth.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* Purges the descriptor cache, failure cache and directory request history (NEWNYM). */
void rend_client_purge_state(void);

/* Reports a failed introduction point of the service (failure_type: INTRO_POINT_FAILURE_*,
 * beside the record): removed, flagged as timed out, or counted as unreachable (removed after
 * the fifth time). 1 while usable points remain, 0 when none remain or the descriptor is being
 * fetched again, -1 for a malformed service id. */
int rend_client_report_intro_point_failure(extend_info_t *failed_intro, rend_data_t *rend_data,
                                           unsigned int failure_type);

/* ---- Introduction and rendezvous ---- */

/* Unreachable reports after which an introduction point leaves the descriptor. */
constexpr unsigned REND_CLIENT_MAX_INTRO_UNREACHABLE = 5;

/* A copy of the relay information of a usable introduction point of the query's cached
 * descriptor, or null (warned). Caller frees. */
extend_info_t *rend_client_get_random_intro(const rend_data_t *rend_query);
/* An introduction circuit (purpose 6) was built: its streams may now be sent on. */
void rend_client_introcirc_has_opened(origin_circuit_t *circ);
/* A rendezvous circuit (purpose 9) was built: sends ESTABLISH_RENDEZVOUS with a fresh cookie. */
void rend_client_rendcirc_has_opened(origin_circuit_t *circ);
/* Sends INTRODUCE1 on introcirc (purpose 6) for rendcirc (purpose 10). 0 sent; -1 try again
 * later (nothing closed, or introcirc is being re-extended); -2 both circuits were closed. */
MOX_MUST_CHECK int rend_client_send_introduction(origin_circuit_t *introcirc,
                                                 origin_circuit_t *rendcirc);
/* Handlers of RENDEZVOUS_ESTABLISHED, INTRODUCE_ACK and RENDEZVOUS2 on our own circuits: 0
 * handled, -1 refused (the circuit was closed). */
int rend_client_rendezvous_acked(origin_circuit_t *circ, const uint8_t *request,
                                 size_t request_len);
int rend_client_introduction_acked(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len);
int rend_client_receive_rendezvous(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len);
/* Moves an introduction circuit to another introduction point of its service. The result of the
 * extension, 0 when the circuit was closed for lack of RELAY_EARLY cells, or -1 when no point
 * is left (the circuit was closed). */
int rend_client_reextend_intro_circuit(origin_circuit_t *circ);
/* ---- Descriptor fetches ---- */

struct crypto_dh_t;
struct rend_cache_entry_t;
struct rend_intro_point_t;
struct routerstatus_t;

/* What the fetch tells the layers above it. A null entry: nobody hears of it. */
struct rend_client_hooks_t {
    /* A fetch request for the descriptor id (base32) was sent to the directory with that
     * 20-byte identity (the HS_DESC REQUESTED event). */
    void (*hs_desc_requested)(const rend_data_t *rend_query, const char *hsdir_id_digest,
                              const char *desc_id_base32);
};
/* Installs the hooks (copied); null forgets them. */
void rend_client_set_hooks(const rend_client_hooks_t *hooks);

/* Fetches the descriptor of the stream's service unless fetches are off or a usable one is
 * cached. */
void rend_client_refetch_v2_renddesc(rend_data_t *rend_query);
/* Fetches the descriptor of the query, from the directories listed in hsdirs (routerstatus_t,
 * borrowed) or, when that is null, from one picked responsible directory per replica tried. */
void rend_client_fetch_v2_desc(rend_data_t *query, smartlist_t *hsdirs);
/* Forgets which directories were asked for the descriptor id (20 bytes). */
void purge_hid_serv_from_last_hid_serv_requests(const char *desc_id);
/* Forgets which directories were asked for anything. */
void rend_client_purge_last_hid_serv_requests(void);
/* Marks for close every directory connection that fetches an onion-service descriptor. */
void rend_client_cancel_descriptor_fetches(void);
/* A descriptor of the service id query was stored: its waiting streams go on or are closed. */
void rend_client_desc_trynow(const char *query);
/* A client stream for the service reached its rendezvous circuit or was closed while waiting:
 * the temporary state of the attempt goes. */
void rend_client_note_connection_attempt_ended(const rend_data_t *rend_data);
/* 1 when the cached descriptor still offers an introduction point the client would take
 * (not timed out; not excluded when StrictNodes is set), else 0. */
int rend_client_any_intro_points_usable(const rend_cache_entry_t *entry);
/* Stores a fetched descriptor in the client cache for rend_query (borrowed) and writes the
 * service id it describes (17 bytes with the NUL) into service_id_out. 0, or -1 when it is
 * refused. */
int rend_client_store_fetched_desc(const char *desc, const char *desc_id_base32,
                                   const rend_data_t *rend_query, char *service_id_out);

#ifdef RENDCLIENT_PRIVATE
/* A directory is not asked again for a descriptor id within this many seconds. */
#define REND_HID_SERV_DIR_REQUERY_PERIOD (15 * 60)
/* With set, records now as the time hs_dir was asked for desc_id_base32 and returns it;
 * otherwise the recorded time, or 0. */
time_t lookup_last_hid_serv_request(const routerstatus_t *hs_dir, const char *desc_id_base32,
                                    time_t now, int set);
/* Asks rs_hsdir, or one picked responsible directory when that is null, for desc_id (20
 * bytes). 1 when a request was sent, 0 otherwise. */
int directory_get_from_hs_dir(const char *desc_id, rend_data_t *rend_query,
                              const routerstatus_t *rs_hsdir);
/* Without hsdirs, asks one picked directory (1 when sent, 0 when none could be picked); with
 * them, asks every one and returns 0. */
int fetch_v2_desc_by_descid(const char *desc_id, rend_data_t *rend_query,
                            smartlist_t *hsdirs);
/* The number of (directory, descriptor id) pairs in the request history. */
int rend_client_n_last_hid_serv_requests(void);
/* The INTRODUCE1 body for the introduction point intro of a descriptor with these protocols,
 * naming rendcirc's last hop as rendezvous point, with its cookie and rend_dh's public value:
 * its length in out (the caller wipes it), or -1 (logged as a bug). */
ssize_t rend_client_build_introduce1(uint8_t *out, size_t outlen, const rend_intro_point_t *intro,
                                     uint16_t protocols, const origin_circuit_t *rendcirc,
                                     crypto_dh_t *rend_dh);
#endif
#endif
