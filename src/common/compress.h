/* Deflate compression in the zlib and gzip formats: whole blocks at once, a guess of the format
 * of received bytes, and incremental states for spooling. Every decompression refuses output that
 * grows too far beyond its input, and every incremental state is charged to a process-wide total
 * that the memory-pressure check reads. Only the event-loop thread uses this module. */
#ifndef MOX_COMMON_COMPRESS_H
#define MOX_COMMON_COMPRESS_H

#include "common/util.h"

#include <cstddef>

enum compress_method_t {
    NO_METHOD = 0,
    GZIP_METHOD = 1,
    ZLIB_METHOD = 2,
    UNKNOWN_METHOD = 3,
};

/* How much memory a compression state may use; the compression level itself is always 9. */
enum zlib_compression_level_t {
    HIGH_COMPRESSION = 0,
    MEDIUM_COMPRESSION = 1,
    LOW_COMPRESSION = 2,
};

enum mox_zlib_output_t {
    MOX_ZLIB_OK = 0,       /* all input taken, or more output room not needed yet */
    MOX_ZLIB_DONE = 1,     /* the end of the stream was reached */
    MOX_ZLIB_BUF_FULL = 2, /* call again with more output room */
    MOX_ZLIB_ERR = 3,      /* the stream is unusable */
};

struct mox_zlib_state_t;

/* Compresses in_len bytes of in (in_len below UINT_MAX) into a new buffer *out of *out_len
 * bytes (caller frees). 0, or -1 with *out null. */
MOX_MUST_CHECK int mox_gzip_compress(char **out, size_t *out_len, const char *in, size_t in_len,
                                     compress_method_t method);
/* Decompresses one or more concatenated streams into a new NUL-terminated buffer *out (caller
 * frees) of *out_len bytes, the NUL not counted. With complete_only a stream that does not end
 * fails; otherwise what could be decompressed is kept. Truncated or corrupt data is logged at
 * protocol_warn_level. 0, or -1 with *out null. */
MOX_MUST_CHECK int mox_gzip_uncompress(char **out, size_t *out_len, const char *in, size_t in_len,
                                       compress_method_t method, int complete_only,
                                       int protocol_warn_level);
/* GZIP_METHOD or ZLIB_METHOD when the first bytes look like that format, else UNKNOWN_METHOD. */
compress_method_t detect_compression_method(const char *in, size_t in_len);

/* An incremental compression (compress non-zero) or decompression state, or null on failure.
 * Caller frees with mox_zlib_free. */
mox_zlib_state_t *mox_zlib_new(int compress, compress_method_t method,
                               zlib_compression_level_t compression_level);
/* Runs the stream once from *in (*in_len bytes) into *out (*out_len bytes of room), advancing
 * all four past what was consumed and produced. With finish, the stream is ended. */
MOX_MUST_CHECK mox_zlib_output_t mox_zlib_process(mox_zlib_state_t *state, char **out,
                                                  size_t *out_len, const char **in, size_t *in_len,
                                                  int finish);
/* Releases the state and its charge; null is accepted. */
void mox_zlib_free(mox_zlib_state_t *state);
/* The bytes charged for this state. */
size_t mox_zlib_state_size(const mox_zlib_state_t *state);
/* The bytes charged for all live states. */
size_t mox_zlib_get_total_allocation(void);

/* Whether the zlib this program was built against writes and reads gzip. */
int is_gzip_supported(void);
/* The version of the zlib in use. Borrowed; static. */
const char *mox_zlib_get_version_str(void);
/* The version of zlib the program was built against. Borrowed; static. */
const char *mox_zlib_get_header_version_str(void);

#ifdef COMPRESS_PRIVATE
#include <zlib.h>

/* Output that grows beyond this many times its input is taken for a decompression bomb... */
constexpr size_t MAX_UNCOMPRESSION_FACTOR = 25;
/* ...once it reaches this size. */
constexpr size_t CHECK_FOR_COMPRESSION_BOMB_AFTER = 1024 * 64;
/* One-shot decompression never grows its output to this size. The figure is the old 32-bit size
 * ceiling; it is kept because callers hand the result on with int lengths, which are still 32
 * bits wide here. */
constexpr size_t MAX_UNCOMPRESSED_SIZE = (size_t)INT_MAX - 16;

struct mox_zlib_state_t {
    z_stream stream;
    int compress;         /* non-zero for compression */
    size_t input_so_far;  /* bytes consumed so far */
    size_t output_so_far; /* bytes produced so far */
    size_t allocation;    /* bytes charged to the total */
};

/* True when producing out_size bytes from in_size bytes is out of all proportion. */
int is_compression_bomb(size_t in_size, size_t out_size);
/* zlib's window bits for the method and level (gzip adds 16). */
int method_bits(compress_method_t method, zlib_compression_level_t level);
/* zlib's memory level for the level. */
int get_memlevel(zlib_compression_level_t level);
/* The bytes a state of this kind is charged. */
size_t mox_zlib_state_size_precalc(int inflate, int windowbits, int memlevel);
#endif

#endif
