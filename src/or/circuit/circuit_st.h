/* Circuit records: the common head, origin and relay circuits, and their checked downcasts. */
#ifndef MOX_OR_CIRCUIT_CIRCUIT_ST_H
#define MOX_OR_CIRCUIT_CIRCUIT_ST_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "common/address.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/link/cell_queue_st.h"
#include "or/or.h"

struct channel_t;
struct chanid_circid_muxinfo_t;
struct circuitmux_t;
struct create_cell_t;
struct crypto_cipher_t;
struct crypto_digest_t;
struct onion_queue_t;
struct workqueue_entry_t;

#define ORIGIN_CIRCUIT_MAGIC 0x35315243u
#define OR_CIRCUIT_MAGIC 0x98ABC04Fu

/* Left in a circuit freed while a worker job still refers to it. */
#define DEAD_CIRCUIT_MAGIC 0xDEADC14Cu

/* Circuit states. */
#define CIRCUIT_STATE_BUILDING 0
#define CIRCUIT_STATE_ONIONSKIN_PENDING 1
#define CIRCUIT_STATE_CHAN_WAIT 2
#define CIRCUIT_STATE_OPEN 3

/* Path-bias states of an origin circuit. */
enum path_state_t {
    PATH_STATE_NEW_CIRC = 0,
    PATH_STATE_BUILD_ATTEMPTED = 1,
    PATH_STATE_BUILD_SUCCEEDED = 2,
    PATH_STATE_USE_ATTEMPTED = 3,
    PATH_STATE_USE_SUCCEEDED = 4,
    PATH_STATE_USE_FAILED = 5,
    PATH_STATE_ALREADY_COUNTED = 6,
};

/* One cell taken from a circuit queue, for the testing-network cell statistics. */
struct testing_cell_stats_entry_t {
    uint8_t command;
    unsigned int waiting_time : 22; /* tens of milliseconds */
    unsigned int removed : 1;
    unsigned int exitward : 1;
};

/* The token under which a relay circuit is registered at a rendezvous or introduction point. */
struct or_circuit_rendinfo_t {
    char rend_token[DIGEST_LEN];
    unsigned int is_rend_circ; /* 1: a rendezvous cookie; 0: an introduction key digest */
};

/* The head every circuit record begins with. The global circuit list owns every circuit; a
 * circuit owns its queues, n_hop and pending create cell, never its channels or streams. */
struct circuit_t {
    uint32_t magic;
    channel_t *n_chan;         /* toward the next hop; borrowed */
    circid_t n_circ_id;        /* 0 while none is chosen */
    circuitmux_t *n_mux;       /* the multiplexer of n_chan this circuit is attached to */
    /* n_mux's record of this circuit while attached, so that a cell needs no look-up; cleared
     * whenever n_chan or n_circ_id changes. Owned by n_mux. */
    chanid_circid_muxinfo_t *n_mux_entry;
    cell_queue_t n_chan_cells; /* cells waiting to go out on n_chan */
    extend_info_t *n_hop;      /* owned: the next hop while waiting for a channel to it */
    unsigned int streams_blocked_on_n_chan : 1;
    unsigned int streams_blocked_on_p_chan : 1;
    /* A DESTROY for this circuit's id is queued on that channel. */
    unsigned int p_delete_pending : 1;
    unsigned int n_delete_pending : 1;
    unsigned int received_destroy : 1;
    uint8_t state;   /* CIRCUIT_STATE_* */
    uint8_t purpose; /* CIRCUIT_PURPOSE_* */
    int package_window;
    int deliver_window;
    /* Scratch of the out-of-memory handler: milliseconds the oldest queued data has waited. */
    uint32_t age_tmp;
    create_cell_t *n_chan_create_cell; /* owned: sent once n_chan opens */
    struct timeval timestamp_began;
    struct timeval timestamp_created;
    time_t timestamp_dirty; /* 0 while clean */
    /* Non-zero once marked for close: the source line that marked it. */
    uint16_t marked_for_close;
    const char *marked_for_close_file;     /* static text */
    uint16_t marked_for_close_reason;      /* the reason put in DESTROY cells */
    uint16_t marked_for_close_orig_reason; /* the reason given, for controllers */
    uint64_t dirreq_id;
    int global_circuitlist_idx; /* -1 once off the global list */
    /* The multiplexer's list of active circuits on n_chan. */
    circuit_t *next_active_on_n_chan;
    circuit_t *prev_active_on_n_chan;
    smartlist_t *testing_cell_stats; /* owned testing_cell_stats_entry_t */
};

