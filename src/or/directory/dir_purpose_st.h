/* The purposes of a directory connection: what a client connection fetches, or that the
 * connection was accepted on the DirPort. Every layer that counts or finds directory
 * connections by purpose reads them, so they sit apart from the directory protocol. */
#ifndef MOX_OR_DIRECTORY_DIR_PURPOSE_ST_H
#define MOX_OR_DIRECTORY_DIR_PURPOSE_ST_H

/* Directory-connection purposes 4 to 19 belong to the directory protocol. */
#define DIR_PURPOSE_MIN_ 4
/* An onion-service descriptor fetch that succeeded: closing it fetches nothing again. */
#define DIR_PURPOSE_HSDESC_FETCHED 4
#define DIR_PURPOSE_FETCH_SERVERDESC 6
#define DIR_PURPOSE_FETCH_EXTRAINFO 7
#define DIR_PURPOSE_UPLOAD_SERVERDESC 8
#define DIR_PURPOSE_UPLOAD_STATUS_VOTE 10
#define DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS 11
#define DIR_PURPOSE_FETCH_STATUS_VOTE 12
#define DIR_PURPOSE_FETCH_DETACHED_SIGNATURES 13
#define DIR_PURPOSE_FETCH_CONSENSUS 14
#define DIR_PURPOSE_FETCH_CERTIFICATE 15
/* A connection accepted on the DirPort. */
#define DIR_PURPOSE_SERVER 16
#define DIR_PURPOSE_UPLOAD_HSDESC 17
#define DIR_PURPOSE_FETCH_HSDESC 18
#define DIR_PURPOSE_FETCH_MICRODESC 19
#define DIR_PURPOSE_MAX_ 19

#endif
