/* The authority's key-pinning journal: which ed25519 key each RSA identity has used. */
#ifndef MOX_OR_DIRECTORY_KEYPIN_H
#define MOX_OR_DIRECTORY_KEYPIN_H

#include "common/util.h"

/* Reads the journal. 0, or negative with errno set. */
MOX_MUST_CHECK int keypin_load_journal(const char *fname);
/* Opens the journal for appending. 0, or negative with errno set. */
MOX_MUST_CHECK int keypin_open_journal(const char *fname);
/* Closes the journal if open. 0. */
int keypin_close_journal(void);

#endif