/* A circuit that started here. */
struct origin_circuit_t : circuit_t {
    edge_connection_t *p_streams; /* client streams attached; borrowed */
    /* Bytes that this circuit's client streams read and wrote; saturate at 2^32 - 1. */
    uint32_t n_read_circ_bw;
    uint32_t n_written_circ_bw;
    cpath_build_state_t *build_state; /* owned */
    crypt_path_t *cpath;              /* owned ring; null before a path is chosen */
    rend_data_t *rend_data;           /* owned */
    unsigned int remaining_relay_early_cells : 4;
    unsigned int is_ancient : 1;
    unsigned int has_opened : 1;
    unsigned int path_state : 3; /* path_state_t */
    unsigned int unusable_for_new_conns : 1;
    uint8_t pathbias_shouldcount;
    streamid_t pathbias_probe_id;
    uint32_t pathbias_probe_nonce;
    unsigned int hs_circ_has_timed_out : 1;
    unsigned int relaxed_timeout : 1;
    unsigned int hs_service_side_rend_circ_has_been_relaunched : 1;
    uint8_t relay_early_commands[8];
    int relay_early_cells_sent;
    streamid_t next_stream_id;
    crypto_pk_t *intro_key; /* one reference held */
    uint32_t global_identifier;
    /* Stream-isolation values of the first stream attached. */
    unsigned int isolation_values_set : 1;
    unsigned int isolation_any_streams_attached : 1;
    uint8_t isolation_flags_mixed;
    uint8_t client_proto_type;
    uint8_t client_proto_socksver;
    uint16_t dest_port;
    mox_addr_t client_addr;
    char *dest_address; /* owned */
    int session_group;
    unsigned int nym_epoch;
    size_t socks_username_len;
    uint8_t socks_password_len;
    char *socks_username; /* owned; wiped before it is freed */
    char *socks_password; /* owned; wiped before it is freed */
    uint64_t associated_isolated_stream_global_id;
    smartlist_t *prepend_policy; /* owned addr_policy_t */
};

/* A circuit that passes through or ends here. */
struct or_circuit_t : circuit_t {
    /* The multiplexer's list of active circuits on p_chan. */
    circuit_t *next_active_on_p_chan;
    circuit_t *prev_active_on_p_chan;
    onion_queue_t *onionqueue_entry; /* while its CREATE waits for a worker */
    /* The worker job answering this circuit's create request, or null. */
    workqueue_entry_t *workqueue_entry;
    circid_t p_circ_id;
    cell_queue_t p_chan_cells; /* cells waiting to go out on p_chan */
    /* Borrowed; null once the previous hop's channel is gone. */
    channel_t *p_chan;
    circuitmux_t *p_mux;
    chanid_circid_muxinfo_t *p_mux_entry; /* as n_mux_entry, for p_mux */
    edge_connection_t *n_streams;         /* exit streams; borrowed */
    edge_connection_t *resolving_streams; /* exit streams waiting for a name; borrowed */
    crypto_cipher_t *p_crypto;            /* owned */
    crypto_cipher_t *n_crypto;            /* owned */
    crypto_digest_t *p_digest;            /* owned */
    crypto_digest_t *n_digest;            /* owned */
    or_circuit_t *rend_splice;            /* the circuit joined to this one; borrowed */
    or_circuit_rendinfo_t *rendinfo;      /* owned */
    char rend_circ_nonce[DIGEST_LEN];
    unsigned int remaining_relay_early_cells : 4;
    unsigned int already_received_introduce1 : 1;
    unsigned int is_first_hop : 1;
    unsigned int circuit_carries_hs_traffic_stats : 1;
    uint32_t processed_cells;
    uint64_t total_cell_waiting_time; /* milliseconds */
};

/* Checked downcasts: a record whose magic does not fit is fatal. */
inline origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *c)
{
    mox_assert(c->magic == ORIGIN_CIRCUIT_MAGIC);
    return static_cast<origin_circuit_t *>(c);
}
inline const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *c)
{
    mox_assert(c->magic == ORIGIN_CIRCUIT_MAGIC);
    return static_cast<const origin_circuit_t *>(c);
}
inline or_circuit_t *TO_OR_CIRCUIT(circuit_t *c)
{
    mox_assert(c->magic == OR_CIRCUIT_MAGIC);
    return static_cast<or_circuit_t *>(c);
}
inline const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *c)
{
    mox_assert(c->magic == OR_CIRCUIT_MAGIC);
    return static_cast<const or_circuit_t *>(c);
}

#endif
